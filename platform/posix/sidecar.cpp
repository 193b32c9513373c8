// POSIX implementation of the sidecar-process facility: a child of the
// process runner with its three streams piped, one reader thread per output pipe, one supervisor thread that
// waits for the process and reports its end once its output has been read.
#include "platform/sidecar.hpp"
#include "platform/fd.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

#include "line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

namespace detail {

// Everything the handle, the receiver and the threads share. The threads hold
// it by shared_ptr, so it lives as long as the last of them.
struct ChildState {
    explicit ChildState(Process p) : proc(std::move(p)), pid(proc.pid()), stdin(proc.take_stdin()) {}
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;

    Process proc;
    const pid_t pid;

    // The event stream: one slot, so at most one event waits to be taken.
    std::mutex chan_m;
    std::condition_variable chan_cv;
    std::optional<CommandEvent> slot;
    bool closed = false;         // nothing more will be sent
    bool receiver_gone = false;  // events are dropped from now on

    // Whether the pid still names our child. Set, under the lock, before the
    // process is reaped, so a kill can never reach a recycled pid.
    std::mutex proc_m;
    bool reaped = false;
    bool wait_failed = false;

    // Touched only through the one CommandChild handle.
    Fd stdin;

    // Joined by the supervisor after it has reported the termination.
    std::thread out_reader;
    std::thread err_reader;

    // What each reader is doing, so the supervisor can tell when the output
    // of an ended process has been read: helpers that inherited the pipes
    // may keep them open long after the process itself has gone.
    struct PipeState {
        int fd = -1;
        bool done = false;
        bool in_read = false;  // waiting for the pipe to have something to read
        std::chrono::steady_clock::time_point since;
    };
    std::mutex drain_m;
    std::condition_variable drain_cv;
    PipeState pipes[2];

    void reading(int index, bool now) {
        std::lock_guard lock(drain_m);
        pipes[index].in_read = now;
        if (now) pipes[index].since = std::chrono::steady_clock::now();
        drain_cv.notify_all();
    }

    void pipe_done(int index) {
        std::lock_guard lock(drain_m);
        pipes[index].done = true;
        pipes[index].in_read = false;
        drain_cv.notify_all();
    }

    // Waits until every pipe is at its end or sits empty in a read that has
    // waited `quiet`, or until `limit` has passed. Called once the process
    // has ended: from then on only its inheritors can write to the pipes.
    void wait_drained(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(drain_m);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            auto wake = give_up;
            bool drained = true;
            for (const auto& p : pipes) {
                if (p.done) continue;
                // Idle: no bytes and still a writer. An ended pipe reads as
                // empty too, but its reader is about to hand on the last
                // partial line and finish.
                pollfd probe{p.fd, POLLIN, 0};
                if (p.in_read && ::poll(&probe, 1, 0) == 0) {
                    if (now - p.since >= quiet) continue;
                    wake = std::min(wake, p.since + quiet);
                } else {
                    wake = std::min(wake, now + quiet);
                }
                drained = false;
            }
            if (drained || now >= give_up) return;
            drain_cv.wait_until(lock, wake);
        }
    }

    // Blocks while an event is waiting to be taken. Returns false once the
    // receiver is gone; the event is dropped then.
    bool send(CommandEvent ev) {
        std::unique_lock lock(chan_m);
        chan_cv.wait(lock, [&] { return !slot || receiver_gone; });
        if (receiver_gone) return false;
        slot = std::move(ev);
        chan_cv.notify_all();
        return true;
    }

    void close_stream() {
        std::lock_guard lock(chan_m);
        closed = true;
        chan_cv.notify_all();
    }

    std::optional<CommandEvent> recv() {
        std::unique_lock lock(chan_m);
        chan_cv.wait(lock, [&] { return slot || closed; });
        if (!slot) return std::nullopt;
        auto ev = std::move(slot);
        slot.reset();
        chan_cv.notify_all();
        return ev;
    }

    void drop_receiver() {
        std::lock_guard lock(chan_m);
        receiver_gone = true;
        slot.reset();
        chan_cv.notify_all();
    }

    void close_stdin() { stdin.reset(); }
};

}  // namespace detail

namespace {

using detail::ChildState;

// What a pipe from the child may hold before the child waits for its reader.
constexpr int pipe_bytes = 1024 * 1024;

// True when `fd` has nothing to read right now (or cannot tell).
bool pipe_is_empty(int fd) {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) != 0 || pending == 0;
}

