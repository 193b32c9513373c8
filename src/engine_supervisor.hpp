// Supervision of the engine beyond its output: the slow-start watchdog.
#pragma once

#include <chrono>

#include "engine_state.hpp"
#include "platform/window.hpp"

namespace main_ {

/// How long the engine gets to open its interface before the page is told.
inline constexpr std::chrono::seconds engine_slow_after{90};

/// Thread body: sleeps `engine_slow_after` on `clock`, then tells the splash
/// page the engine is slow unless the main window already shows the engine's
/// interface.
void engine_watchdog(platform::Window main_window, WindowOpened window_opened, Clock& clock);

/// Evaluates a splash-page hook (`script`) in the main window now, and again
/// each time a page of that window has loaded while the engine's interface
/// is not open: a page still loading (or reloaded) would otherwise never
/// hear of it.
void call_page_hook(const platform::Window& main_window, const std::string& script, WindowOpened window_opened);

}  // namespace main_
