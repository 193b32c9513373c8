// Waiting for files that another process writes: the test wakes on the
// kernel's file events for the folder instead of looking again and again.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

namespace cv_testing {

/// Waits until `done` holds, asking again each time something in `folder` is
/// created, written, closed or moved in. False when it did not hold within
/// `limit`: a bound for a broken test, never reached by a passing one.
inline bool wait_in_folder(const std::filesystem::path& folder, const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::minutes(1)) {
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return done();
    // Watching starts before the first look, so no change can fall between.
    ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO);
    const auto end = std::chrono::steady_clock::now() + limit;
    bool held = false;
    for (;;) {
        if ((held = done())) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
        alignas(inotify_event) char events[4096];
        while (::read(fd, events, sizeof events) > 0) {}
    }
    ::close(fd);
    return held;
}

/// Waits until `path` exists (writers that want it seen whole move it into
/// place).
inline bool wait_for_file(const std::filesystem::path& path) {
    return wait_in_folder(path.parent_path(), [&] {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    });
}

}  // namespace cv_testing
