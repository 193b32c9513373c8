/*
 * Ends the engine on request and tells the splash page when start-up runs long. Engine::stop kills
 * the child process and then waits on the ExitedFlag that the output task sets, while
 * engine_watchdog checks window_opened once after its sleep and, if it is still false, hands the
 * page script to call_page_hook.
 */
#include "engine_supervisor.hpp"

#include <string>

#include "diag.hpp"

namespace main_ {

void ExitedFlag::set() {
    {
        // The value changes under the mutex, so a waiter that has tested it but not yet gone to
        // sleep cannot miss the wake-up.
        std::lock_guard lock(mutex);
        value = true;
    }
    cv.notify_all();
}

bool ExitedFlag::get() {
    std::lock_guard lock(mutex);
    return value;
}

std::expected<void, std::string> Engine::stop(Clock& clock) {
    std::optional<platform::CommandChild> taken;
    {
        std::lock_guard lock(child_mutex);
        // The swap hands the child to one caller; a second stop finds it empty, skips the kill and
        // just waits.
        taken.swap(child);
    }
    {
        std::lock_guard lock(exited->mutex);
        if (exited->value) {
            // Dropping the handle closes the engine's standard input; nothing to kill.
            taken.reset();
            return {};
        }
    }
    std::string kill_error = "None";
    if (taken) {
        auto killed = std::move(*taken).kill();
        taken.reset();
        if (!killed) kill_error = "Some(" + killed.error() + ")";
    }
    std::unique_lock lock(exited->mutex);
    // The flag decides the result: a failed kill still counts as success if the engine ends in
    // time, and kill_error shows only in the timeout text.
    if (clock.wait_for(lock, exited->cv, engine_stop_wait, [&] { return exited->value; })) return {};
    return std::unexpected("Engine did not exit within 10 seconds (stop error: " + kill_error +
                           "). Quit and reopen Clipvane before retrying.");
}

void engine_watchdog(platform::Window main_window, WindowOpened window_opened, Clock& clock) {
    clock.sleep(engine_slow_after);
    if (window_opened->load(std::memory_order_acquire)) return;
    diag::write("[shell] engine window not open after " + std::to_string(engine_slow_after.count()) + "s\n");
    call_page_hook(main_window, "window.engineSlow && window.engineSlow()", window_opened);
}

void call_page_hook(const platform::Window& main_window, const std::string& script, WindowOpened window_opened) {
    // The window owns its handlers: they hold it only weakly.
    main_window.on_window_event([weak = main_window.weak(), script, window_opened](const platform::WindowEvent& e) {
        if (e.kind != platform::WindowEvent::Kind::PageLoaded || window_opened->load(std::memory_order_acquire)) return;
        if (auto impl = weak.lock()) (void)platform::Window(impl).eval(script);
    });
    (void)main_window.eval(script);
}

}  // namespace main_
