#include "main_loop.hpp"

#include <cstdio>
#include <memory>
#include <vector>

namespace platform::gtk {

struct MainLoop::Job {
    MainLoop* owner;
    std::function<void()> fn;
    guint id = 0;
};

MainLoop::MainLoop() : main_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() { close(); }

std::expected<void, std::string> MainLoop::post(std::function<void()> fn) {
    auto job = std::make_unique<Job>(Job{this, std::move(fn)});
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            // The id is recorded before the job can run: run_job takes the same lock.
            Job* raw = job.release();
            raw->id = g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::run_job, raw, &MainLoop::drop_job);
            pending_.insert(raw->id);
            return {};
        }
    }
    // Refused: the job is destroyed here, outside the lock, since its
    // captures may post in turn.
    return std::unexpected(std::string(ended_error));
}

gboolean MainLoop::run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    {
        std::lock_guard lock(job->owner->mutex_);
        job->owner->pending_.erase(job->id);
    }
    try {
        job->fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[platform] a main-thread job failed: %s\n", e.what());
    } catch (...) { std::fprintf(stderr, "[platform] a main-thread job failed\n"); }
    return G_SOURCE_REMOVE;
}

void MainLoop::drop_job(gpointer data) { delete static_cast<Job*>(data); }

int MainLoop::run() {
    {
        std::lock_guard lock(mutex_);
        main_ = std::this_thread::get_id();
        if (quit_code_) return *quit_code_;
        running_ = true;
    }
    // The code is looked at between events, and quit wakes the loop up, so
    // a quit that comes at any moment (even before the first event) ends it.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (quit_code_) {
                running_ = false;
                return *quit_code_;
            }
        }
        g_main_context_iteration(nullptr, TRUE);
    }
}

void MainLoop::quit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (!quit_code_) quit_code_ = code;
    }
    g_main_context_wakeup(nullptr);
}

bool MainLoop::quitting() const {
    std::lock_guard lock(mutex_);
    return quit_code_.has_value();
}

bool MainLoop::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void MainLoop::close() {
    std::set<guint> ids;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ids.swap(pending_);
    }
    // Removing a source destroys its job (drop_job) without running it.
    for (guint id : ids) g_source_remove(id);
}

}  // namespace platform::gtk
