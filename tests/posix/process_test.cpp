// The process runner with real children: where their streams go, which
// descriptors they get, waits that are bounded or interrupted, and kills.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <csignal>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Fd;
using platform::Process;
using platform::ProcessSpec;
using platform::Stdio;

// The script runs through `sh -c` with no extra environment entries, so the child's exit status is
// that of the script's last command unless it exits or is killed earlier.
ProcessSpec shell(std::string script, Stdio in = Stdio::Inherit, Stdio out = Stdio::Pipe, Stdio err = Stdio::Pipe) {
    return {"/bin/sh", {"-c", std::move(script)}, {}, in, out, err};
}

// Everything `fd` gives until its end, or what came within `bound` when the
// end does not come; `ended` says which.
std::string read_all(const Fd& fd, std::chrono::milliseconds bound = 10s, bool* ended = nullptr) {
    std::string text;
    // The deadline is fixed once, so output arriving in small pieces cannot stretch the total wait
    // past `bound`.
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Rounding up keeps a remainder below one millisecond, say 0.4 ms, as a poll of 1 ms; cut
        // down to 0 it would count as expired too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
        char buf[4096];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error other than EINTR counts as the end too, so `ended` being true means that no
        // more can be read, not that the stream closed cleanly.
        if (n <= 0) {
            if (ended) *ended = true;
            return text;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (ended) *ended = false;
    return text;
}

TEST(Process, EachStreamGoesWhereItIsSent) {
    struct Case {
        Stdio in, out, err;
        std::string want_out, want_err;
    } cases[] = {
        {Stdio::Pipe, Stdio::Pipe, Stdio::Pipe, "in:fed\n", "noise\n"},
        {Stdio::Null, Stdio::Pipe, Stdio::Null, "in:\n", ""},
        {Stdio::Null, Stdio::Null, Stdio::Pipe, "", "noise\n"},
    };
    for (const auto& c : cases) {
        // With a null input `read` meets the end at once and leaves `x` empty, hence "in:" with
        // nothing after it. The failed `read` does not matter to the status, because the final
        // `echo` decides it.
        auto p = Process::start(shell("read x; echo \"in:$x\"; echo noise >&2", c.in, c.out, c.err));
        ASSERT_TRUE(p) << p.error();
        if (c.in == Stdio::Pipe) {
            Fd in = p->take_stdin();
            ASSERT_EQ(::write(in.get(), "fed\n", 4), 4);
        }
        // Taking a stream hands over its descriptor, so a second take comes back empty, as does a
        // first one for an input that was never a pipe.
        EXPECT_FALSE(p->take_stdin());
        const Fd out = p->take_stdout();
        const Fd err = p->take_stderr();
        EXPECT_EQ(out ? read_all(out) : "", c.want_out);
        EXPECT_EQ(err ? read_all(err) : "", c.want_err);
        // A parent's end numbered 0 to 2 would sit in the place of one of this process's own
        // standard streams.
        for (const Fd* end : {&out, &err}) {
            if (*end) { EXPECT_GT(end->get(), 2); }
        }
        auto st = p->reap();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->success());
    }
}

