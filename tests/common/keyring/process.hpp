// A child process with piped standard input, output and error, for the
// keychain tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keyring_test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
    int exit_code = -1;  ///< -1 when a signal ended it
    std::string out;
    std::string err;
};

class Process {
public:
    /// Starts argv[0] with this process's environment plus `env` (variables
    /// of the same name replaced).
    Process(std::vector<std::string> argv, const Env& env);
    ~Process();  // SIGKILL when still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void write_stdin(const std::string& text);
    void close_stdin();
    /// The next line of standard output (without its line feed); nothing when
    /// the output ended or `limit` passed.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// Closes standard input, reads both outputs to their end and waits for
    /// the child; kills it when `limit` passes first (a bound, not a timing).
    Outcome finish(std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// Ends the child with SIGTERM and waits for it.
    void stop();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string pending_out_;
};

/// Runs to completion with `input` on standard input.
Outcome run(std::vector<std::string> argv, const Env& env, const std::string& input = {});

}  // namespace keyring_test
