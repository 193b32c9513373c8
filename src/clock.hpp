// The shell's time. Every wait of a fixed length (the watchdog's 90 s, the
// engine stop's 10 s, the pauses between connection attempts, the update
// thread's six hours, the capture question's 600 s) and every count over a
// span of time (window links per 10 s) goes through one Clock, so that tests
// can let those lengths pass in no time or step by step.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/app.hpp"

namespace main_ {

class Clock {
public:
    virtual ~Clock() = default;

    /// The time on this clock: only the distance between two readings means
    /// anything.
    virtual std::chrono::steady_clock::time_point now() = 0;

    /// Blocks the calling thread until `d` has passed on this clock.
    virtual void sleep(std::chrono::milliseconds d) = 0;

    /// Waits on `cv` until `done` holds or `d` has passed on this clock.
    /// `lock` holds the mutex that guards what `done` reads, on entry and on
    /// return, and `done` is only called with it held. Gives back the last
    /// value of `done`: false means the time ran out.
    virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
                          const std::function<bool()>& done) = 0;
};

/// The system's clock: sleeps and waits take real time.
Clock& real_clock();

/// The clock registered as the application's managed state (tests register
/// theirs), else the real one. Shared, so a detached thread can keep it.
std::shared_ptr<Clock> clock_of(const platform::App& app);

}  // namespace main_
