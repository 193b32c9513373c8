// The main-thread dispatch of the GTK backend.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "main_loop.hpp"
#include "support.hpp"

namespace {

using platform::gtk::MainLoop;

// Drives a MainLoop from worker threads and checks where its jobs run, in which order, and what
// callers hear once it has closed. The test's own thread is the main thread: it makes the loop and
// turns it with pump_until or run, while workers post, call or quit. A worker waiting in call can
// be joined only after the loop was pumped or closed, so the order of those steps matters.
TEST(MainLoop, JobsFromAnyThreadRunOnTheMainThreadInTheirOrder) {
    MainLoop loop;
    const auto main = std::this_thread::get_id();
    std::vector<std::pair<int, int>> ran;  // main thread only
    std::atomic<int> off_main{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                ASSERT_TRUE(loop.post([&, t, i] {
                    if (std::this_thread::get_id() != main) ++off_main;
                    ran.emplace_back(t, i);
                }));
        });
    }
    // Posting does not wait for the job, so the workers can be joined before the loop turns. Four
    // threads with 50 jobs each give the 200 entries awaited next.
    for (auto& th : threads) th.join();
    ASSERT_TRUE(gtktest::pump_until([&] { return ran.size() == 200; }));
    EXPECT_EQ(off_main, 0);
    // Only the order within one thread is promised. Jobs of different threads may interleave,
    // hence a counter for each.
    std::vector<int> next(4, 0);
    for (auto [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST(MainLoop, CallAnswersFromTheMainThreadAndRunsInPlaceThere) {
    MainLoop loop;
    // Nothing turns the loop here, so a call that queued its job would wait for itself.
    EXPECT_EQ(loop.call<int>([] { return std::expected<int, std::string>(7); }), 7);
    std::expected<std::thread::id, std::string> where;
    std::atomic<bool> done{false};
    std::thread caller([&] {
        where = loop.call<std::thread::id>(
            [] { return std::expected<std::thread::id, std::string>(std::this_thread::get_id()); });
        done = true;
    });
    ASSERT_TRUE(gtktest::pump_until([&] { return done.load(); }));
    caller.join();
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(MainLoop, AfterTheLoopEndedCallsFailInsteadOfWaitingForever) {
    MainLoop loop;
    std::expected<int, std::string> answer = 0;
    std::atomic<bool> asking{false};
    std::thread caller([&] {
        asking = true;
        answer = loop.call<int>([] { return std::expected<int, std::string>(1); });
    });
    while (!asking) std::this_thread::yield();
    loop.close();  // whether the job was queued or not, the caller hears of it
    caller.join();
    EXPECT_EQ(answer, std::unexpected(std::string(MainLoop::ended_error)));
    EXPECT_FALSE(loop.post([] {}));
}

TEST(MainLoop, QuitEndsRunWithTheFirstCode) {
    {
        MainLoop loop;
        loop.quit(3);  // before the loop runs
        EXPECT_EQ(loop.run(), 3);
    }
    MainLoop loop;
    std::thread quitter([&] {
        while (!loop.running()) std::this_thread::yield();
        // Both codes arrive while run is active; 5 must win over the later 9.
        loop.quit(5);
        loop.quit(9);
    });
    EXPECT_EQ(loop.run(), 5);
    quitter.join();
    EXPECT_FALSE(loop.running());
}

}  // namespace
