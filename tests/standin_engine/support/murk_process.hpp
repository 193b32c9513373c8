#pragma once
// Runs the real `murk` executable as a child with piped standard input,
// output and error, and reads what it writes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace murk_test {

using namespace std::chrono_literals;

/// How long a test waits for the child before it gives up. Only a bound
/// against hangs; nothing is timed.
inline constexpr std::chrono::milliseconds patience = 20s;

/// Environment variables set for the child, in order.
using Env = std::vector<std::pair<std::string, std::string>>;

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it
};

class MurkProcess {
public:
    /// Starts murk with `args` and the test's environment minus every
    /// inherited MURK_* variable, plus `env`.
    MurkProcess(std::vector<std::string> args, Env env = {});
    ~MurkProcess();  // SIGKILL when still running
    MurkProcess(const MurkProcess&) = delete;
    MurkProcess& operator=(const MurkProcess&) = delete;

    /// The next line of standard output without its line feed; none when the
    /// output ended or `patience` passed.
    std::optional<std::string> next_line();
    /// Everything standard output has delivered so far, lines joined by "\n".
    std::string stdout_text();
    /// Everything written to standard error so far.
    std::string stderr_text();
    /// Waits until standard error holds `needle`.
    bool wait_stderr(std::string_view needle);

    void write_stdin(std::string_view text);
    void close_stdin();
    void send(int signal);
    /// Waits for the child to end and both output pipes to close.
    ExitStatus wait();

private:
    // Reads `fd` to its end, handing each chunk read to `take` under lock_, then
    // sets `done`.
    void pump(int fd, bool& done, const std::function<void(std::string_view)>& take);
    void read_stdout(int fd);
    void read_stderr(int fd);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::optional<ExitStatus> exit_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string all_stdout_;
    std::string partial_;
    bool stdout_done_ = false;
    bool stderr_done_ = false;
    std::string stderr_;
    std::thread out_reader_;
    std::thread err_reader_;
};

/// A loopback port that was free a moment ago.
std::uint16_t free_port();

/// Standard arguments for port `port`.
std::vector<std::string> serve_args(std::uint16_t port);

}  // namespace murk_test
