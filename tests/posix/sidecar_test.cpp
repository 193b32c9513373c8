/*
 * Runs real child processes through platform::Command and checks what the event stream and the
 * child handle report about them. child_with turns steps into arguments, start spawns the command
 * and yields the stream with the handle, and next, next_batch or drain take the events that
 * data_of, lines_of and termination then pick apart. A "wait" step holds the child until the test
 * writes a line or closes its input, so tests order output against reads without relying on
 * sleeps. drain returns only when the stream closes, so a child that still waits must first be
 * written to, released or killed.
 */
#include "platform/sidecar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "file_wait.hpp"

using platform::Command;
using platform::CommandChild;
using platform::CommandEvent;
using platform::CommandEvents;
using platform::Sidecar;
using Kind = CommandEvent::Kind;
namespace fs = std::filesystem;
using cv_testing::wait_for_file;

namespace {

// Each step becomes one argument, in order. Escapes are doubled in the tests: "out:a\\n" passes a
// backslash and an n, and the child turns them into a line feed.
Command child_with(std::vector<std::string> steps) {
    Command c{CV_SIDECAR_CHILD, {}, {}};
    for (auto& s : steps) c.arg(std::move(s));
    return c;
}

// Throws instead of asserting, because the ASSERT macros need a function that returns void. The
// test then fails at once and never works on a stream that does not exist.
std::pair<CommandEvents, CommandChild> start(const Command& c) {
    auto started = c.spawn();
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
}

// Blocks in recv until the stream has closed, so the result holds everything, including what came
// after the termination event.
std::vector<CommandEvent> drain(CommandEvents& events) {
    std::vector<CommandEvent> all;
    while (auto ev = events.recv()) all.push_back(std::move(*ev));
    return all;
}

// Keeps the order within one kind but drops how the kinds were interleaved. Standard output and
// standard error are separate pipes, so tests compare each on its own.
std::vector<std::string> data_of(const std::vector<CommandEvent>& events, Kind kind) {
    std::vector<std::string> out;
    for (const auto& ev : events)
        if (ev.kind == kind) out.push_back(ev.data);
    return out;
}

// The stream must end in exactly one termination event, after every other.
const CommandEvent& termination(const std::vector<CommandEvent>& events) {
    // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        EXPECT_NE(events[i].kind, Kind::Terminated) << "termination at " << i << " of " << events.size();
    if (events.empty() || events.back().kind != Kind::Terminated) throw std::runtime_error("no termination event");
    // The reference points into the caller's vector. A temporary vector will do only when the
    // result is used within the same full expression.
    return events.back();
}

CommandEvent next(CommandEvents& events) {
    auto ev = events.recv();
    if (!ev) throw std::runtime_error("stream closed early");
    return std::move(*ev);
}

// Gives each test its own temporary directory, removed with its contents afterwards.
class SidecarTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // string and dir is taken from it after the call.
        std::string tmpl = (fs::temp_directory_path() / "sidecar-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(SidecarTest, DeliversEachLineWithItsTerminatorAndTheLastOneWithout) {
    // One write holds two terminated lines and an unterminated rest, which can only be delivered
    // once the pipe ends. The lone "\n" on standard error must give an event of its own, not
    // vanish as an empty line.
    auto [events, child] = start(child_with({"out:one\\ntwo\\r\\nthree", "err:warn\\n", "err:\\n"}));
    auto all = drain(events);
    EXPECT_EQ(data_of(all, Kind::Stdout), (std::vector<std::string>{"one\n", "two\r\n", "three"}));
    EXPECT_EQ(data_of(all, Kind::Stderr), (std::vector<std::string>{"warn\n", "\n"}));
    EXPECT_EQ(termination(all).code, 0);
    EXPECT_TRUE(data_of(all, Kind::Error).empty());
}

TEST_F(SidecarTest, CarriageReturnEndsALineOnlyWhenNoLineFeedIsBuffered) {
    // The first write brings the line feed along with the CR, so that CR stays inside the line.
    // The "wait" keeps "d\n" back: without it, "c\r" and "d\n" could be read together and come out
    // as the single line "c\rd\n".
    auto [events, child] = start(child_with({"out:a\\rb\\n", "out:c\\r", "wait", "out:d\\n"}));
    EXPECT_EQ(next(events).data, "a\rb\n");
    // "c\r" is all there is until the child gets its line: it ends at the CR.
    EXPECT_EQ(next(events).data, "c\r");
    ASSERT_TRUE(child.write("go\n"));
    EXPECT_EQ(next(events).data, "d\n");
    EXPECT_EQ(next(events).kind, Kind::Terminated);
    EXPECT_EQ(events.recv(), std::nullopt);
}

TEST_F(SidecarTest, CollectsA10MegabyteLineIntoOneEvent) {
    const std::size_t size = 10 * 1024 * 1024;
    // The child writes 65536 bytes at a time, so the 10485760 bytes take 160 pieces before the
    // line feed. The reader has to join them all into one event.
    auto [events, child] = start(child_with({"bigline:" + std::to_string(size), "out:tail"}));
    auto all = drain(events);
    auto out = data_of(all, Kind::Stdout);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].size(), size + 1);
    // The first byte that is not 'x' sits at index size, which is the line feed, so every byte
    // before it arrived intact.
    EXPECT_EQ(out[0].find_first_not_of('x'), size);
    EXPECT_EQ(out[0].back(), '\n');
    EXPECT_EQ(out[1], "tail");
    EXPECT_EQ(termination(all).code, 0);
}

