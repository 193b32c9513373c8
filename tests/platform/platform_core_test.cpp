// Backend-neutral pieces of the platform layer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <random>
#include <thread>

#include "fake.hpp"
#include "window_front_checks.hpp"
#include "platform/grants.hpp"
#include "platform/menu.hpp"
#include "platform/runtime.hpp"
#include "platform/window_state.hpp"

using namespace platform;

// Checks label globs, URL patterns, the menu model, the task runtime, the saved window state and
// calls that must reach the main thread. Pure functions run through tables of cases. The window
// tests act through Window or App, then look into the FakeWindow or FakeBackend behind it to see
// what arrived there. Threaded tests order their steps with latches, futures and joins instead of
// sleeps. A test that builds an App releases the app's windows first and the backend's after.
TEST(Glob, Patterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "mainx", false},
        {"main", "settings", false},
        {"*", "", true},
        {"*", "anything", true},
        {"set*", "settings", true},
        {"?ain", "main", true},
        {"?ain", "ain", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"", "", true},
        {"", "x", false},
        {"?", "", false},
        {"Main", "main", false},
        {"*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        // '[' stands for itself: no bracket expressions.
        {"[abc]", "a", false},
        {"[abc]", "[abc]", true},
        {"[!a]", "b", false},
        {"[!a]", "[!a]", true},
        {"a[", "a[", true},
        {"[*", "[xyz", true},
        {"]", "]", true},
        {"[]]", "[]]", true},
        {"[[:alpha:]]", "a", false},
        // A backslash is an ordinary character, escaping nothing.
        {"\\*", "\\anything", true},
        {"\\*", "*", false},
        {"a\\?", "a\\x", true},
        {"\\", "\\", true},
        {"a\\", "a\\", true},
        {"\\[a]", "\\[a]", true},
        // Labels and paths with '/', and leading dots, are no special case.
        {"*", "a/b", true},
        {"main/*", "main/x/y", true},
        {"?", "/", true},
        {"a?b", "a/b", true},
        {"*/b", "a/x/b", true},
        {"/*", "/deep/path", true},
        {"*", ".hidden", true},
        {"?x", ".x", true},
        {"a/*", "a/.x", true},
        // '?' is one byte.
        {"?", "\xC3\xA9", false},
        {"??", "\xC3\xA9", true},
        {"?", "\xFF", true},
    };
    // The pattern has to cover the whole text. In "a*b*c" against "axxbyyc" the stars take "xx"
    // and "yy" and the final c meets the last byte; "axxbyy" leaves that c with nothing to meet.
    for (auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Glob, SameResultsInAUtf8Locale) {
    // GTK sets the process's locale from the environment; a match must not change with it.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // The old name was copied into a string because a later setlocale call may overwrite the
    // buffer it came from. Skipping here leaves the locale unchanged, since a failed setlocale
    // changes nothing.
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_FALSE(glob_match("?", "\xC3\xA9"));
    EXPECT_TRUE(glob_match("??", "\xC3\xA9"));
    // FF C3 is not valid UTF-8, yet the star must still take both bytes, which a matcher that
    // decodes characters by locale could refuse.
    EXPECT_TRUE(glob_match("a*", "a\xFF\xC3"));
    EXPECT_FALSE(glob_match("[[:alpha:]]", "a"));
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // checks above are EXPECTs, which lets a failure still reach this line.
    std::setlocale(LC_ALL, before.c_str());
}

TEST(Glob, ANulByteNeverMatches) {
    // A label cut short at a NUL must not pass for the label before it.
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL: this text is six bytes long, while a plain
    // literal read as a C string would end after "main" and match.
    EXPECT_FALSE(glob_match("main", "main\0x"s));
    EXPECT_FALSE(glob_match("main\0x"s, "main"));
    // Even a lone star, which takes the empty text and slashes, refuses a text with a NUL in it.
    EXPECT_FALSE(glob_match("*", "a\0b"s));
}

