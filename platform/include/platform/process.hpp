// The one process runner: starts a program by its path (never through a
// shell), with its standard streams piped, silenced or shared, waits for it
// and kills it. The sidecar facility, the system tools and the reveal all
// start their children here.
#pragma once

#include "platform/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

/// Where one standard stream of a child goes.
enum class Stdio {
    Inherit,  ///< the caller's own stream
    Null,     ///< /dev/null
    Pipe,     ///< a pipe whose other end the caller takes from the `Process`
};

/// A child to start.
struct ProcessSpec {
    /// Started by this path, which is also its argv[0]; no search on PATH.
    std::filesystem::path program;
    std::vector<std::string> args;
    /// Variables set on top of the inherited environment, in order: a set
    /// variable replaces an inherited one of the same name; the last of two
    /// sets wins.
    std::vector<std::pair<std::string, std::string>> env;
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
};

/// How a process ended.
struct ExitStatus {
    std::optional<int> code;    ///< exit status, when it exited
    std::optional<int> signal;  ///< terminating signal, when it was killed
    /// Exited with status 0.
    bool success() const { return code == 0; }
};

/// A started child. It starts with no signal blocked and SIGPIPE at its
/// default, whatever the starting thread had. Of the runner's pipes it gets
/// only its own ends, as its standard streams: the ends of other children
/// started meanwhile stay out of it (any other descriptor of the process
/// passes to it unless it is close-on-exec). Whoever holds it reaps it: a
/// `Process` dropped unreaped leaves the child running (and, once it ends,
/// a zombie until this process ends).
class Process {
public:
    /// Starts `spec`. A program that cannot be executed (missing, not
    /// executable) gives the system's text, as does a failed pipe; so does an
    /// argument or variable that cannot be passed (a NUL byte, a name with
    /// "=").
    static std::expected<Process, std::string> start(const ProcessSpec& spec);

    Process(Process&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), in_(std::move(o.in_)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}
    Process& operator=(Process&&) noexcept = delete;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() = default;

    /// The child's process id; -1 in a `Process` moved from, which waits
    /// for, reaps and signals nothing (ECHILD, ESRCH).
    pid_t pid() const { return pid_; }

    /// Our end of a piped stream; nothing held when the stream was not piped
    /// or was taken before. The ends are closed on exec and never 0, 1 or 2.
    Fd take_stdin() { return std::move(in_); }
    Fd take_stdout() { return std::move(out_); }
    Fd take_stderr() { return std::move(err_); }

    /// Blocks until the process has ended, without reaping it (its pid stays
    /// its own until `reap`); the errno when the system cannot wait for it.
    std::expected<void, int> wait_ended() const;
    /// As `wait_ended`, for at most `bound`: true when it has ended.
    std::expected<bool, int> wait_ended_for(std::chrono::milliseconds bound) const;
    /// Waits until the process has ended and collects how; afterwards its pid
    /// may name another process. The errno when the system cannot wait.
    std::expected<ExitStatus, int> reap();
    /// Sends SIGKILL to the process (not to what it started).
    /// Only before `reap`. The errno when the signal could not be sent.
    std::expected<void, int> kill() const;

private:
    explicit Process(pid_t pid) : pid_(pid) {}

    pid_t pid_ = -1;
    Fd in_, out_, err_;
};

/// Starts `spec` and waits until it has ended, however long that takes.
std::expected<ExitStatus, std::string> run_to_end(const ProcessSpec& spec);

/// Starts `spec` with its standard output piped and gives what it wrote
/// there, at most `keep` bytes (the rest is read and dropped), once the
/// program has ended: helpers it left behind holding its output are not
/// waited for, what they wrote until then is kept. A program that cannot be
/// started gives nothing, as one that printed nothing.
std::string output_of(ProcessSpec spec, std::size_t keep);

}  // namespace platform