TEST_F(SidecarTest, FloodOnBothPipesWithASlowConsumerLosesAndReordersNothing) {
    const int n = 20000;
    // The child writes to both pipes in turn and blocks when either is full. A reader that served
    // one pipe while neglecting the other would hang this test.
    auto [events, child] = start(child_with({"flood:" + std::to_string(n)}));
    std::vector<CommandEvent> all;
    while (auto ev = events.recv()) {
        all.push_back(std::move(*ev));
        // The stream carries 40000 lines and a termination, so this pauses 200 times and lets the
        // consumer fall behind the child.
        if (all.size() % 200 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto out = data_of(all, Kind::Stdout);
    auto err = data_of(all, Kind::Stderr);
    ASSERT_EQ(out.size(), std::size_t(n));
    ASSERT_EQ(err.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], "out " + std::to_string(i) + "\n");
        ASSERT_EQ(err[i], "err " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(termination(all).code, 0);
}

// The lines of a batch event, each with its terminator.
std::vector<std::string> lines_of(const CommandEvent& ev) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ev.line_count(); ++i) out.emplace_back(ev.line(i));
    return out;
}

// The batch counterpart of next: a stream that closes early throws, so the caller never reads an
// absent event.
CommandEvent next_batch(CommandEvents& events) {
    auto ev = events.recv_batch();
    if (!ev) throw std::runtime_error("stream closed early");
    return std::move(*ev);
}

TEST_F(SidecarTest, BatchHoldsTheLinesReadTogetherWithTheirOwnEnds) {
    // One write each, so each arrives whole; the child waits after each.
    auto [events, child] = start(child_with({"out:a\\rb\\nc\\n\\nd\\r", "wait", "out:e\\nf", "wait", "out:g\\nh\\n"}));
    // The "\r" after "a" has a line feed behind it in the buffer and does not split the line,
    // while the one after "d" is the last byte there is and does.
    EXPECT_EQ(lines_of(next_batch(events)), (std::vector<std::string>{"a\rb\n", "c\n", "\n", "d\r"}));
    ASSERT_TRUE(child.write("go\n"));
    // The complete line is handed over while the child is quiet; the one it
    // has begun stays until its end comes.
    EXPECT_EQ(lines_of(next_batch(events)), (std::vector<std::string>{"e\n"}));
    ASSERT_TRUE(child.write("go\n"));
    // The "f" left over from the second write is joined with the "g\n" of the third, so no part of
    // a line is lost between two batches.
    EXPECT_EQ(lines_of(next_batch(events)), (std::vector<std::string>{"fg\n", "h\n"}));
    EXPECT_EQ(next_batch(events).kind, Kind::Terminated);
    EXPECT_EQ(events.recv_batch(), std::nullopt);
}