// Delivers one pipe in batches of lines until its end or a failed read, then
// closes it. A batch goes out when it is full, and before any read that
// would wait for the child, so no line is held back while the child is
// quiet. Without a receiver the lines are read and dropped, so the child
// never stalls on a pipe nobody reads.
void read_pipe(const std::shared_ptr<ChildState>& s, Fd pipe, CommandEvent::Kind kind) {
    const int fd = pipe.get();
    const int index = kind == CommandEvent::Kind::Stdout ? 0 : 1;
    CommandEvent batch{kind, {}, {}, {}};
    // Hands over the complete lines; a line still being collected stays.
    auto send_lines = [&] {
        if (batch.line_ends.empty()) return;
        CommandEvent next{kind, {}, {}, {}};
        const std::size_t complete = batch.line_ends.back();
        // After a full batch the next is likely full too: room for all of
        // it, so it is never copied as it grows.
        if (batch.data.size() >= CommandEvents::batch_bytes) next.data.reserve(CommandEvents::batch_bytes);
        next.data.assign(batch.data, complete);
        batch.data.resize(complete);
        s->send(std::exchange(batch, std::move(next)));
    };
    // Waits for the pipe outside the read itself: a reader that the
    // supervisor sees waiting at an empty pipe has taken nothing from it that
    // it has not handed over yet.
    auto wait_for_pipe = [&] {
        send_lines();
        s->reading(index, true);
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {}
        s->reading(index, false);
    };
    // Our end of the pipe is our own: without blocking, a read tells by
    // itself whether the pipe was empty, with no extra call to ask first.
    // A roomier pipe lets a chatty child run ahead of the reader rather than
    // wait for it after every few lines; where the system refuses, the
    // default stays.
    (void)::fcntl(fd, F_SETPIPE_SZ, pipe_bytes);
    const int flags = ::fcntl(fd, F_GETFL);
    const bool nonblocking = flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    // A blocking pipe is asked first whether a read would wait; after the
    // wait, the read goes ahead and may find the end.
    bool waited = false;
    posix::LineReader reader([&](char* buf, std::size_t len) -> ssize_t {
        if (!nonblocking && !std::exchange(waited, false) && pipe_is_empty(fd)) {
            errno = EAGAIN;
            return -1;
        }
        return ::read(fd, buf, len);
    });
    const char* name = kind == CommandEvent::Kind::Stdout ? "standard output" : "standard error";
    for (;;) {
        auto got = reader.append_lines(batch.data, batch.line_ends, CommandEvents::batch_bytes);
        if (!got) {
            send_lines();
            s->send({CommandEvent::Kind::Error,
                     std::string("couldn't read the child's ") + name + ": " + got.error(),
                     {},
                     {}});
            break;
        }
        if (*got == posix::LineReader::Got::End) break;
        if (*got == posix::LineReader::Got::Wait) {
            wait_for_pipe();
            waited = true;
        } else if (batch.data.size() >= CommandEvents::batch_bytes) send_lines();
    }
    send_lines();
    s->pipe_done(index);
}

// After the process has ended: how long an empty pipe must stay silent, and
// the longest wait for its output before the termination is reported anyway.
constexpr std::chrono::milliseconds drain_quiet{50};
constexpr std::chrono::milliseconds drain_limit{5000};

// Waits for the process without reaping it, lets the readers take what it
// left in its pipes, marks it reaped under the lock and only then reaps it.
// The termination is reported when the process has ended, not when every
// process that inherited its pipes has: lines that such helpers write later
// still come, after the termination, and the stream closes when both pipes
// have reached their end.
void supervise(const std::shared_ptr<ChildState>& s) {
    const auto ended = s->proc.wait_ended();
    // A failed wait (the system reaped the child itself) is reported after
    // the output too, as the termination would be.
    s->wait_drained(drain_quiet, drain_limit);
    ExitStatus status;
    int err = 0;
    {
        std::lock_guard lock(s->proc_m);
        s->reaped = true;
        if (!ended) {
            err = ended.error();
        } else if (auto reaped = s->proc.reap()) {
            status = *reaped;
        } else {
            err = reaped.error();
        }
        s->wait_failed = err != 0;
    }
    if (err != 0) {
        s->send({CommandEvent::Kind::Error,
                 "couldn't wait for process " + std::to_string(s->pid) + ": " + errno_text(err),
                 {},
                 {}});
    } else {
        s->send({CommandEvent::Kind::Terminated, {}, status.code, status.signal});
    }
    s->out_reader.join();
    s->err_reader.join();
    s->close_stream();
}

// Undoes a start whose threads could not all be created: kills and reaps the
// child after letting the readers that did start run dry.
void abandon(const std::shared_ptr<ChildState>& s) {
    s->drop_receiver();
    (void)s->proc.kill();
    if (s->out_reader.joinable()) s->out_reader.join();
    if (s->err_reader.joinable()) s->err_reader.join();
    (void)s->proc.reap();
    s->reaped = true;
    s->close_stdin();
}

}  // namespace

