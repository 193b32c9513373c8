// The slow-start watchdog and Engine::stop, on a clock of the test.
#include <gtest/gtest.h>

#include <thread>

#include "engine_state.hpp"
#include "engine_supervisor.hpp"
#include "support/shell_fixture.hpp"
#include "test_clock.hpp"

namespace main_ {

using namespace std::chrono_literals;

namespace {

// Builds the application first, since the window is made through it. The label has to be `main`,
// as the tests look the window up under that name.
platform::Window make_main(ShellFixture& f) {
    f.build();
    platform::WindowDescription d;
    d.label = "main";
    return *f.app().build_window(d);
}

// Plays the output task's part: marks the engine exited when it terminates.
std::thread watch_termination(platform::CommandEvents events, std::shared_ptr<ExitedFlag> exited) {
    // The thread owns the events and reads until the stream ends, so `join` returns only after the
    // process is gone. `mutable` is needed because reading changes the captured stream.
    return std::thread([events = std::move(events), exited]() mutable {
        while (auto e = events.recv())
            if (e->kind == platform::CommandEvent::Kind::Terminated) exited->set();
    });
}

// The first entry is the program and the rest are its arguments, so the list must not be empty.
std::pair<platform::CommandEvents, platform::CommandChild> spawn(std::vector<std::string> argv) {
    platform::Command c{argv.front(), {argv.begin() + 1, argv.end()}, {}};
    auto s = c.spawn();
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
}

}  // namespace

TEST(Watchdog, QuietWhenTheWindowOpened) {
    ShellFixture f;
    auto w = make_main(f);
    auto opened = std::make_shared<std::atomic<bool>>(true);
    TestClock clock;
    engine_watchdog(w, opened, clock);
    // The full 90 seconds are waited even though the window is open already: the flag is looked at
    // after the wait, not before. This clock records the wait and returns at once.
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{90s});
    EXPECT_EQ(f.stderr_text(), "");
    EXPECT_TRUE(f.window("main")->scripts().empty());
}

TEST(Watchdog, TellsThePageOnlyOnceNinetySecondsHavePassed) {
    ShellFixture f;
    auto w = make_main(f);
    auto opened = std::make_shared<std::atomic<bool>>(false);
    TestClock clock(TestClock::Mode::Manual);
    std::thread watchdog([&] { engine_watchdog(w, opened, clock); });
    // The clock may move only once the watchdog is waiting on it. Moved earlier, the step would be
    // over before the wait began, and the two steps would no longer add up to its 90 seconds.
    ASSERT_TRUE(clock.await_waits(1));
    clock.advance(90s - 1ms);  // wakes the watchdog, which must sleep on
    EXPECT_EQ(f.stderr_text(), "");
    clock.advance(1ms);
    watchdog.join();
    EXPECT_EQ(f.stderr_text(), "[shell] engine window not open after 90s\n");
    // The script tests for the function before calling it, so a page that does not define
    // `engineSlow` raises no error.
    EXPECT_EQ(f.window("main")->scripts(), std::vector<std::string>{"window.engineSlow && window.engineSlow()"});
}

TEST(Watchdog, ClosedWindowIsIgnored) {
    ShellFixture f;
    auto w = make_main(f);
    f.window("main")->close();
    TestClock clock;
    engine_watchdog(w, std::make_shared<std::atomic<bool>>(false), clock);
    // The line is still logged; only the message to the page has nowhere to go, and that must not
    // end the program.
    EXPECT_EQ(f.stderr_text(), "[shell] engine window not open after 90s\n");
}

TEST(EngineStop, EngineThatEndedOnItsOwnIsNotKilled) {
    Engine engine;
    // `cat` ends once its standard input closes, so the release is visible.
    auto [events, child] = spawn({"/bin/cat"});
    engine.child.emplace(std::move(child));
    // Set by hand while `cat` is in truth still running. `stop` trusts the flag, lets go of the
    // handle without a kill, and so closes the standard input that `cat` is reading.
    engine.exited->set();
    EXPECT_TRUE(engine.stop(real_clock()));
    EXPECT_FALSE(engine.child);
    std::optional<platform::CommandEvent> last;
    while (auto e = events.recv()) last = e;
    ASSERT_TRUE(last);
    // A killed process would end by a signal; a code of 0 shows that `cat` reached the end of its
    // input.
    EXPECT_EQ(last->code, 0) << "released, not killed";
}

TEST(EngineStop, KillsAndWaitsForTheTermination) {
    Engine engine;
    auto [events, child] = spawn({"/bin/sleep", "30"});
    engine.child.emplace(std::move(child));
    // Has to be running before `stop` is called, because `stop` waits for `exited` and nothing
    // else in this test sets it.
    auto watcher = watch_termination(std::move(events), engine.exited);
    EXPECT_TRUE(engine.stop(real_clock()));
    EXPECT_TRUE(engine.exited->get());
    watcher.join();
}

TEST(EngineStop, TimesOutWhenTheTerminationIsNeverSeen) {
    Engine engine;
    TestClock clock;
    // There is no child, hence `None` in the message, yet `stop` still waits its 10 seconds for
    // `exited`. The test clock makes that wait instant.
    auto r = engine.stop(clock);
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{10s});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Engine did not exit within 10 seconds (stop error: None). Quit and reopen Clipvane before retrying.");
}

TEST(EngineStop, KillErrorIsReportedInsideTheTimeOut) {
    Engine engine;
    TestClock clock;
    // A child whose handle can no longer be killed: it was released already.
    auto [events, child] = spawn({"/bin/sleep", "30"});
    auto other = std::move(child);  // `child` is now an empty, moved-from handle
    engine.child.emplace(std::move(child));
    auto r = engine.stop(clock);
    ASSERT_FALSE(r);
    // A failed kill does not end `stop` early. The error is kept through the wait and appears as
    // `Some(` in the time-out message.
    EXPECT_TRUE(r.error().starts_with("Engine did not exit within 10 seconds (stop error: Some(")) << r.error();
    (void)std::move(other).kill();
}

TEST(EngineStop, ConcurrentStopsKillOnceAndAllSucceed) {
    Engine engine;
    auto [events, child] = spawn({"/bin/sleep", "30"});
    engine.child.emplace(std::move(child));
    auto watcher = watch_termination(std::move(events), engine.exited);
    std::vector<std::thread> callers;
    // Counted from several threads, so it is atomic.
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            // There is one handle for four callers, so at most one of them can kill. The others
            // succeed because they too wait for `exited`, which the watcher sets when the process
            // ends.
            if (engine.stop(real_clock())) ++ok;
        });
    // The callers use `engine` and `ok` by reference, so they must be joined before either goes
    // out of scope.
    for (auto& t : callers) t.join();
    watcher.join();
    EXPECT_EQ(ok.load(), 4);
}

}  // namespace main_