TEST_F(SidecarTest, LineAndBatchReceivingMixWithoutLosingALine) {
    auto [events, child] = start(child_with({"out:1\\n2\\n3\\n4\\n", "wait", "out:5\\n"}));
    EXPECT_EQ(next(events).data, "1\n");
    EXPECT_EQ(next(events).data, "2\n");
    auto rest = next_batch(events);
    EXPECT_EQ(rest.kind, Kind::Stdout);
    EXPECT_EQ(lines_of(rest), (std::vector<std::string>{"3\n", "4\n"}));
    // A batch keeps its lines joined in data, terminators included; line_count and line only
    // divide that text.
    EXPECT_EQ(rest.data, "3\n4\n");
    ASSERT_TRUE(child.write("go\n"));
    auto last = next(events);
    EXPECT_EQ(last.data, "5\n");
    EXPECT_EQ(last.line_count(), 1u);
    EXPECT_EQ(next(events).kind, Kind::Terminated);
}

TEST_F(SidecarTest, BatchesOfAFloodStayBoundedAndInOrder) {
    const int n = 50000;
    // The 100000-byte line and the unterminated "tail" follow the flood on standard output, so
    // they must land behind the numbered lines.
    auto [events, child] = start(child_with({"flood:" + std::to_string(n), "bigline:100000", "out:tail"}));
    std::vector<std::string> out, err;
    while (auto ev = events.recv_batch()) {
        // The termination event carries no output, and lines.back() below needs at least one line.
        if (ev->kind != Kind::Stdout && ev->kind != Kind::Stderr) continue;
        auto lines = lines_of(*ev);
        // Only whole lines: a batch is over its size only by its last line.
        EXPECT_LT(ev->data.size() - lines.back().size(), CommandEvents::batch_bytes);
        auto& into = ev->kind == Kind::Stdout ? out : err;
        into.insert(into.end(), lines.begin(), lines.end());
    }
    // The two extra entries are the long line and "tail"; standard error gets the flood alone.
    ASSERT_EQ(out.size(), std::size_t(n + 2));
    ASSERT_EQ(err.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(out[i], "out " + std::to_string(i) + "\n");
        ASSERT_EQ(err[i], "err " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(out[n], std::string(100000, 'x') + "\n");
    EXPECT_EQ(out[n + 1], "tail");
}

TEST_F(SidecarTest, ChildThatClosesItsPipesAndLivesOnTerminatesLater) {
    // After "close" the child lives on in "wait", so the end of both pipes comes clearly before
    // its exit with status 3.
    auto [events, child] = start(child_with({"out:bye\\n", "close", "wait", "exit:3"}));
    EXPECT_EQ(next(events).data, "bye\n");
    // Both pipes are at their end now; the termination must wait for the exit.
    ASSERT_TRUE(child.write("go\n"));
    auto ev = next(events);
    EXPECT_EQ(ev.kind, Kind::Terminated);
    EXPECT_EQ(ev.code, 3);
    EXPECT_EQ(ev.signal, std::nullopt);
    EXPECT_EQ(events.recv(), std::nullopt);
}

TEST_F(SidecarTest, HelperHoldingThePipesDoesNotHoldBackTheTermination) {
    // The child leaves one helper asleep on its pipes and one that writes a
    // line when told to, after the child has gone.
    Command c{"/bin/sh", {"-c", "exec 3<&0; sleep 120 & echo \"$!\"; (read x <&3; echo late) & echo last; exit 3"}, {}};
    // The shell copies its input to descriptor 3 because a background job in a non-interactive
    // shell otherwise reads from /dev/null. The first line printed is the pid of the sleeping
    // helper, the second is "last", and then the shell exits with 3 while both helpers still hold
    // the pipes.
    auto [events, child] = start(c);
    auto first = next(events);
    ASSERT_EQ(first.kind, Kind::Stdout);
    // stoi stops at the line feed, so the terminator in the event does no harm.
    const pid_t helper = std::stoi(first.data);
    // Receiving runs on its own thread so that the test can put a limit on the wait. It stops at
    // the termination event, and after get() the stream is used from the test's thread again.
    auto answer = std::async(std::launch::async, [&events] {
        std::vector<CommandEvent> seen;
        while (auto ev = events.recv()) {
            seen.push_back(*ev);
            if (ev->kind == Kind::Terminated) break;
        }
        return seen;
    });
    // The limit is below the helper's 120 seconds, so a termination held back until the pipes
    // close cannot pass as a timely one. On a timeout both helpers are made to end; the stream can
    // then close and get() below returns.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "no termination while a helper holds the pipes";
        ::kill(helper, SIGKILL);
        (void)child.write("go\n");
    }
    auto seen = answer.get();
    // "last" was written before the exit and must come ahead of the termination, although the pipe
    // has not reached its end.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].data, "last\n");
    EXPECT_EQ(seen[1].kind, Kind::Terminated);
    EXPECT_EQ(seen[1].code, 3);

    // A line a helper writes after the termination still comes, and the
    // stream closes once the last holder of the pipes has gone.
    ASSERT_TRUE(child.write("go\n"));
    auto late = next(events);
    EXPECT_EQ(late.kind, Kind::Stdout);
    EXPECT_EQ(late.data, "late\n");
    ::kill(helper, SIGKILL);
    EXPECT_EQ(events.recv(), std::nullopt);
}

// In each case listed below just one of code and signal is set. The step doubles as the child's
// argument and as the source of the test's name.
struct Ending {
    const char* step;
    std::optional<int> code;
    std::optional<int> signal;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Ending. Without it a failure would print the parameter as raw bytes.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.step; }

class SidecarEnding : public SidecarTest, public testing::WithParamInterface<Ending> {};

TEST_P(SidecarEnding, ReportsExitCodeOrSignal) {
    // The line written before the ending must arrive even when the child dies from a signal right
    // after it.
    auto [events, child] = start(child_with({"out:x\\n", GetParam().step}));
    auto all = drain(events);
    EXPECT_EQ(data_of(all, Kind::Stdout), std::vector<std::string>{"x\n"});
    const auto& t = termination(all);
    EXPECT_EQ(t.code, GetParam().code);
    EXPECT_EQ(t.signal, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Endings, SidecarEnding,
                         testing::Values(Ending{"exit:0", 0, {}}, Ending{"exit:1", 1, {}}, Ending{"exit:42", 42, {}},
                                         Ending{"exit:255", 255, {}}, Ending{"raise:9", {}, SIGKILL},
                                         Ending{"raise:15", {}, SIGTERM}),
                         [](const testing::TestParamInfo<Ending>& i) {
                             // Test names may hold only letters, digits and underscores, so
                             // "exit:42" becomes "exit_42". Each step used here must contain a
                             // colon, or find would give an index outside the string.
                             std::string name = i.param.step;
                             name[name.find(':')] = '_';
                             return name;
                         });

TEST_F(SidecarTest, PassesArgumentsAsGivenWithTheProgramPathFirst) {
    // The "args" step prints everything and exits, so the arguments after it are never run as
    // steps. The program, "args" and five more make argc 7. The empty one must keep its place, and
    // "$HOME" and ";echo no" must come through untouched by a shell.
    auto [events, child] = start(child_with({"args", "a b", "", "ü", "$HOME", "--x=1;echo no"}));
    auto all = drain(events);
    EXPECT_EQ(data_of(all, Kind::Stdout),
              (std::vector<std::string>{"argc=7\n", "[" + std::string(CV_SIDECAR_CHILD) + "]\n", "[args]\n", "[a b]\n",
                                        "[]\n", "[ü]\n", "[$HOME]\n", "[--x=1;echo no]\n"}));
}

TEST_F(SidecarTest, InheritsTheEnvironmentWithTheSetVariablesOnTop) {
    ::setenv("CV_SIDECAR_INHERITED", "kept", 1);
    ::setenv("CV_SIDECAR_REPLACED", "old", 1);
    ::unsetenv("CV_SIDECAR_ABSENT");
    // The child prints each environment entry that matches a name, so a variable passed twice
    // would show up as an extra line instead of hiding behind the first.
    auto cmd = child_with({"env:CV_SIDECAR_INHERITED", "env:CV_SIDECAR_REPLACED", "env:CV_SIDECAR_NEW",
                           "env:CV_SIDECAR_TWICE", "env:CV_SIDECAR_EMPTY", "env:CV_SIDECAR_ABSENT"});
    cmd.set_env("CV_SIDECAR_REPLACED", "new")
        .set_env("CV_SIDECAR_NEW", "a=b c")
        .set_env("CV_SIDECAR_TWICE", "1")
        .set_env("CV_SIDECAR_TWICE", "2")
        .set_env("CV_SIDECAR_EMPTY", "");
    // The two inherited variables are unset only after the spawn, since the child gets its
    // environment from this process.
    auto [events, child] = start(cmd);
    auto all = drain(events);
    ::unsetenv("CV_SIDECAR_INHERITED");
    ::unsetenv("CV_SIDECAR_REPLACED");
    EXPECT_EQ(
        data_of(all, Kind::Stdout),
        (std::vector<std::string>{"CV_SIDECAR_INHERITED=kept\n", "CV_SIDECAR_REPLACED=new\n", "CV_SIDECAR_NEW=a=b c\n",
                                  "CV_SIDECAR_TWICE=2\n", "CV_SIDECAR_EMPTY=\n", "CV_SIDECAR_ABSENT unset\n"}));
}

TEST_F(SidecarTest, RejectsVariablesAndArgumentsThatCannotBePassed) {
    // An entry is passed as NAME=value ended by a zero byte. A name "A=B" with value "x" would
    // read as A set to "B=x", and text after a zero byte would be cut off. The explicit lengths
    // keep the zero byte in the test strings.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"A", std::string("x\0y", 3)}}) {
        auto cmd = child_with({});
        cmd.set_env(k, v);
        EXPECT_FALSE(cmd.spawn().has_value()) << k;
    }
    EXPECT_FALSE(child_with({std::string("a\0b", 3)}).spawn().has_value());
    // A default Command names no program, which must also be reported by spawn.
    EXPECT_FALSE(Command{}.spawn().has_value());
}

TEST_F(SidecarTest, WritesStandardInputAndReadsItBack) {
    auto [events, child] = start(child_with({"echo"}));
    ASSERT_TRUE(child.write("hello\n"));
    EXPECT_EQ(next(events).data, "hello\n");

    // Far more than a pipe holds, written while the output is read, so the
    // write must cope with partial writes.
    std::string big;
    // This comes to 1088890 bytes.
    for (int i = 0; i < 100000; ++i) big += "line " + std::to_string(i) + "\n";
    // Writing needs its own thread: echo stops reading once its output pipe is full, so a single
    // thread would block in write while nobody drains. Moving the handle in ties the end of
    // standard input to the end of the thread.
    std::thread writer([&, c = std::move(child)]() mutable {
        EXPECT_TRUE(c.write(big));
        // c goes out of scope here: standard input closes and echo ends.
    });
    auto all = drain(events);
    writer.join();
    std::string back;
    // Each event keeps its terminator, so plain joining must give back the exact bytes.
    for (const auto& line : data_of(all, Kind::Stdout)) back += line;
    EXPECT_EQ(back, big);
    EXPECT_EQ(termination(all).code, 0);
}

TEST_F(SidecarTest, ReleasingTheHandleClosesStandardInput) {
    // The "wait" step ends on end of input as well as on a line feed. Output and status 7 show
    // that the child ran on by itself and was not killed by the release.
    auto [events, child] = start(child_with({"wait", "out:got eof\\n", "exit:7"}));
    { CommandChild released = std::move(child); }
    auto all = drain(events);
    EXPECT_EQ(data_of(all, Kind::Stdout), std::vector<std::string>{"got eof\n"});
    EXPECT_EQ(termination(all).code, 7);
}

TEST_F(SidecarTest, WritingToAChildThatStoppedReadingFailsWithoutSigpipe) {
    auto [events, child] = start(child_with({"exit:0"}));
    // Draining first makes sure the child is gone, so nobody holds the reading end of its input
    // and the write meets EPIPE.
    drain(events);
    auto r = child.write("anyone there?\n");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(std::strerror(EPIPE)), std::string::npos) << r.error();
    // An unblocked SIGPIPE would have ended this process by default. One that was blocked during
    // the write and left there would still be pending, which is what this looks for.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(SidecarTest, MissingOrUnexecutableProgramIsASpawnError) {
    auto not_exec = dir / "not-executable";
    std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n";
    // Owner read and write only: without any execute bit the system refuses to run the file, even
    // for root.
    fs::permissions(not_exec, fs::perms::owner_read | fs::perms::owner_write);
    struct {
        fs::path program;
        int err;
    } cases[] = {{dir / "missing", ENOENT}, {not_exec, EACCES}, {dir, EACCES}};
    for (const auto& c : cases) {
        // The failure must come from spawn itself, with the system's reason and the path, not
        // later as the exit status of a child that never ran the program.
        auto r = Command{c.program, {}, {}}.spawn();
        ASSERT_FALSE(r.has_value()) << c.program;
        EXPECT_NE(r.error().find(std::strerror(c.err)), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.program.string()), std::string::npos) << r.error();
    }
}