TEST(UrlPattern, LoopbackAnyPort) {
    struct Case {
        const char* url;
        bool match;
    } cases[] = {
        {"http://127.0.0.1:8765/", true},
        {"http://127.0.0.1:1/deep/path?q=1#frag", true},
        {"http://user:pw@127.0.0.1:1/", true},
        {"http://127.0.0.1/", true},
        {"https://127.0.0.1:8765/", false},
        {"http://localhost:8765/", false},
        {"http://127.0.0.2:8765/", false},
        {"http://127.0.0.1.evil.example:80/", false},
        {"not a url", false},
    };
    // The star stands for the port, and a URL that names no port matches too. Scheme and host must
    // be equal in full, so neither "localhost" nor a longer host that begins with the address
    // passes.
    for (auto& c : cases) EXPECT_EQ(url_pattern_match("http://127.0.0.1:*", c.url), c.match) << c.url;
    EXPECT_TRUE(url_pattern_match("http://127.0.0.1:80", "http://127.0.0.1:80/x"));
    EXPECT_FALSE(url_pattern_match("http://127.0.0.1:80", "http://127.0.0.1:81/x"));
}

TEST(MenuModel, ItemChangesReachTheObserverFromAnyThread) {
    auto item = MenuItem::create("settings", "Settings…", false, "CmdOrCtrl+,");
    std::atomic<int> seen{0};
    // The observer may run on the thread that makes the change, hence the atomic counter. It
    // counts states that are enabled, so the count is read before the text changes, when another
    // enabled state could arrive.
    item.set_observer([&](const MenuItem::State& s) {
        if (s.enabled) ++seen;
    });
    // The join comes before the count is read, so the observer must have run by the time
    // set_enabled has returned and its thread has ended.
    std::thread([&] { ASSERT_TRUE(item.set_enabled(true)); }).join();
    EXPECT_EQ(seen.load(), 1);
    EXPECT_TRUE(item.enabled());
    ASSERT_TRUE(item.set_text("Preferences"));
    EXPECT_EQ(item.text(), "Preferences");
}

TEST(MenuModel, InsertOutOfRangeFails) {
    auto sub = Submenu::create("File", true, {});
    // A position may equal the number of items, which appends, but not exceed it: an empty submenu
    // takes 0 and refuses 1.
    EXPECT_FALSE(sub.insert(Predefined::Separator, 1));
    EXPECT_TRUE(sub.insert(Predefined::Separator, 0));
    Menu bar;
    EXPECT_FALSE(bar.remove_at(0));
    EXPECT_FALSE(bar.insert(sub, 2));
}

TEST(MenuModel, StandardBarLayout) {
    auto bar = Menu::standard("Clipvane");
    std::vector<std::string> titles;
    // std::get throws when an entry holds another alternative, so this loop also proves that each
    // entry of the bar is a Submenu.
    for (auto& e : bar.items()) titles.push_back(*std::get<Submenu>(e).title());
    EXPECT_EQ(titles, (std::vector<std::string>{"Clipvane", "File", "Edit", "View", "Window", "Help"}));
}

TEST(Runtime, TasksAndBlockingJobsRunConcurrently) {
    Runtime rt;
    // Two tasks that wait for each other only finish when both run at once.
    std::latch both(2);
    std::latch done(2);
    for (int i = 0; i < 2; ++i)
        rt.spawn([&] {
            // With a single worker the first task would block here for good, and the test would
            // hang instead of failing.
            both.arrive_and_wait();
            done.count_down();
        });
    auto fut = rt.spawn_blocking([] { return 42; });
    EXPECT_EQ(fut.get(), 42);
    // The tasks hold the latches by reference, and the latches go before rt does because they are
    // declared after it. The test must therefore not leave until both tasks have counted down.
    done.wait();
}

class WindowStateFile : public ::testing::Test {
protected:
    // The process id and a random number keep test processes that run side by side apart. The
    // folder is only named here, not made, so a first save has to cope with its absence.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("cv-ws-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(WindowStateFile, SavesAndRestoresPerLabel) {
    WindowStateStore store(dir / ".window-state.json");
    auto impl = std::make_shared<fake::FakeWindow>(WindowDescription{.label = "main"});
    Window w(impl);
    impl->set_physical({1400, 900}, 2.0);
    ASSERT_TRUE(store.save(w));

