// The one way a thread waits for work it posts to the main thread.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace platform {

/// The error a caller sees when the loop drops its job unrun.
inline constexpr const char* main_loop_ended_error = "the event loop has ended";

/// Posts `fn` through `post` (which queues a job for the main thread, or
/// fails) and waits for its result. The posted job alone owns the promise, so
/// a job that the loop destroys unrun (the loop ended, its queue was
/// dropped) wakes the caller with `main_loop_ended_error` instead of leaving
/// it waiting forever. Never call this on the main thread itself: the job
/// would wait behind the caller.
template <class T, class Post>
std::expected<T, std::string> post_and_wait(Post&& post, std::function<std::expected<T, std::string>()> fn) {
    auto done = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto result = done->get_future();
    std::expected<void, std::string> posted = std::forward<Post>(post)(
        std::function<void()>([done = std::move(done), fn = std::move(fn)] { done->set_value(fn()); }));
    if (!posted) return std::unexpected(posted.error());
    try {
        return result.get();
    } catch (const std::future_error&) { return std::unexpected(std::string(main_loop_ended_error)); }
}

}  // namespace platform