TEST_F(SidecarTest, KillEndsTheChildWithSigkill) {
    // The "wait" keeps the child from reaching exit:0, so SIGKILL is the only way it can end here.
    auto [events, child] = start(child_with({"out:ready\\n", "wait", "exit:0"}));
    EXPECT_EQ(next(events).data, "ready\n");
    ASSERT_TRUE(std::move(child).kill());
    auto all = drain(events);
    const auto& t = termination(all);
    EXPECT_EQ(t.code, std::nullopt);
    EXPECT_EQ(t.signal, SIGKILL);
    // kill takes the handle as an rvalue and uses it up: afterwards it has no pid, and writing
    // fails instead of reaching a descriptor.
    EXPECT_EQ(child.pid(), -1);
    EXPECT_FALSE(child.write("x").has_value());
}

TEST_F(SidecarTest, KillAfterTheChildWasReapedSucceedsWithoutSignalling) {
    auto [events, child] = start(child_with({"exit:5"}));
    // The temporary vector lives until the end of this full expression, long enough for the code
    // to be compared.
    EXPECT_EQ(termination(drain(events)).code, 5);
    // The pid may belong to another process by now: the handle knows the
    // child was reaped and sends nothing.
    EXPECT_TRUE(std::move(child).kill());
}

TEST_F(SidecarTest, TheChildWaitsWhileNobodyTakesEvents) {
    auto report = dir / "count";
    // "fill" makes its output blocking again before it ends, so the child then sits in writing
    // "after" until the drain below makes room.
    auto [events, child] = start(child_with({"fill:" + report.string(), "out:after\\n"}));
    // Nothing is taken until the child found its output blocked.
    ASSERT_TRUE(wait_for_file(report));
    long count = 0, capacity = 0;
    // The child writes the report under another name and renames it, so once the file exists both
    // numbers are complete.
    std::ifstream(report) >> count >> capacity;
    ASSERT_GT(capacity, 0);
    // What the child got out before blocking fits in the pipe, the batch
    // being handed over and the one waiting batch: the reader holds nothing
    // besides. Unhindered it would have written 20000 lines.
    const long batch_lines = static_cast<long>(CommandEvents::batch_bytes / 1024);
    EXPECT_GT(count, 0);
    // Every line is 1024 bytes, so a pipe of 65536 bytes accounts for 64 of them. The two batches
    // come on top, and 2 lines are allowed for rounding.
    EXPECT_LE(count, capacity / 1024 + 2 * batch_lines + 2);
    auto all = drain(events);
    auto out = data_of(all, Kind::Stdout);
    ASSERT_EQ(out.size(), std::size_t(count + 1));
    // A line is its number padded with dots, as in "17....", so the text before the first dot is
    // the number. This shows that nothing was lost or reordered while the child was blocked.
    for (long i = 0; i < count; ++i) ASSERT_EQ(out[i].substr(0, out[i].find('.')), std::to_string(i));
    EXPECT_EQ(out.back(), "after\n");
    EXPECT_EQ(termination(all).code, 0);
}