CommandEvents::CommandEvents(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
CommandEvents::CommandEvents(CommandEvents&& o) noexcept
    : state_(std::move(o.state_)), pending_(std::exchange(o.pending_, std::nullopt)), pending_next_(o.pending_next_) {}
CommandEvents& CommandEvents::operator=(CommandEvents&& o) noexcept {
    if (this != &o) {
        if (state_) state_->drop_receiver();
        state_ = std::move(o.state_);
        pending_ = std::exchange(o.pending_, std::nullopt);
        pending_next_ = o.pending_next_;
    }
    return *this;
}
CommandEvents::~CommandEvents() {
    if (state_) state_->drop_receiver();
}

std::optional<CommandEvent> CommandEvents::recv() {
    if (!pending_) {
        auto ev = recv_batch();
        if (!ev || ev->line_count() == 1) {
            if (ev) ev->line_ends.clear();
            return ev;
        }
        pending_ = std::move(ev);
        pending_next_ = 0;
    }
    CommandEvent one{pending_->kind, std::string(pending_->line(pending_next_)), {}, {}};
    if (++pending_next_ == pending_->line_count()) pending_.reset();
    return one;
}

std::optional<CommandEvent> CommandEvents::recv_batch() {
    if (pending_) {
        // The lines `recv` has not handed out yet.
        CommandEvent rest = std::move(*pending_);
        pending_.reset();
        const std::size_t from = pending_next_ == 0 ? 0 : rest.line_ends[pending_next_ - 1];
        rest.data.erase(0, from);
        rest.line_ends.erase(rest.line_ends.begin(),
                             rest.line_ends.begin() + static_cast<std::ptrdiff_t>(pending_next_));
        for (auto& end : rest.line_ends) end -= from;
        return rest;
    }
    if (!state_) return std::nullopt;
    return state_->recv();
}

CommandChild::CommandChild(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
CommandChild::CommandChild(CommandChild&&) noexcept = default;
CommandChild& CommandChild::operator=(CommandChild&& o) noexcept {
    if (this != &o) {
        if (state_) state_->close_stdin();
        state_ = std::move(o.state_);
    }
    return *this;
}
CommandChild::~CommandChild() {
    if (state_) state_->close_stdin();
}

int CommandChild::pid() const { return state_ ? state_->pid : -1; }

std::expected<void, std::string> CommandChild::write(std::string_view bytes) {
    if (!state_ || !state_->stdin) return std::unexpected("the child's standard input is closed");

    // A child that closed its standard input must not kill us with SIGPIPE.
    int err = 0;
    while (!bytes.empty()) {
        ssize_t n = os::write_no_signal(state_->stdin.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err != 0) return std::unexpected("couldn't write to the child's standard input: " + errno_text(err));
    return {};
}

std::expected<void, std::string> CommandChild::kill() && {
    auto s = std::move(state_);
    if (!s) return std::unexpected("the child handle was already released");
    std::expected<void, std::string> result;
    {
        std::lock_guard lock(s->proc_m);
        if (s->wait_failed)
            result = std::unexpected("process " + std::to_string(s->pid) +
                                     " can no longer be signalled: waiting for it failed");
        else if (auto killed = s->reaped ? std::expected<void, int>() : s->proc.kill(); !killed)
            result =
                std::unexpected("couldn't kill process " + std::to_string(s->pid) + ": " + errno_text(killed.error()));
    }
    s->close_stdin();
    return result;
}

std::expected<std::pair<CommandEvents, CommandChild>, std::string> Command::spawn() const {
    const std::string path = program.string();
    ProcessSpec spec{program, args, env, Stdio::Pipe, Stdio::Pipe, Stdio::Pipe};
    auto started = Process::start(spec);
    if (!started) return std::unexpected(started.error());

    Fd out = started->take_stdout();
    Fd err = started->take_stderr();
    auto s = std::make_shared<ChildState>(std::move(*started));
    s->pipes[0].fd = out.get();
    s->pipes[1].fd = err.get();
    try {
        // A thread that cannot start drops its pipe with the function it was given.
        s->out_reader = std::thread(
            [s, fd = std::move(out)]() mutable { read_pipe(s, std::move(fd), CommandEvent::Kind::Stdout); });
        s->err_reader = std::thread(
            [s, fd = std::move(err)]() mutable { read_pipe(s, std::move(fd), CommandEvent::Kind::Stderr); });
        std::thread([s] { supervise(s); }).detach();
    } catch (const std::system_error& e) {
        abandon(s);
        return std::unexpected("couldn't start the threads that read \"" + path + "\": " + e.what());
    }
    return std::pair{CommandEvents(s), CommandChild(s)};
}

std::expected<Sidecar, std::string> Sidecar::beside_current_exe() {
    auto exe = os::executable_path();
    if (!exe) return std::unexpected("couldn't find the current executable: " + exe.error());
    return Sidecar(exe->parent_path());
}

std::expected<Command, std::string> Sidecar::command(std::string_view name) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos || has_nul(name))
        return std::unexpected("\"" + std::string(name) + "\" is not the file name of a sidecar");
    Command cmd;
    cmd.program = dir_ / std::filesystem::path(name);
    return cmd;
}

}  // namespace platform
