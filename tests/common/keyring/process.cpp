/*
 * Runs a child over three pipes and collects what it prints. `read_line` takes output piece by
 * piece and keeps any surplus in `pending_out_`, which `finish` later puts at the front of the
 * full output. `finish` and `stop` both reap the child and set `pid_` to -1, which tells later
 * calls and the destructor that no process is left.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "spawn.hpp"

namespace keyring_test {

Process::Process(std::vector<std::string> argv, const Env& env) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's ends out of spawned programs; an inherited write end would
    // hold off end of file.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = cvtest::spawn(std::move(argv), cvtest::environment_with(env), {in[0], out[1], err[1]});
    // The child's ends must be closed here: while the parent held a write end of its own, reading
    // the output would never reach its end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
}

void Process::write_stdin(const std::string& text) {
    std::size_t done = 0;
    // A pipe may take only part of the text, so writing resumes at `done`; an error other than
    // EINTR drops the rest.
    while (in_ >= 0 && done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void Process::close_stdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

std::optional<std::string> Process::read_line(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered text is served first: after one read of "a\nb\nc", two calls return "a" and "b"
        // without reading, while "c" waits for its line feed or for `finish`.
        if (auto nl = pending_out_.find('\n'); nl != std::string::npos) {
            std::string line = pending_out_.substr(0, nl);
            pending_out_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) pending_out_.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) return std::nullopt;
    }
}

Outcome Process::finish(std::chrono::milliseconds limit) {
    close_stdin();
    Outcome o;
    o.out = std::move(pending_out_);
    auto end = std::chrono::steady_clock::now() + limit;
    // Both pipes are drained together, since a child blocked on a full error pipe would never
    // finish its output.
    while (out_ >= 0 || err_ >= 0) {
        // poll skips negative descriptors, so a closed pipe can keep its slot.
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid_, SIGKILL);
            // With the deadline pushed out, the kill happens once and the loop goes on to read
            // what the pipes still hold.
            end = std::chrono::steady_clock::time_point::max();
            o.err += "\n[killed: ran past the test's bound]";
            continue;
        }
        // The cap of 1000 ms also keeps the huge remainder after a kill within int.
        if (poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(p[i].fd);
                (i == 0 ? out_ : err_) = -1;
            }
        }
    }
    int status = 0;
    // An exit with 3 gives 3; death by a signal, including the kill above, gives -1.
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return o;
}

void Process::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // This wait has no bound, so it relies on the child ending on SIGTERM.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

Outcome run(std::vector<std::string> argv, const Env& env, const std::string& input) {
    Process p(std::move(argv), env);
    p.write_stdin(input);
    return p.finish();
}

}  // namespace keyring_test
