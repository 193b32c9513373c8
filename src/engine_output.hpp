// The engine output task: logs what the engine prints, dispatches its
// control lines, opens its interface in the main window and notes its end.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "engine_state.hpp"
#include "platform/app.hpp"
#include "platform/sidecar.hpp"

namespace main_ {

/// A control-line command: given a line, what it does when the line is its
/// command; nothing (an empty function) when the line is not.
using ControlCommand = std::function<std::function<void()>(std::string_view)>;

/// The five control-line commands, in the order they are looked for.
struct ControlLines {
    ControlCommand uninstall_request, capture_access, choose_video, reveal_photo, share;
};

/// The commands as the shell's modules handle them.
ControlLines default_control_lines(const platform::App& app, const platform::Window& main_window);

/// Scans the lines of one standard-output event: each command acts on its
/// first matching line only, at once. `before_acting`, when given, is called
/// before the first action, and not at all when no command acts.
void dispatch_control_lines(std::string_view text, const ControlLines& commands,
                            const std::function<void()>& before_acting = {});

/// Where the output task takes the engine's events from: the running
/// engine's event stream in the shell, a scripted stream in tests.
class EngineEvents {
public:
    virtual ~EngineEvents() = default;
    /// Blocks for the next event, in the order they happened; nullopt once
    /// the stream has closed. An output event may hold several lines of one
    /// pipe (`CommandEvent::line`), each still a line of its own.
    virtual std::optional<platform::CommandEvent> next() = 0;
};

/// The engine's events as the sidecar facility reports them, a batch of
/// lines at a time.
class SidecarEvents final : public EngineEvents {
public:
    explicit SidecarEvents(platform::CommandEvents events) : events_(std::move(events)) {}
    std::optional<platform::CommandEvent> next() override { return events_.recv_batch(); }

private:
    platform::CommandEvents events_;
};

/// Logs, scans and bootstraps every line of the engine's output, in order,
/// until the engine's termination (or the end of the stream). The lines of
/// one event are logged with one write; what else the task writes or sets
/// off comes between them in the order of the lines.
void engine_bootstrap(platform::App app, platform::Window main_window, std::unique_ptr<EngineEvents> events,
                      WindowOpened window_opened, std::shared_ptr<ExitedFlag> exited);
/// The same with other control-line commands than the shell's own.
void engine_bootstrap(platform::App app, platform::Window main_window, std::unique_ptr<EngineEvents> events,
                      WindowOpened window_opened, std::shared_ptr<ExitedFlag> exited, const ControlLines& commands);

}  // namespace main_
