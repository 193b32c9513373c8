// The thread rule of the GTK backend: GTK and WebKit are touched only on the
// main thread (the one that runs the loop); other threads post work there.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <glib.h>

#include "platform/main_call.hpp"

namespace platform::gtk {

class MainLoop {
public:
    /// Takes the calling thread as the main thread.
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    bool on_main_thread() const { return std::this_thread::get_id() == main_; }

    /// Queues `fn` to run on the main thread, also when called there (it then
    /// runs after the current event). Fails once the loop has ended.
    std::expected<void, std::string> post(std::function<void()> fn);

    /// Runs `fn` on the main thread and returns its result: at once on the
    /// main thread, else posted there while the caller waits. A job dropped
    /// unrun because the loop ended gives an error, never a hang.
    template <class T>
    std::expected<T, std::string> call(std::function<std::expected<T, std::string>()> fn) {
        if (on_main_thread()) return fn();
        return post_and_wait<T>([this](std::function<void()> job) { return post(std::move(job)); }, std::move(fn));
    }

    /// Runs the loop until `quit`; returns the code given to `quit`. A quit
    /// requested before the loop runs ends it at once.
    int run();
    /// Ends `run` with `code`; callable from any thread. The first code wins.
    void quit(int code);
    /// True once `quit` was called: the loop is ending, and whatever runs
    /// until it has (a dialog's nested loop) ends too.
    bool quitting() const;
    bool running() const;

    /// Refuses later posts and drops the jobs still queued (their owners see
    /// them destroyed unrun).
    void close();

    static constexpr const char* ended_error = main_loop_ended_error;

private:
    struct Job;
    static gboolean run_job(gpointer data);
    static void drop_job(gpointer data);

    std::thread::id main_;
    mutable std::mutex mutex_;
    std::set<guint> pending_;
    bool closed_ = false;
    bool running_ = false;
    std::optional<int> quit_code_;
};

}  // namespace platform::gtk
