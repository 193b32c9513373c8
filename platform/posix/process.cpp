// POSIX backend of the process runner: posix_spawn, pipes, waitid and a
// process descriptor for bounded waits.
#include "platform/process.hpp"

#include "platform/os.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A pipe whose ends are both close-on-exec and above the standard streams,
// so the dup2 calls in the child can never overwrite an end they still need.
std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
    int fds[2];
    if (os::cloexec_pipe(fds) != 0) return std::unexpected("couldn't create a pipe: " + errno_text(errno));
    Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
    for (auto& end : ends) {
        if (end.get() > 2) continue;
        int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return std::unexpected("couldn't create a pipe: " + errno_text(errno));
        end = Fd(moved);
    }
    return std::pair{std::move(ends[0]), std::move(ends[1])};
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `set` applied on top: a set variable
// replaces an inherited one of the same name, and a later set wins over an
// earlier one.
std::expected<std::vector<std::string>, std::string> build_env(
    const std::vector<std::pair<std::string, std::string>>& set) {
    for (const auto& [k, v] : set) {
        if (k.empty() || k.find('=') != std::string::npos || has_nul(k))
            return std::unexpected("invalid environment variable name \"" + k + "\"");
        if (has_nul(v)) return std::unexpected("environment variable " + k + " holds a NUL byte");
    }
    auto is_set = [&](std::string_view name) {
        for (const auto& kv : set)
            if (kv.first == name) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!is_set(env_name(*e))) env.emplace_back(*e);
    for (std::size_t i = 0; i < set.size(); ++i) {
        bool overridden = false;
        for (std::size_t j = i + 1; j < set.size(); ++j) overridden = overridden || set[j].first == set[i].first;
        if (!overridden) env.push_back(set[i].first + "=" + set[i].second);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The spawn's file actions and attributes, released however the start ends.
class SpawnSetup {
public:
    SpawnSetup() {
        init_ = posix_spawn_file_actions_init(&actions_);
        if (init_ == 0) {
            init_ = posix_spawnattr_init(&attr_);
            if (init_ != 0) posix_spawn_file_actions_destroy(&actions_);
        }
    }
    ~SpawnSetup() {
        if (init_ != 0) return;
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    int init_error() const { return init_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attr() { return &attr_; }

private:
    int init_ = 0;
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// One standard stream of the child: the pipe end it gets, /dev/null, or
// nothing to do.
int add_stream(SpawnSetup& setup, Stdio how, int target, const Fd& theirs) {
    switch (how) {
        case Stdio::Inherit: return 0;
        case Stdio::Null:
            return posix_spawn_file_actions_addopen(setup.actions(), target, "/dev/null",
                                                    target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        case Stdio::Pipe:
            // The dup2 copy loses close-on-exec; every other descriptor we
            // own keeps it and so stays out of the child.
            return posix_spawn_file_actions_adddup2(setup.actions(), theirs.get(), target);
    }
    return EINVAL;
}

ExitStatus status_of(int status) {
    ExitStatus st;
    if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
    return st;
}

}  // namespace

std::expected<Process, std::string> Process::start(const ProcessSpec& spec) {
    const std::string path = spec.program.string();
    if (path.empty()) return std::unexpected("no program to start");
    if (has_nul(path)) return std::unexpected("the program path holds a NUL byte");
    std::vector<std::string> argv_s{path};
    for (const auto& a : spec.args) {
        if (has_nul(a)) return std::unexpected("an argument holds a NUL byte");
        argv_s.push_back(a);
    }
    auto env_s = build_env(spec.env);
    if (!env_s) return std::unexpected(env_s.error());
    auto argv = c_strings(argv_s);
    auto envp = c_strings(*env_s);

    Process child(-1);
    // The child's ends, closed here once it has its copies.
    Fd child_ends[3];
    const Stdio hows[3] = {spec.in, spec.out, spec.err};
    Fd* ours[3] = {&child.in_, &child.out_, &child.err_};
    for (int i = 0; i < 3; ++i) {
        if (hows[i] != Stdio::Pipe) continue;
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        const bool to_child = i == STDIN_FILENO;
        *ours[i] = std::move(to_child ? pipe->second : pipe->first);
        child_ends[i] = std::move(to_child ? pipe->first : pipe->second);
    }

    SpawnSetup setup;
    int rc = setup.init_error();
    if (rc != 0) return std::unexpected("couldn't start \"" + path + "\": " + errno_text(rc));
    for (int i = 0; i < 3 && rc == 0; ++i) rc = add_stream(setup, hows[i], i, child_ends[i]);

    // No blocked signals and SIGPIPE at its default, whatever the starting
    // thread had.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (rc == 0) rc = posix_spawnattr_setsigmask(setup.attr(), &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.attr(), &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(setup.attr(), flags);

    if (rc == 0) rc = ::posix_spawn(&child.pid_, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc != 0) return std::unexpected("couldn't start \"" + path + "\": " + errno_text(rc));
    return child;
}

std::expected<void, int> Process::wait_ended() const {
    if (pid_ <= 0) return std::unexpected(ECHILD);
    siginfo_t info{};
    int r;
    do { r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT); } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno);
    return {};
}

std::expected<bool, int> Process::wait_ended_for(std::chrono::milliseconds bound) const {
    using clock = std::chrono::steady_clock;
    if (pid_ <= 0) return std::unexpected(ECHILD);
    const auto until = clock::now() + bound;
    const Fd exited(os::process_exit_descriptor(pid_));
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (info.si_pid != 0) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) return false;
        // Without a process descriptor the wait goes in short steps.
        const auto step = exited ? left : std::min(left, std::chrono::milliseconds(10));
        if (exited) {
            pollfd p{exited.get(), POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(step.count(), 1 << 30)));
            if (r < 0 && errno != EINTR) return std::unexpected(errno);
        } else {
            std::this_thread::sleep_for(step);
        }
    }
}

