// Supervision of the engine beyond its output: the slow-start watchdog.
#pragma once

#include <chrono>

#include "engine_state.hpp"
#include "platform/window.hpp"

/// How long the engine gets to open its interface before the page is told.
inline constexpr std::chrono::seconds engine_slow_after{90};

/// Thread body: waits `after`, then tells the splash page the engine is slow
/// unless the main window already shows the engine's interface.
void engine_watchdog(platform::Window main_window, WindowOpened window_opened,
                     std::chrono::milliseconds after = engine_slow_after);
