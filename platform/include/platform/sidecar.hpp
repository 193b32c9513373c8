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
        Stdout,      ///< `data` is one line of standard output, terminator included
        Stderr,      ///< `data` is one line of standard error, terminator included
        Error,       ///< `data` is the text of a failed pipe read or a failed wait
        Terminated,  ///< the process ended; `code` and/or `signal` say how
    };
    Kind kind;
    std::string data;
    std::optional<int> code;    ///< exit status, when the process exited
    std::optional<int> signal;  ///< terminating signal, when it was killed
};

namespace detail { struct ChildState; }

/// Receiving end of a child's event stream. The stream holds at most one
/// event not yet taken: while nobody calls `recv`, the readers wait and the
/// child's output stays in its pipes.
class CommandEvents {
public:
    explicit CommandEvents(std::shared_ptr<detail::ChildState> s);
    CommandEvents(CommandEvents&&) noexcept;
    CommandEvents& operator=(CommandEvents&&) noexcept;
    ~CommandEvents();

    /// Blocks for the next event; nullopt once the stream has closed (after
    /// the termination event, or after an error event for a failed wait).
    std::optional<CommandEvent> recv();

private:
    std::shared_ptr<detail::ChildState> state_;
};

/// Handle of a running child: writes its standard input and kills it.
/// Destroying the handle closes the child's standard input (nothing else).
class CommandChild {
public:
    explicit CommandChild(std::shared_ptr<detail::ChildState> s);
    CommandChild(CommandChild&&) noexcept;
    CommandChild& operator=(CommandChild&&) noexcept;
    ~CommandChild();

    int pid() const;
    /// Writes all of `bytes` to the child's standard input.
    std::expected<void, std::string> write(std::string_view bytes);
    /// Sends SIGKILL and releases the handle (standard input closed).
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

    Command& arg(std::string a) { args.push_back(std::move(a)); return *this; }
    Command& set_env(std::string k, std::string v) { env.emplace_back(std::move(k), std::move(v)); return *this; }

    /// Starts the child with stdin, stdout and stderr piped.
    std::expected<std::pair<CommandEvents, CommandChild>, std::string> spawn() const;
};

/// Finds sidecar executables in one folder: by default the folder of the
/// running executable (that is where bundling puts them).
class Sidecar {
public:
    /// The folder of the running executable.
    static std::expected<Sidecar, std::string> beside_current_exe();
    explicit Sidecar(std::filesystem::path dir) : dir_(std::move(dir)) {}

    /// Prepares the sidecar `name`; fails only when its path cannot be formed.
    std::expected<Command, std::string> command(std::string_view name) const;
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace platform