    auto other = std::make_shared<fake::FakeWindow>(WindowDescription{.label = "settings"});
    // States are looked up by label: the file now exists and holds "main", and that must not
    // answer for "settings".
    EXPECT_FALSE(store.restore(Window(other), state_flags::all)) << "nothing saved for this label";
    ASSERT_TRUE(store.save(Window(other)));

    // A new window with the old label plays the next start of the program. It is restored after
    // "settings" was saved, so the second save must have kept the first entry.
    auto fresh = std::make_shared<fake::FakeWindow>(WindowDescription{.label = "main"});
    ASSERT_TRUE(store.restore(Window(fresh), state_flags::all));
    // The width comes back as the 1400 physical pixels set above, not as the 700 logical ones that
    // a scale of 2.0 makes of them.
    EXPECT_EQ(Window(fresh).inner_size()->width, 1400u);
    EXPECT_EQ(fresh->restored_flags(), state_flags::all);
}

TEST_F(WindowStateFile, CorruptFileIsAnErrorAndIsReplacedOnSave) {
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the store reads it.
    std::ofstream(dir / ".window-state.json") << "{not json";
    WindowStateStore store(dir / ".window-state.json");
    auto impl = std::make_shared<fake::FakeWindow>(WindowDescription{.label = "main"});
    EXPECT_FALSE(store.restore(Window(impl), state_flags::all));
    ASSERT_TRUE(store.save(Window(impl)));
    EXPECT_TRUE(store.restore(Window(impl), state_flags::all));
}

// A worker that needs the main thread posts there and waits; whatever the
// loop does with the job (runs it, refuses it, drops it unrun), the worker
// wakes with an answer.
TEST(MainCall, AWorkerWaitingOnTheLoopAlwaysWakes) {
    enum class Loop { Runs, Refuses, DropsQueued };
    struct Case {
        const char* name;
        Loop loop;
        bool built;
    } cases[] = {
        {"the loop runs the job", Loop::Runs, true},
        {"the loop has ended before the post", Loop::Refuses, false},
        {"the windows are released with the job queued", Loop::DropsQueued, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<fake::FakeBackend>(fake::test_paths("/nonexistent-home", "/nonexistent-bin"));
        auto app = Builder().build(AppContext{}, backend);
        ASSERT_TRUE(app);
        // The queue is closed before the worker starts, so its post is certain to be refused.
        if (c.loop == Loop::Refuses) backend->close_main_queue();
        // The async policy forces a real thread; a deferred call would never become ready in
        // wait_for below. The lambda holds its own copy of the App.
        auto answer = std::async(std::launch::async,
                                 [app = *app] { return app.build_window(WindowDescription{.label = "main"}); });
        if (c.loop != Loop::Refuses) {
            // Waiting until the job is queued fixes the order: pumping or releasing earlier would
            // miss it and test another case.
            ASSERT_TRUE(backend->wait_for_jobs(1, std::chrono::seconds(30)));
            if (c.loop == Loop::Runs) EXPECT_EQ(backend->pump(), 1u);
            else backend->release_windows();
        }
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // The worker would wait forever; leaving would block on it.
            std::fprintf(stderr, "the worker never woke up when %s\n", c.name);
            std::_Exit(1);
        }
        auto window = answer.get();
        EXPECT_EQ(window.has_value(), c.built);
        if (c.loop == Loop::DropsQueued) { EXPECT_EQ(window.error(), main_loop_ended_error); }
        app->release_windows();
        backend->release_windows();
    }
}

// The loop may run on a thread other than the one that built the
// application. Another thread that builds a window as `run` starts asks which
// thread is the main one while `run` records it: the answer is one of the two
// threads, never a torn read (the thread sanitizer run checks this), so the
// window is posted to the loop and built there.
TEST(MainThread, AWindowAskedForAsTheLoopStartsIsBuilt) {
    for (int round = 0; round < 5; ++round) {
        auto backend = std::make_shared<fake::FakeBackend>(fake::test_paths("/nonexistent-home", "/nonexistent-bin"));
        auto app = Builder().build(AppContext{}, backend);
        ASSERT_TRUE(app);
        // The latch lets both threads go together, so that run and build_window overlap. The
        // rounds repeat this to meet different interleavings.
        std::latch start(2);
        std::thread loop([&] {
            start.arrive_and_wait();
            (void)app->run(nullptr);
        });
        std::expected<Window, std::string> built = std::unexpected("not built");
        std::thread builder([&] {
            start.arrive_and_wait();
            built = app->build_window(WindowDescription{.label = "main"});
            // The loop is ended only after build_window has returned, and also when that failed;
            // otherwise loop.join() would never come back.
            app->exit(0);
        });
        builder.join();
        loop.join();
        ASSERT_TRUE(built) << built.error();
        app->release_windows();
        backend->release_windows();
    }
}

