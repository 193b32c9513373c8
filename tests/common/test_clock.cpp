#include "test_clock.hpp"

#include <algorithm>

void TestClock::sleep(std::chrono::milliseconds d) {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    (void)wait_for(lock, cv, d, [] { return false; });
}

bool TestClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
                         const std::function<bool()>& done) {
    Sleeper me{lock.mutex(), &cv};
    std::chrono::milliseconds::rep end = 0;
    // The caller's lock is let go while the clock's own is taken: `advance`
    // takes the two the other way round.
    lock.unlock();
    {
        std::lock_guard own(mutex_);
        waits_.push_back(d);
        if (mode_ == Mode::Instant) {
            end = elapsed_.load();
        } else {
            end = elapsed_.load() + d.count();
            sleepers_.push_back(&me);
        }
    }
    begun_.notify_all();
    lock.lock();
    if (mode_ == Mode::Instant) {
        if (done()) return true;
        elapsed_ += d.count();
        return done();
    }
    cv.wait(lock, [&] { return done() || elapsed_.load() >= end; });
    const bool result = done();
    lock.unlock();
    {
        std::lock_guard own(mutex_);
        std::erase(sleepers_, &me);
    }
    lock.lock();
    return result || done();
}

std::vector<std::chrono::milliseconds> TestClock::waits() const {
    std::lock_guard own(mutex_);
    return waits_;
}

void TestClock::advance(std::chrono::milliseconds d) {
    std::lock_guard own(mutex_);
    elapsed_ += d.count();
    // Taking each sleeper's mutex before waking it means that a sleeper which
    // has just found the time not yet up is already waiting when woken.
    for (auto* s : sleepers_) {
        { std::lock_guard theirs(*s->mutex); }
        s->cv->notify_all();
    }
}

bool TestClock::await_waits(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock own(mutex_);
    return begun_.wait_for(own, limit, [&] { return waits_.size() >= n; });
}
