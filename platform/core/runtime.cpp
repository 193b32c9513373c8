/*
 * Runs tasks and blocking jobs on two separate elastic pools, so jobs that block do not use up the
 * workers of ordinary tasks. submit() queues a job under the lock, then either wakes an idle
 * worker or starts a detached one, and work() takes jobs from the front until it has been idle too
 * long or the pool is stopping.
 */
#include "platform/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

// An elastic pool: a job starts a new worker when no worker is idle, and a
// worker idle for a while ends. Workers share ownership of the pool state,
// so they never outlive what they touch.
struct Runtime::Pool {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        std::size_t idle = 0;
        bool stopping = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    static void work(std::shared_ptr<State> s) {
        std::unique_lock lock(s->mutex);
        for (;;) {
            // The queue is checked before stopping, so jobs already queued when the pool is
            // destroyed still run.
            if (s->jobs.empty()) {
                if (s->stopping) return;
                ++s->idle;
                bool woke =
                    s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !s->jobs.empty() || s->stopping; });
                --s->idle;
                // False means the wait timed out with the queue still empty; a job that arrives
                // right at the deadline gives true and is run.
                if (!woke) return;
                continue;
            }
            auto job = std::move(s->jobs.front());
            s->jobs.pop_front();
            lock.unlock();
            job();
            // Destroys the job's captures before relocking, since a destructor among them might
            // submit another job and would deadlock.
            job = nullptr;
            lock.lock();
        }
    }

    void submit(std::function<void()> job) {
        bool start = false;
        {
            std::lock_guard lock(state->mutex);
            state->jobs.push_back(std::move(job));
            // A notified worker counts as idle until it has the lock again, so idle is compared
            // with the queue length. With 1 idle worker and 2 queued jobs, a second worker starts.
            start = state->idle < state->jobs.size();
        }
        if (start) {
            std::thread(work, state).detach();
        } else {
            state->cv.notify_one();
        }
    }

    ~Pool() {
        {
            std::lock_guard lock(state->mutex);
            state->stopping = true;
        }
        state->cv.notify_all();
    }
};

Runtime::Runtime() : tasks_(std::make_unique<Pool>()), blocking_(std::make_unique<Pool>()) {}
Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) { tasks_->submit(std::move(task)); }
void Runtime::submit_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

}  // namespace platform
