// The sidecar-process facility: runs an executable that ships beside the
// shell's own executable and reports its output line by line.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

/// One thing the child process did, in the order it happened.
struct CommandEvent {
    enum class Kind {
        Stdout,      ///< `data` is one line of standard output, terminator included (or several: see `line_ends`)
        Stderr,      ///< `data` is one line of standard error, terminator included (or several: see `line_ends`)
        Error,       ///< `data` is the text of a failed pipe read or a failed wait
        Terminated,  ///< the process ended; `code` and/or `signal` say how
    };
    Kind kind;
    std::string data;
    std::optional<int> code;    ///< exit status, when the process exited
    std::optional<int> signal;  ///< terminating signal, when it was killed
    /// Of an output event: where each of its lines ends in `data` (one past
    /// its last byte), in order; empty when `data` is one line.
    std::vector<std::size_t> line_ends = {};

    /// How many lines an output event holds (at least one).
    std::size_t line_count() const { return line_ends.empty() ? 1 : line_ends.size(); }
    /// Line `i` of an output event, its terminator included.
    std::string_view line(std::size_t i) const {
        if (line_ends.empty()) return data;
        const std::size_t from = i == 0 ? 0 : line_ends[i - 1];
        return std::string_view(data).substr(from, line_ends[i] - from);
    }
};

namespace detail {
struct ChildState;
}

/// Receiving end of a child's event stream. The stream holds at most one
/// event not yet taken: while nobody calls `recv`, the readers wait and the
/// child's output stays in its pipes.
///
/// Each reader gathers the lines of its pipe into batches: a batch is handed
/// over once it holds `batch_bytes` or more, when the pipe has nothing more
/// to read right now (so no line waits for the child's next output), or at
/// the pipe's end or failure. `recv_batch` takes a whole batch as one event,
/// `recv` one line at a time.
///
/// Standard output and standard error arrive one line per event, the
/// terminator kept: the bytes up to and including the first line feed in the
/// 8 KiB read buffer or, when the buffer holds none, up to and including the
/// first carriage return; a longer line is collected until its terminator;
/// the last line may lack one. Lines of one pipe keep their order. A failed
/// read gives an `Error` event and that pipe is read no more (bytes already
/// collected come first, as a line). `Terminated` comes once the process
/// has ended and what it left in its pipes has been read (a pipe counts as
/// read when it is at its end or has sat empty for a moment; after a few
/// seconds the termination comes regardless). Lines written later by
/// processes that inherited the pipes (helpers the child started) follow
/// it, and the stream closes when both pipes have reached their end. When
/// waiting for the process fails, an `Error` event comes in place of
/// `Terminated`.
///
/// Destroying the receiver does not stall the child: its output is still
/// read, and dropped.
class CommandEvents {
public:
    explicit CommandEvents(std::shared_ptr<detail::ChildState> s);
    CommandEvents(CommandEvents&&) noexcept;
    CommandEvents& operator=(CommandEvents&&) noexcept;
    ~CommandEvents();

    /// Bytes at which a reader hands its batch over. A batch holds whole
    /// lines only, so it can exceed this by its last line. Each hand-over
    /// can wake the other side, which costs about as much as the reading:
    /// a busy engine's output goes over in few, large batches.
    static constexpr std::size_t batch_bytes = 256 * 1024;

    /// Blocks for the next event; nullopt once the stream has closed (after
    /// the termination event, or after an error event for a failed wait,
    /// once both pipes have reached their end). An output event holds one
    /// line.
    std::optional<CommandEvent> recv();

    /// As `recv`, but an output event holds every line of a batch not yet
    /// taken (those `recv` left of it, when it was called before), in order.
    std::optional<CommandEvent> recv_batch();

private:
    std::shared_ptr<detail::ChildState> state_;
    // A batch that `recv` hands out line by line, and its next line.
    std::optional<CommandEvent> pending_;
    std::size_t pending_next_ = 0;
};

/// Handle of a running child: writes its standard input and kills it.
/// Destroying the handle closes the child's standard input (nothing else).
/// One handle is not for use from several threads at once; callers that share
/// it keep it under a lock.
class CommandChild {
public:
    explicit CommandChild(std::shared_ptr<detail::ChildState> s);
    CommandChild(CommandChild&&) noexcept;
    CommandChild& operator=(CommandChild&&) noexcept;
    ~CommandChild();

    /// The child's process id; -1 once the handle was released.
    int pid() const;
    /// Writes all of `bytes` to the child's standard input, blocking while
    /// the pipe is full. A child that no longer reads gives an error
    /// ("Broken pipe"), never SIGPIPE.
    std::expected<void, std::string> write(std::string_view bytes);
    /// Sends SIGKILL and releases the handle (standard input closed).
    /// Succeeds without a signal when the child has already ended and been
    /// reaped (its pid may name another process by then); fails when the
    /// signal could not be sent or waiting for the child had failed.
    std::expected<void, std::string> kill() &&;

private:
    std::shared_ptr<detail::ChildState> state_;
};

/// Description of a child to start; built by `Sidecar::command`.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    /// Variables set on top of the inherited environment, in order.
    std::vector<std::pair<std::string, std::string>> env;

    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& set_env(std::string k, std::string v) {
        env.emplace_back(std::move(k), std::move(v));
        return *this;
    }

    /// Starts the child with stdin, stdout and stderr piped, `program` as
    /// its argv[0] and the inherited environment with `env` on top (a set
    /// variable replaces an inherited one of the same name; the last of two
    /// sets wins). A program that cannot be executed (missing, not
    /// executable) is an error with the system's text, as is an argument or
    /// variable that cannot be passed (a NUL byte, a name with "=").
    std::expected<std::pair<CommandEvents, CommandChild>, std::string> spawn() const;
};

/// Finds sidecar executables in one folder: by default the folder of the
/// running executable (that is where bundling puts them).
class Sidecar {
public:
    /// The folder of the running executable.
    static std::expected<Sidecar, std::string> beside_current_exe();
    explicit Sidecar(std::filesystem::path dir) : dir_(std::move(dir)) {}

    /// Prepares the sidecar `name`, `dir()/name`; fails only when its path
    /// cannot be formed (`name` is empty, "." or "..", or holds a "/").
    std::expected<Command, std::string> command(std::string_view name) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace platform