TEST_F(SidecarTest, DroppedReceiverNeverStallsTheChild) {
    auto done = dir / "done";
    // "touch" is reached only after all 200000 lines have been written, so the file proves that
    // the pipes were still being emptied. The final "wait" keeps the child alive meanwhile.
    auto [events, child] = start(child_with({"flood:100000", "touch:" + done.string(), "wait"}));
    ASSERT_TRUE(events.recv().has_value());
    { CommandEvents dropped = std::move(events); }
    EXPECT_TRUE(wait_for_file(done));
    // The moved-from stream must answer as closed and not block.
    EXPECT_EQ(events.recv(), std::nullopt);
}

TEST_F(SidecarTest, FailedWaitGivesAnErrorAndNoTermination) {
    // With SIGCHLD ignored the system reaps children itself, so waiting fails.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    // Spawned without start, whose exception would skip restoring the signal handling below.
    auto started = child_with({"out:x\\n", "exit:0"}).spawn();
    std::vector<CommandEvent> all;
    if (started) all = drain(started->first);
    // The handling of SIGCHLD belongs to the whole process, so it is put back before any assertion
    // can leave the test. Otherwise waiting would fail in later tests too.
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(started.has_value()) << started.error();

    // The failed wait and the output are seen by different threads, so only
    // what arrives is fixed, not which comes first.
    EXPECT_EQ(data_of(all, Kind::Stdout), std::vector<std::string>{"x\n"});
    auto errors = data_of(all, Kind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::strerror(ECHILD)), std::string::npos) << errors[0];
    // One line and one error make up the whole stream; a termination would be a third event.
    EXPECT_EQ(all.size(), 2u);
    // Without a reaped status the handle cannot claim that the child is gone, so kill reports an
    // error here, unlike after a normal exit.
    EXPECT_FALSE(std::move(started->second).kill().has_value());
}

