// Runs part of a test where it may mount file systems: in a child process
// with a mount namespace of its own (and a user namespace of its own when it
// is not root), so that every mount it makes vanishes with it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace cv_testing {

/// What the child said: the body's text, or why nothing could be mounted.
struct MountRun {
    std::optional<std::string> text;
    std::string why_not;
};

namespace private_mounts_detail {

inline bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

inline void write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// In the child: a namespace of its own whose mounts reach no one else.
inline std::string enter_namespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("not root, and unshare(CLONE_NEWUSER | CLONE_NEWNS): ") + std::strerror(errno);
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return "the user namespace's id maps cannot be written";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    return {};
}

}  // namespace private_mounts_detail

/// Runs `body` in a child process that may mount, and returns the text it
/// returns. Mounts that cannot be made here come back as `why_not`.
inline MountRun in_private_mounts(const std::function<std::string()>& body) {
    using namespace private_mounts_detail;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {std::nullopt, "no pipe"};
    const pid_t pid = ::fork();
    if (pid < 0) return {std::nullopt, "no fork"};
    if (pid == 0) {
        ::close(out[0]);
        const auto refused = enter_namespace();
        if (!refused.empty()) {
            write_all(out[1], refused);
            ::_exit(77);
        }
        write_all(out[1], body());
        // Nothing of the parent's (its temporary folders) is cleaned up here.
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {std::nullopt, text};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {"the child ended with status " + std::to_string(status)};
    return {text};
}

/// Mounts `from` again at `to` (a bind mount); "" or the failure.
inline std::string bind_mount(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0
               ? ""
               : "bind " + to.string() + ": " + std::strerror(errno);
}

/// Mounts an empty tmpfs at `at`; "" or the failure.
inline std::string tmpfs_mount(const std::filesystem::path& at) {
    return ::mount("none", at.c_str(), "tmpfs", 0, "size=1m") == 0
               ? ""
               : "tmpfs " + at.string() + ": " + std::strerror(errno);
}

}  // namespace cv_testing
