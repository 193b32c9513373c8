// A child process whose standard output and error are read as one stream of
// lines; for the end-to-end test and the start-up benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spawn.hpp"

namespace gtktest {

class Child {
public:
    /// Starts `argv[0]` with the environment of this process plus `env`
    /// (replacing variables of the same name).
    Child(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = cvtest::spawn(std::move(argv), cvtest::environment_with(env), {-1, fds[1], fds[1]});
        close(fds[1]);
        fd_ = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    /// Reads lines until one starts with one of `prefixes`; that line, or
    /// nothing when the time ran out or the output ended. A limit of zero
    /// takes only what has arrived, without blocking.
    std::optional<std::string> wait_line(const std::vector<std::string>& prefixes, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                log_ += line + "\n";
                for (const auto& p : prefixes)
                    if (line.starts_with(p)) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) <= 0) {
                if (left.count() <= 0) return std::nullopt;
                continue;
            }
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    /// Sends `sig` (0: none, only waits), waits for the end and returns the
    /// exit status (-1 when a signal ended it).
    int stop(int sig) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    /// Every line read so far.
    const std::string& log() const { return log_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_, log_;
};

}  // namespace gtktest
