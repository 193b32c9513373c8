#include "clock.hpp"

#include <thread>

namespace main_ {

namespace {

class RealClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
                  const std::function<bool()>& done) override {
        return cv.wait_for(lock, d, done);
    }
};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

std::shared_ptr<Clock> clock_of(const platform::App& app) {
    if (auto registered = app.state<Clock>()) return registered;
    // The real clock lives as long as the process: a handle that owns nothing.
    return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &real_clock());
}

}  // namespace main_
