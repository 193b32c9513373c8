// Start-up and shut-down of the shell.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/app.hpp"

namespace main_ {

inline constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

/// Steps 1 to 4 of start-up: facilities, managed state, handlers.
platform::Builder make_builder();

using BackendFactory = std::function<std::expected<std::shared_ptr<platform::Backend>, std::string>()>;

/// The whole start-up: builds the context on its own thread, builds the
/// application on the backend that `make_backend` gives and runs it.
/// Returns the process's exit status.
int run(const BackendFactory& make_backend, platform::AssetTable assets);

/// Run-event handler: on the final exit, the uninstaller's sweep, then the
/// engine child is killed without waiting.
void on_run_event(const platform::App& app, const platform::RunEvent& event);

}  // namespace main_
