#include "tool_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "spawn.hpp"

namespace handoff_test {
namespace {

constexpr int kWaitMs = 60000;

// A tool that ends early must fail a write, not kill the test.
const bool kIgnoreSigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Reads what is available on `fd` onto the end of `into`; false at its end.
bool drain(int fd, std::string& into) {
    constexpr std::size_t kRead = 65536;
    const std::size_t at = into.size();
    ssize_t n = 0;
    // Straight into the string's room: a long reply is copied once, not twice. (The size handed to
    // the callback is not used: some libraries hand over the room made, not the size asked for.)
    into.resize_and_overwrite(at + kRead, [&](char* data, std::size_t) {
        do { n = ::read(fd, data + at, kRead); } while (n < 0 && errno == EINTR);
        return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    return n > 0;
}

}  // namespace

std::filesystem::path toolPath() { return CV_HANDOFF_TOOL; }

std::map<std::string, std::string> toolEnvironment(const std::filesystem::path& folder) {
    return {{"HOME", folder.string()}, {"CLIPVANE_SYNC_STORE", (folder / "store.sqlite").string()}};
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const std::filesystem::path& executable, Streams streams) {
    int in[2], out[2], err[2];
    if (streams == Streams::NonBlockingSocket) {
        int pair[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
        // The test writes and reads its end through two descriptors, so that closing the input can
        // shut its direction down alone.
        in[0] = pair[1];
        out[1] = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 0);
        out[0] = pair[0];
        in[1] = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
        check(out[1] >= 0 && in[1] >= 0, "fcntl");
    } else {
        check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0, "pipe2");
    }
    check(::pipe2(err, O_CLOEXEC) == 0, "pipe2");
    // The flag belongs to the tool's end, which the child shares.
    const auto nonBlocking = [](int fd) {
        check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl");
    };
    if (streams == Streams::NonBlockingInput || streams == Streams::NonBlockingSocket) nonBlocking(in[0]);
    if (streams == Streams::NonBlockingOutput) nonBlocking(out[1]);

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = cvtest::spawn(std::move(argv), cvtest::environment_with(cvtest::EnvSet(env.begin(), env.end())),
                         {in[0], out[1], err[1]});
    const int spawnError = errno;
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) {
        errno = spawnError;
        check(false, "posix_spawn");
    }
}

ToolProcess::~ToolProcess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool ToolProcess::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(in_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ToolProcess::closeInput() {
    // A socket stays open while the output's descriptor refers to it: its direction is shut.
    if (in_ >= 0) (void)::shutdown(in_, SHUT_WR);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<std::string> ToolProcess::readLine() {
    std::string line;
    if (!readLine(line)) return std::nullopt;
    return line;
}

// Each byte is searched once and copied at most twice, so one line of many
// megabytes, or many lines in one read, costs linear time.
bool ToolProcess::readLine(std::string& line) {
    const std::string_view rest = std::string_view(pending_).substr(taken_);
    if (const auto nl = rest.find('\n'); nl != std::string_view::npos) {
        line.assign(rest.substr(0, nl));
        taken_ += nl + 1;
        return true;
    }
    // The line is read on into `line` itself, so that a long one is held once.
    line.assign(rest);
    pending_.clear();
    taken_ = 0;
    for (;;) {
        const std::size_t searched = line.size();
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0 || !drain(out_, line)) {
            // What came stays for finish() and collect().
            pending_ = std::move(line);
            line.clear();
            return false;
        }
        if (const auto nl = line.find('\n', searched); nl != std::string::npos) {
            pending_.assign(line, nl + 1);
            line.resize(nl);
            return true;
        }
    }
}

int ToolProcess::finish(std::string* out, std::string* err) {
    closeInput();
    return collect(out, err);
}

int ToolProcess::collect(std::string* out, std::string* err) {
    std::string o = pending_.substr(taken_), e;
    pending_.clear();
    taken_ = 0;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
        if (::poll(p, 2, kWaitMs) <= 0) break;
        if (outOpen && p[0].revents) outOpen = drain(out_, o);
        if (errOpen && p[1].revents) errOpen = drain(err_, e);
    }
    if (out) *out = std::move(o);
    if (err) *err = std::move(e);
    if (!reaped_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return status_;
}

void ToolProcess::kill() { ::kill(pid_, SIGKILL); }

bool ToolProcess::waitUntilPolling(std::size_t unread) const {
    namespace fs = std::filesystem;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid_) / "task";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        bool alive = false;
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            std::string state;
            std::ifstream(task.path() / "stat") >> state >> state >> state;  // pid, (name), state
            if (state.empty() || state == "Z" || state == "X") continue;
            alive = true;
            // The number of the system call the thread is blocked in, or "running".
            long call = -1;
            if (std::ifstream(task.path() / "syscall") >> call) {
#ifdef SYS_poll
                if (call == SYS_poll && unreadOutput() >= unread) return true;
#endif
                if (call == SYS_ppoll && unreadOutput() >= unread) return true;
            }
        }
        if (!alive) return false;
        std::this_thread::yield();
    }
    return false;
}

std::size_t ToolProcess::unreadOutput() const {
    int queued = 0;
    check(::ioctl(out_, FIONREAD, &queued) == 0, "FIONREAD");
    return pending_.size() - taken_ + static_cast<std::size_t>(queued);
}

std::vector<std::string> RunResult::lines() const {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t nl = out.find('\n', start);
        if (nl == std::string::npos) {
            result.push_back(out.substr(start));
            break;
        }
        result.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return result;
}

RunResult runTool(const std::vector<std::string>& args, std::string_view input,
                  const std::map<std::string, std::string>& env, const std::filesystem::path& executable) {
    ToolProcess tool(args, env, executable);
    // Input is fed from its own thread while the output is collected, so that neither side can fill
    // its pipe and stall the other.
    std::thread feeder([&] {
        tool.write(input);
        tool.closeInput();
    });
    RunResult r;
    r.status = tool.collect(&r.out, &r.err);
    feeder.join();
    return r;
}

}  // namespace handoff_test
