// Setup: the menu bar, the main window and the engine launch, run once when
// the event loop is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "engine_supervisor.hpp"
#include "platform/app.hpp"

namespace main_ {

std::expected<void, std::string> setup(const platform::App& app);

/// A free TCP port on 127.0.0.1 (not reserved afterwards); 8765 when none
/// can be had.
std::uint16_t free_port();

/// The PATH handed to the engine.
std::string engine_path();

}  // namespace main_