// The checks of the window front, on the fake; the GTK tests run the same.
class FakeWindowFront : public ::testing::Test {
protected:
    std::shared_ptr<fake::FakeBackend> backend =
        std::make_shared<fake::FakeBackend>(fake::test_paths("/nonexistent-home", "/nonexistent-bin"));
    std::optional<App> app;
    void SetUp() override {
        auto built = Builder().build(AppContext{}, backend);
        ASSERT_TRUE(built) << built.error();
        app.emplace(std::move(*built));
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped at its ASSERT, and app is then still empty.
        if (app) app->release_windows();
        backend->release_windows();
    }
    Window open(WindowDescription d = {.label = "main", .inner_size = LogicalSize{800, 600}}) {
        auto w = app->build_window(std::move(d));
        EXPECT_TRUE(w) << w.error();
        return *w;
    }
};

TEST_F(FakeWindowFront, SetSizeChecksItsInput) {
    auto w = open();
    // At scale 2.0 these 800 by 600 physical pixels are 400 by 300 logical ones, so mixing up the
    // units shows in the numbers.
    backend->window("main")->set_physical({800, 600}, 2.0);
    cv_testing::expect_set_size_checks(w);
}

TEST_F(FakeWindowFront, DamagedSavedSizesAreSkipped) {
    auto w = open();
    cv_testing::expect_bad_saved_sizes_are_skipped(w);
    // The rest of the state still applies.
    WindowGeometry g;
    g.size = {0, 0};
    g.position = {30, 40};
    ASSERT_TRUE(w.apply_geometry(g, state_flags::all));
    // The size bit alone is dropped from the flags that reach the window; the position is still
    // applied.
    EXPECT_EQ(backend->window("main")->restored_flags(), state_flags::all & ~state_flags::size);
    EXPECT_EQ(w.geometry()->position.x, 30);
}

TEST_F(FakeWindowFront, DescriptionSizesAreCheckedBeforeAWindowIsBuilt) {
    for (const auto& c : cv_testing::window_size_cases()) {
        SCOPED_TRACE(c.name);
        // Each size is tried once as the starting size and once as the minimum, under labels of
        // their own, so neither check can hide behind the other.
        for (bool minimum : {false, true}) {
            WindowDescription d{.label = std::string("w-") + c.name + (minimum ? "-min" : "")};
            (minimum ? d.min_inner_size : d.inner_size) = c.size;
            auto w = app->build_window(d);
            EXPECT_EQ(w.has_value(), c.valid);
            if (!c.valid) {
                EXPECT_EQ(w.error(), "invalid window size");
                EXPECT_FALSE(backend->window(d.label)) << "the backend never saw it";
            }
        }
    }
}

TEST_F(FakeWindowFront, NativeViewOnlyOnTheMainThread) {
    auto w = open();
    // The view is just an address to compare; nothing reads the int.
    int view = 0;
    backend->window("main")->set_native_view(&view);
    EXPECT_EQ(w.native_view(), &view);
    cv_testing::expect_native_view_only_on_the_main_thread(w);
}

TEST_F(FakeWindowFront, ClosedWindowRefusesEveryCall) {
    auto w = open();
    int view = 0;
    backend->window("main")->set_native_view(&view);
    // The close happens on the backend's side while w is still held, so the handle outlives its
    // window.
    backend->window("main")->close();
    cv_testing::expect_closed_window_refuses(w);
    EXPECT_TRUE(backend->window("main")->scripts().empty()) << "nothing reached the backend";
}
