// The few system calls whose form differs from one operating system to the
// next. Everything else uses plain POSIX; these live in one unit per system
// (platform/os/os_<system>.cpp), chosen by the build.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::os {

/// Path of the running executable, or the system's error text. After an
/// update has replaced the file, the path the program was started from (the
/// new program lives there), not a mark that the old file is gone.
std::expected<std::filesystem::path, std::string> executable_path();

/// The arguments the process was started with, the program's name first;
/// empty when the system does not tell.
std::vector<std::string> own_arguments();

/// A new IPv4 stream socket that is closed on exec (and non-blocking when
/// asked). -1 with errno set on failure.
int tcp_socket(bool non_blocking);

/// `send` on a connected socket. A peer that went away gives -1 with EPIPE;
/// the process never gets SIGPIPE for it.
ssize_t send_no_signal(int fd, const void* data, std::size_t size);

/// `write` to a pipe or file. A reader that went away gives -1 with EPIPE;
/// the process never gets SIGPIPE for it (one already pending stays so).
ssize_t write_no_signal(int fd, const void* data, std::size_t size);

/// A pipe whose two ends are closed on exec. -1 with errno set on failure.
int cloexec_pipe(int fds[2]);

/// A descriptor that turns readable once process `pid` (a child of ours)
/// has ended, for `poll`; -1 when the system offers none. The caller closes it.
int process_exit_descriptor(pid_t pid);

/// Renames `from` to `to` unless `to` exists (then -1 with EEXIST), in one
/// step. -1 with errno set on failure.
int rename_no_replace(const char* from, const char* to);

/// A new regular file in the folder `folder` that has no name: no other
/// process can open it, and the system frees it with its last descriptor,
/// however the process ends. Readable and writable, by its owner only; closed
/// on exec. -1 with errno set on failure, also where the folder's file system
/// cannot hold a file without a name.
int unnamed_file(const char* folder);

/// What the tree walker needs to know of a file to tell it from another and
/// to see where a mount begins.
struct FileStatus {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    /// Bytes; a link's is the length of its target.
    std::uint64_t size = 0;
    /// When the file was made, where the file system records it: an inode
    /// number used again by a newer file then tells the two apart.
    bool has_birth = false;
    std::int64_t birth_seconds = 0;
    std::uint32_t birth_nanoseconds = 0;
    /// The mount the file is seen through; 0 where the system does not say.
    /// A bind mount of a folder of the same file system has an id of its own.
    std::uint64_t mount_id = 0;
    /// True when the file is the root of a mount: what a mount point shows.
    bool mount_root = false;
};

/// The status of `name` in the open folder `dir`, or of `dir` itself when
/// `name` is empty (any descriptor, also one that only names its file). A
/// link is not followed, nor an automount triggered. The errno on failure.
std::expected<FileStatus, int> file_status(int dir, const char* name);

/// Sets the permission bits of the file that `fd` refers to, also when `fd`
/// only names it (opened without read or write access). -1 with errno set on
/// failure.
int change_mode(int fd, mode_t mode);

/// `rename_no_replace` with `to` taken in the open folder `to_dir`.
int rename_no_replace_at(const char* from, int to_dir, const char* to);

/// Whether the folder open as `dir` is the root of a mount, bind mounts
/// included, or the errno of a failed look.
std::expected<bool, int> mount_root(int dir);

/// Marks every descriptor from `first` up as closed on exec.
void close_on_exec_from(int first);

/// Asks the system to back the memory `data`..`data + size` with large
/// pages where it can: a buffer of many megabytes filled once then costs a
/// few page faults instead of thousands. A hint only; nothing changes when
/// the system declines.
void prefer_large_pages(void* data, std::size_t size) noexcept;

/// Names the calling thread for debuggers and process lists; a name longer
/// than the system keeps is cut.
void name_this_thread(const char* name);

}  // namespace platform::os
