// The system-specific calls of platform/os.hpp, on Linux.
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

#include "platform/os.hpp"

namespace platform::os {

std::expected<std::filesystem::path, std::string> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    // The kernel marks a file replaced since the start; the program that
    // replaced it lives at the same path.
    std::string s = p.native();
    constexpr std::string_view deleted = " (deleted)";
    if (s.ends_with(deleted)) s.resize(s.size() - deleted.size());
    return std::filesystem::path(std::move(s));
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

int tcp_socket(bool non_blocking) {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
}

ssize_t send_no_signal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

ssize_t write_no_signal(int fd, const void* data, std::size_t size) {
    // SIGPIPE is directed at the writing thread: block it for the write, and
    // take back the one the write raised unless one was already pending.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t n = ::write(fd, data, size);
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = err;
    return n;
}

int cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int process_exit_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int rename_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

std::expected<FileStatus, int> file_status(int dir, const char* name) {
    constexpr unsigned want = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BTIME | STATX_MNT_ID;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    struct statx sx {};
    if (::statx(dir, name, flags, want, &sx) != 0) return std::unexpected(errno);
    FileStatus st;
    st.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.inode = sx.stx_ino;
    st.mode = sx.stx_mode;
    st.size = sx.stx_size;
    st.has_birth = (sx.stx_mask & STATX_BTIME) != 0;
    if (st.has_birth) {
        st.birth_seconds = sx.stx_btime.tv_sec;
        st.birth_nanoseconds = sx.stx_btime.tv_nsec;
    }
    if (sx.stx_mask & STATX_MNT_ID) st.mount_id = sx.stx_mnt_id;
    st.mount_root = (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return st;
}

int change_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    if (errno != EBADF) return -1;
    // A descriptor that only names its file: the system's link to it in
    // /proc reaches the same file, never one put in its place since.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    return ::chmod(link, mode);
}

int rename_no_replace_at(const char* from, int to_dir, const char* to) {
    return ::renameat2(AT_FDCWD, from, to_dir, to, RENAME_NOREPLACE);
}

std::expected<bool, int> mount_root(int dir) {
    struct statx here {};
    if (::statx(dir, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_INO, &here) != 0) return std::unexpected(errno);
    if (here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // Kernels before 5.8 do not tell: a root is where the device changes,
    // or the file system's own root ("/.." is "/"); bind mounts go unseen.
    struct statx up {};
    if (::statx(dir, "..", AT_SYMLINK_NOFOLLOW, STATX_INO, &up) != 0) return std::unexpected(errno);
    return here.stx_dev_major != up.stx_dev_major || here.stx_dev_minor != up.stx_dev_minor ||
           here.stx_ino == up.stx_ino;
}

void close_on_exec_from(int first) {
    ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC);
}

void name_this_thread(const char* name) {
    // Linux keeps 15 bytes and refuses longer names outright.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
}

int unnamed_file(const char* folder) {
    // O_EXCL: the file can never be given a name later (linkat).
    return ::open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
}

void prefer_large_pages(void* data, std::size_t size) noexcept {
    // Transparent huge pages are 2 MiB on the architectures we build for;
    // only whole ones inside the range can be asked for.
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform::os
