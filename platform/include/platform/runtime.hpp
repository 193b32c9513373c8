// The shared async runtime: tasks, and a pool for blocking work.
#pragma once

#include <functional>
#include <future>
#include <memory>

namespace platform {

/// Runs tasks on worker threads. Tasks here may block (they wait on engine
/// output and HTTP replies), so both pools grow with demand; idle workers
/// linger briefly and then end.
class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    /// Starts a task; nobody joins it.
    void spawn(std::function<void()> task);

    /// Runs `fn` on the blocking pool; the future yields its result.
    template <class F>
    auto spawn_blocking(F fn) -> std::future<decltype(fn())> {
        using R = decltype(fn());
        auto job = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = job->get_future();
        submit_blocking([job] { (*job)(); });
        return fut;
    }

private:
    void submit_blocking(std::function<void()> job);
    struct Pool;
    std::unique_ptr<Pool> tasks_;
    std::unique_ptr<Pool> blocking_;
};

}  // namespace platform