TEST(Process, AChildHoldsNoPipeOfAnotherStartedBeforeIt) {
    // Were the first child's input held open by the second, the first would
    // not see its end while the second runs.
    auto first = Process::start(shell("cat >/dev/null; echo done", Stdio::Pipe, Stdio::Pipe, Stdio::Null));
    ASSERT_TRUE(first) << first.error();
    auto second = Process::start(shell("read x", Stdio::Pipe, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(second) << second.error();
    first->take_stdin().reset();
    EXPECT_EQ(read_all(first->take_stdout()), "done\n");
    // The second child still blocks in `read`, which shows that the first saw its input end while
    // the other was alive.
    EXPECT_EQ(second->wait_ended_for(0ms), false);
    // Its input has to close before the reap below, which would otherwise wait for a child that
    // never ends.
    second->take_stdin().reset();
    ASSERT_TRUE(first->reap());
    ASSERT_TRUE(second->reap());
}

TEST(Process, ExitAndSignalAreTold) {
    struct Case {
        std::string script;
        // Exactly one of the two is set in each case: `code` for a normal exit, `signal` for a
        // death by signal. `$$` is the shell's own pid, so the script kills the very process being
        // waited for.
        std::optional<int> code, signal;
    } cases[] = {{"exit 0", 0, {}}, {"exit 7", 7, {}}, {"kill -9 $$", {}, SIGKILL}, {"kill -15 $$", {}, SIGTERM}};
    for (const auto& c : cases) {
        auto st = platform::run_to_end(shell(c.script, Stdio::Null, Stdio::Null, Stdio::Null));
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(st->code, c.code) << c.script;
        EXPECT_EQ(st->signal, c.signal) << c.script;
    }
}

TEST(Process, OneMovedFromNeitherReapsNorSignalsAnyOtherProcess) {
    // A pid of -1 would reap any child and signal every process we may.
    auto bystander = Process::start(shell("read x", Stdio::Pipe, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(bystander) << bystander.error();
    {
        auto p = Process::start(shell("exit 0", Stdio::Null, Stdio::Null, Stdio::Null));
        ASSERT_TRUE(p) << p.error();
        Process taken(std::move(*p));
        EXPECT_EQ(p->pid(), -1);
        EXPECT_EQ(p->kill(), std::unexpected(ESRCH));
        EXPECT_EQ(p->reap(), std::unexpected(ECHILD));
        EXPECT_EQ(p->wait_ended(), std::unexpected(ECHILD));
        EXPECT_EQ(p->wait_ended_for(0ms), std::unexpected(ECHILD));
        ASSERT_TRUE(taken.reap());
    }
    // An answer of false, not an error, means the bystander is still there and running: the calls
    // on the moved-from object neither killed nor reaped it.
    EXPECT_EQ(bystander->wait_ended_for(0ms), false);
    bystander->take_stdin().reset();
    auto st = bystander->reap();
    ASSERT_TRUE(st);
    // `read` returns 1 at the end of input, and as the last command it gives the shell its exit
    // code.
    EXPECT_EQ(st->code, 1);
}

TEST(Process, WhatCannotStartIsTold) {
    struct Case {
        ProcessSpec spec;
        std::string error;
    } cases[] = {
        {{"/nonexistent/tool", {}, {}}, "couldn't start \"/nonexistent/tool\": No such file or directory"},
        {{"/", {}, {}}, "couldn't start \"/\": Permission denied"},
        {{"", {}, {}}, "no program to start"},
        {{"/bin/sh", {std::string("a\0b", 3)}, {}}, "an argument holds a NUL byte"},
        {{"/bin/sh", {}, {{"A=B", "x"}}}, "invalid environment variable name \"A=B\""},
    };
    for (const auto& c : cases) {
        auto p = Process::start(c.spec);
        ASSERT_FALSE(p) << c.error;
        EXPECT_EQ(p.error(), c.error);
    }
}

TEST(Process, TheEnvironmentIsInheritedWithTheSetVariablesOnTop) {
    ::setenv("CV_PROCESS_INHERITED", "kept", 1);
    ::setenv("CV_PROCESS_REPLACED", "old", 1);
    auto spec = shell("echo \"$CV_PROCESS_INHERITED $CV_PROCESS_REPLACED $CV_PROCESS_NEW\"");
    // One name is given twice on purpose: the later entry wins, and both beat the inherited "old".
    spec.env = {{"CV_PROCESS_REPLACED", "first"}, {"CV_PROCESS_NEW", "new"}, {"CV_PROCESS_REPLACED", "last"}};
    auto p = Process::start(spec);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(read_all(p->take_stdout()), "kept last new\n");
    ASSERT_TRUE(p->reap());
    ::unsetenv("CV_PROCESS_INHERITED");
    ::unsetenv("CV_PROCESS_REPLACED");
}

TEST(Process, ABoundedWaitEndsAtItsBoundAndSeesTheEnd) {
    auto p = Process::start(shell("read x", Stdio::Pipe, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->wait_ended_for(20ms), false);
    EXPECT_EQ(p->wait_ended_for(0ms), false);
    p->take_stdin().reset();
    EXPECT_EQ(p->wait_ended_for(10s), true);
    // Still not reaped: it can be waited for again, and then reaped.
    EXPECT_TRUE(p->wait_ended());
    auto st = p->reap();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
}

// An empty handler is enough to interrupt a blocking call, whereas the default action of SIGUSR1
// would end the test binary.
void on_signal(int) {}

TEST(Process, SignalsWhileWaitingDoNotEndTheWait) {
    struct sigaction act {};
    act.sa_handler = on_signal;  // no SA_RESTART: waits are interrupted
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &act, &old), 0);
    auto p = Process::start(shell("read x", Stdio::Pipe, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(p) << p.error();
    Fd in = p->take_stdin();

    std::atomic<bool> done{false};
    // Taken here because inside the lambda it would name the pestering thread instead of the one
    // that waits.
    const pthread_t waiter = ::pthread_self();
    std::thread pester([&] {
        for (int i = 0; !done; ++i) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(2ms);
            // At 2 ms a round, the input closes after at least 50 ms of signals, and they go on
            // until `done` is set, so the reap meets them as well.
            if (i == 25) in.reset();  // the child ends after some signals
        }
    });
    const auto bounded = p->wait_ended_for(10s);
    const auto st = p->reap();
    done = true;
    // Joining comes before the old handler is restored, so no late SIGUSR1 meets the default
    // action, and before the assertions, since returning from the test with a joinable thread
    // would terminate the program.
    pester.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(bounded, true);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 1);
}

TEST(Process, KillReachesTheChildAlone) {
    // The child leaves a helper holding its output: the child is killed, the
    // helper (and so the output) lives on.
    auto p = Process::start(shell("sleep 600 & echo $!; wait", Stdio::Null, Stdio::Pipe, Stdio::Null));
    ASSERT_TRUE(p) << p.error();
    const Fd out = p->take_stdout();
    std::string helper;
    // The newline marks the helper's pid as complete; a shorter prefix could name some other
    // process.
    while (!helper.ends_with('\n')) {
        char c;
        ASSERT_EQ(::read(out.get(), &c, 1), 1);
        helper += c;
    }
    ASSERT_TRUE(p->kill());
    auto st = p->reap();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    // No end within 100 ms means that somebody still holds the write end, and with the shell
    // reaped that is the helper.
    bool ended = false;
    (void)read_all(out, 100ms, &ended);
    EXPECT_FALSE(ended) << "the helper was killed";
    ::kill(std::stoi(helper), SIGKILL);
}

TEST(Process, OutputOfKeepsTheLimitAndDoesNotWaitForHelpers) {
    cv_testing::TempDir dir;
    // The pid goes through a file because the output is filled with x's and cut at the limit.
    const auto pid_file = dir.path() / "helper.pid";
    auto spec =
        shell("head -c 300000 /dev/zero | tr '\\0' x; (exec sleep 600) & echo $! > '" + pid_file.string() + "'");
    EXPECT_EQ(platform::output_of(spec, 1000), std::string(1000, 'x'));
    std::ifstream in(pid_file);
    pid_t helper = 0;
    ASSERT_TRUE(in >> helper);
    // The signal can be delivered only if the helper still exists, so `output_of` returned without
    // waiting out its 600 seconds.
    EXPECT_EQ(::kill(helper, SIGKILL), 0) << "the helper was still running";
    // A program that cannot be started gives empty output, not an error.
    EXPECT_EQ(platform::output_of({"/nonexistent/tool", {}, {}}, 1000), "");
}

}  // namespace