std::expected<ExitStatus, int> Process::reap() {
    // -1 would reap any child of ours.
    if (pid_ <= 0) return std::unexpected(ECHILD);
    int status = 0;
    int r;
    do { r = ::waitpid(pid_, &status, 0); } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno);
    return status_of(status);
}

std::expected<void, int> Process::kill() const {
    // -1 would signal every process we may signal, and its negation init.
    if (pid_ <= 0) return std::unexpected(ESRCH);
    if (::kill(pid_, SIGKILL) != 0) return std::unexpected(errno);
    return {};
}

std::expected<ExitStatus, std::string> run_to_end(const ProcessSpec& spec) {
    auto child = Process::start(spec);
    if (!child) return std::unexpected(child.error());
    auto status = child->reap();
    if (!status)
        return std::unexpected("couldn't wait for process " + std::to_string(child->pid()) + ": " +
                               errno_text(status.error()));
    return *status;
}

namespace {

enum class Read { Data, End, Again };

Read read_some(int fd, std::string& out, std::size_t keep) {
    std::array<char, 16384> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            const auto room = keep > out.size() ? keep - out.size() : 0;
            out.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
            return Read::Data;
        }
        if (n == 0) return Read::End;
        if (errno == EINTR) continue;
        return errno == EAGAIN ? Read::Again : Read::End;
    }
}

}  // namespace

std::string output_of(ProcessSpec spec, std::size_t keep) {
    spec.out = Stdio::Pipe;
    auto child = Process::start(spec);
    if (!child) return {};
    const Fd out = child->take_stdout();

    std::string text;
    // The process descriptor says when the program itself has ended, so a
    // helper that inherited its output cannot keep us waiting.
    const Fd exited(os::process_exit_descriptor(child->pid()));
    bool reading = true;
    while (reading) {
        std::array<pollfd, 2> p{{{out.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}}};
        const int r = ::poll(p.data(), exited ? 2 : 1, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents != 0 && read_some(out.get(), text, keep) == Read::End) reading = false;
        if (reading && exited && p[1].revents != 0) {
            // Ended: take what it left in the pipe, without waiting for more.
            ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);
            while (read_some(out.get(), text, keep) == Read::Data) {}
            reading = false;
        }
    }
    (void)child->reap();
    return text;
}

}  // namespace platform
