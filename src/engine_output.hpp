// The engine output task: logs what the engine prints, dispatches its
// control lines, opens its interface in the main window and notes its end.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engine_state.hpp"
#include "platform/app.hpp"
#include "platform/sidecar.hpp"

/// The five control-line commands, in the order they are looked for. Each
/// returns true when the line is its command (and then it has acted).
struct ControlLines {
    std::function<bool(std::string_view)> uninstall_request, capture_access, choose_video, reveal_photo,
        share;
};

/// The commands as the shell's modules handle them.
ControlLines default_control_lines(const platform::App& app, const platform::Window& main_window);

/// Scans the lines of one standard-output event: each command acts on its
/// first matching line only.
void dispatch_control_lines(std::string_view text, const ControlLines& commands);

void engine_bootstrap(platform::App app, platform::Window main_window, platform::CommandEvents events,
                      WindowOpened window_opened, std::shared_ptr<ExitedFlag> exited);
