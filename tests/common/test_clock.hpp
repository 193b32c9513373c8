// A clock for tests. Instant: every sleep and every wait that would time out
// ends at once and moves the time on by its length. Manual: sleeps and waits
// end only when the test moves the time past their end with `advance`.
// Either way it keeps every length it was asked to wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "clock.hpp"

class TestClock final : public main_::Clock {
public:
    enum class Mode { Instant, Manual };
    explicit TestClock(Mode mode = Mode::Instant) : mode_(mode) {}

    /// The time since the clock was made, counted from the clock's epoch.
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::time_point(elapsed()); }
    void sleep(std::chrono::milliseconds d) override;
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
                  const std::function<bool()>& done) override;

    /// Time that has passed on this clock since it was made.
    std::chrono::milliseconds elapsed() const { return std::chrono::milliseconds(elapsed_.load()); }
    /// The length of every sleep and wait begun so far, in order.
    std::vector<std::chrono::milliseconds> waits() const;

    /// Moves the time on by `d` and wakes every sleep and wait it ends.
    void advance(std::chrono::milliseconds d);
    /// Blocks until `n` sleeps or waits have begun in all; false when none
    /// came within `limit` of real time (a bound for a broken test, never
    /// reached by a passing one).
    bool await_waits(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    struct Sleeper {
        std::mutex* mutex;
        std::condition_variable* cv;
    };

    const Mode mode_;
    std::atomic<std::chrono::milliseconds::rep> elapsed_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable begun_;
    std::vector<std::chrono::milliseconds> waits_;
    std::vector<Sleeper*> sleepers_;
};
