/*
 * Starts the child with three pipes and keeps two threads draining its output, so a full pipe
 * cannot block it. Both threads append to buffers guarded by lock_ and signal changed_, on which
 * the reading and waiting calls sleep until the data, the end of a stream or patience arrives.
 * exit_ is set once the child has been reaped, and it decides whether the destructor still has a
 * process to kill.
 */
#include "support/murk_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "spawn.hpp"

namespace murk_test {
namespace {

void must(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

MurkProcess::MurkProcess(std::vector<std::string> args, Env env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of the child. A child holding a copy of in[1]
    // would never see its own standard input end.
    must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> argv_text{CV_STANDIN_ENGINE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The engine's own settings come only from the test.
    pid_ = cvtest::spawn(std::move(argv_text), cvtest::environment_with(env, "MURK_"), {in[0], out[1], err[1]});
    must(pid_ >= 0, "posix_spawn");
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the child's ends are closed by now. With out[1] or err[1] still open
    // here, the readers would never reach end of file.
    stdin_fd_ = in[1];
    // The descriptor is captured by value because the array is gone when the constructor returns.
    // From here the reader thread owns it, and pump closes it.
    out_reader_ = std::thread([this, fd = out[0]] { read_stdout(fd); });
    err_reader_ = std::thread([this, fd = err[0]] { read_stderr(fd); });
}

MurkProcess::~MurkProcess() {
    // An empty exit_ means the child has not been reaped, so pid_ still belongs to it. The kill
    // comes before the joins because the readers return only when their pipes end.
    if (!exit_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    close_stdin();
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void MurkProcess::pump(int fd, bool& done, const std::function<void(std::string_view)>& take) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Taken after the read, so a reader blocked on a silent child does not hold up the other
        // threads.
        std::lock_guard guard(lock_);
        if (n <= 0) {
            done = true;
            changed_.notify_all();
            break;
        }
        take(std::string_view(buffer, static_cast<std::size_t>(n)));
        changed_.notify_all();
    }
    ::close(fd);
}

void MurkProcess::read_stdout(int fd) {
    pump(fd, stdout_done_, [this](std::string_view bytes) {
        all_stdout_.append(bytes);
        partial_.append(bytes);
        // One chunk may hold several lines or part of one: "ab\ncd\ne" queues "ab" and "cd" and
        // leaves "e" for the next chunk to complete.
        for (auto lf = partial_.find('\n'); lf != std::string::npos; lf = partial_.find('\n')) {
            lines_.push_back(partial_.substr(0, lf));
            partial_.erase(0, lf + 1);
        }
    });
    std::lock_guard guard(lock_);
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    changed_.notify_all();
}

void MurkProcess::read_stderr(int fd) {
    pump(fd, stderr_done_, [this](std::string_view bytes) { stderr_.append(bytes); });
}

std::optional<std::string> MurkProcess::next_line() {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, patience, [&] { return !lines_.empty() || stdout_done_; });
    // Tests the queue, not the result of the wait, so lines still queued after the output ended
    // are handed out first.
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::string MurkProcess::stdout_text() {
    std::lock_guard guard(lock_);
    return all_stdout_;
}

std::string MurkProcess::stderr_text() {
    std::lock_guard guard(lock_);
    return stderr_;
}

bool MurkProcess::wait_stderr(std::string_view needle) {
    std::unique_lock guard(lock_);
    // The end of the stream also stops the wait, so the text is searched again to tell a match
    // from an ending without one. Searching all of stderr_ finds a needle split over two reads.
    return changed_.wait_for(guard, patience, [&] {
        return stderr_.find(needle) != std::string::npos || stderr_done_;
    }) && stderr_.find(needle) != std::string::npos;
}

void MurkProcess::write_stdin(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        must(n >= 0, "write to murk");
        done += static_cast<std::size_t>(n);
    }
}

void MurkProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    // Makes a second call harmless, such as the destructor's after a test has closed the input
    // itself.
    stdin_fd_ = -1;
}

void MurkProcess::send(int signal) { ::kill(pid_, signal); }

ExitStatus MurkProcess::wait() {
    if (exit_) return *exit_;
    auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
        // Polls without blocking so that the deadline can be checked; zero means the child is
        // still running.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            // Records that the child was reaped, so the destructor leaves pid_ alone. A later wait
            // returns this status with neither field set.
            exit_ = ExitStatus{};
            throw std::runtime_error("murk did not end");
        }
        std::this_thread::sleep_for(2ms);
    }
    ExitStatus result;
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    exit_ = result;
    // The child can be gone while its last output is still in the pipes. Waiting for both readers
    // lets the caller look at the full text afterwards.
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, patience, [&] { return stdout_done_ && stderr_done_; });
    return result;
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    must(fd >= 0, "socket");
    // The port stays zero, which makes bind pick a free one; getsockname then reads back the
    // choice.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    must(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
         "bind");
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::vector<std::string> serve_args(std::uint16_t port) {
    return {"serve", "--shell-startup-url", "--port", std::to_string(port)};
}

}  // namespace murk_test