TEST(Sidecar, FindsExecutablesBesideTheRunningOne) {
    auto sidecar = Sidecar::beside_current_exe();
    ASSERT_TRUE(sidecar.has_value()) << sidecar.error();
    // Both sides are made canonical because the same directory may be spelled differently through
    // symbolic links. The test program and sidecar_child must be built into one directory.
    EXPECT_EQ(fs::canonical(sidecar->dir()), fs::canonical(fs::path(CV_SIDECAR_CHILD).parent_path()));
    auto cmd = sidecar->command("sidecar_child");
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->program, sidecar->dir() / "sidecar_child");
    cmd->arg("out:beside\\n");
    auto [events, child] = start(*cmd);
    EXPECT_EQ(data_of(drain(events), Kind::Stdout), std::vector<std::string>{"beside\n"});
}

TEST(Sidecar, RejectsNamesThatAreNotPlainFileNames) {
    // Nothing here creates /opt/app. Names that are empty, that are dots or that hold a slash must
    // be refused, so that a command cannot point outside the directory.
    Sidecar sidecar("/opt/app");
    for (const char* name : {"", ".", "..", "../murk", "bin/murk", "/usr/bin/murk"})
        EXPECT_FALSE(sidecar.command(name).has_value()) << name;
    EXPECT_EQ(sidecar.command("murk")->program, fs::path("/opt/app/murk"));
}

}  // namespace
