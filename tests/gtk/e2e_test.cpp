// The real shell with the stand-in engine beside it, on the GTK backend.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;

bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The shell as a child process, its standard error read line by line.
class Shell {
public:
    explicit Shell(const std::filesystem::path& home) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("HOME=")) env_text.emplace_back(v);
        }
        env_text.push_back("HOME=" + home.string());
        env_text.push_back("NO_AT_BRIDGE=1");
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string bin = CV_SHELL_BIN;
        char* argv[] = {bin.data(), nullptr};
        if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Shell() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool started() const { return pid_ > 0; }

    /// Reads lines until one starts with one of `prefixes`; that line, or nothing.
    std::optional<std::string> wait_line(const std::vector<std::string>& prefixes, std::chrono::seconds limit) {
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
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    /// Sends `sig` and returns the exit status, or -1.
    int stop(int sig) {
        kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& log() const { return log_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_, log_;
};

TEST(EndToEnd, ShellOpensTheEnginesPageInItsMainWindowAndStopsTheEngineOnExit) {
#ifndef CV_SHELL_BIN
    GTEST_SKIP() << "built without the shell and the stand-in engine";
#else
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    char tmpl[] = "/tmp/cv-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path home = tmpl;
    // The shell probes a free port and the engine binds it later; a test
    // running beside this one may take it in between. One more start then.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        Shell shell(home);
        ASSERT_TRUE(shell.started());
        auto first = shell.wait_line({"[engine] murk: listening on 127.0.0.1:", "[engine] murk: cannot listen on",
                                      "[engine] exited"},
                                     60s);
        ASSERT_TRUE(first) << shell.log();
        if (first->starts_with("[engine] murk: cannot listen on") && attempt == 1) continue;
        ASSERT_TRUE(first->starts_with("[engine] murk: listening on")) << shell.log();
        int port = std::stoi(first->substr(first->rfind(':') + 1));
        // The window link is minted with the bearer, then the main window loads it.
        auto page = shell.wait_line({"[engine] murk: GET / ", "[engine] exited"}, 60s);
        ASSERT_TRUE(page) << shell.log();
        EXPECT_EQ(*page, "[engine] murk: GET / 200") << shell.log();
        EXPECT_NE(shell.log().find("[engine] murk: POST /api/auth/window 200"), std::string::npos) << shell.log();
        EXPECT_TRUE(port_open(port));

        // A request to terminate runs the exit work: the engine goes too.
        EXPECT_EQ(shell.stop(SIGTERM), 128 + SIGTERM);
        auto end = std::chrono::steady_clock::now() + 10s;
        while (port_open(port) && std::chrono::steady_clock::now() < end) usleep(20000);
        EXPECT_FALSE(port_open(port)) << "the engine outlived the shell";
        break;
    }
    std::filesystem::remove_all(home);
#endif
}

}  // namespace
