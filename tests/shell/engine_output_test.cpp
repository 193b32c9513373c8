// The engine output task: control-line dispatch; logging, commands, bootstrap
// and the engine's end on a scripted event stream with a raw API server; and
// the whole road from a started engine to its interface in the main window,
// driven by the stand-in engine through the real sidecar facility and real
// HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "diag.hpp"
#include "engine_output.hpp"
#include "engine_state.hpp"
#include "text/text.hpp"
#include "setup.hpp"
#include "support/raw_server.hpp"
#include "support/scripted_events.hpp"
#include "support/shell_fixture.hpp"
#include "test_clock.hpp"

namespace main_ {

using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::vector<std::string> calls;
    ControlLines lines() {
        auto make = [this](std::string name, std::function<bool(std::string_view)> match) {
            return [this, name, match](std::string_view l) -> std::function<void()> {
                if (!match(l)) return {};
                return [this, call = name + ":" + std::string(l)] { calls.push_back(call); };
            };
        };
        auto exact = [](const char* c) {
            return [c](std::string_view l) {
                auto b = l.find_first_not_of(" \t");
                auto e = l.find_last_not_of(" \t");
                return b != std::string_view::npos && l.substr(b, e - b + 1) == c;
            };
        };
        auto prefix = [](const char* c) { return [c](std::string_view l) { return l.starts_with(c); }; };
        return {make("uninstall", exact("clipvane:uninstall-request")),
                make("capture", prefix("clipvane:capture-access ")), make("choose", exact("clipvane:choose-video")),
                make("reveal", prefix("clipvane:reveal-photo ")), make("share", prefix("clipvane:share "))};
    }
};

}  // namespace

TEST(ControlLines, EachCommandActsOnItsFirstLineInOrder) {
    struct Case {
        const char* text;
        std::vector<std::string> calls;
    } cases[] = {
        {"  clipvane:choose-video  \n", {"choose:  clipvane:choose-video  "}},
        {"clipvane:choose-video now\n", {}},
        {"clipvane:choose-video\r\n", {"choose:clipvane:choose-video"}},
        {"clipvane:choose-video", {"choose:clipvane:choose-video"}},
        // Several commands in one event: scanned in the fixed order, once each.
        {"clipvane:share 1 2 3 4 1 /a\nclipvane:choose-video\nclipvane:uninstall-request\n"
         "clipvane:choose-video\nclipvane:reveal-photo X\nclipvane:capture-access camera\n",
         {"uninstall:clipvane:uninstall-request", "capture:clipvane:capture-access camera",
          "choose:clipvane:choose-video", "reveal:clipvane:reveal-photo X", "share:clipvane:share 1 2 3 4 1 /a"}},
        {"hello\nworld\n", {}},
    };
    for (auto& c : cases) {
        Recorder r;
        dispatch_control_lines(c.text, r.lines());
        EXPECT_EQ(r.calls, c.calls) << c.text;
    }
}

#ifdef CV_STANDIN_ENGINE

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char* name_;
};

std::filesystem::path engine_dir() { return std::filesystem::path(CV_STANDIN_ENGINE).parent_path(); }

// Every "token=" the shell wrote is followed by the redaction mark, and no
// secret it handled appears anywhere.
void expect_no_secret(const std::string& text, const std::vector<std::string>& secrets) {
    for (auto at = text.find("token="); at != std::string::npos; at = text.find("token=", at + 1))
        EXPECT_EQ(text.compare(at + 6, 10, "[REDACTED]"), 0) << text.substr(at, 60);
    for (auto& s : secrets) {
        if (!s.empty()) { EXPECT_EQ(text.find(s), std::string::npos) << "secret leaked: " << s; }
    }
}

std::string query_token(const std::string& url) {
    std::smatch m;
    if (std::regex_search(url, m, std::regex("token=([^&#]*)"))) return m[1];
    return {};
}

}  // namespace

TEST(EngineOutput, OpensTheEngineInterfaceInTheMainWindow) {
    ShellFixture f(engine_dir());
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    auto w = f.window("main");
    ASSERT_TRUE(w->wait_for_navigation(20s)) << f.stderr_text();
    auto link = w->navigations().front();
    EXPECT_TRUE(link.starts_with("http://127.0.0.1:")) << link;

    auto conn = app.state<SettingsLink>()->get();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->base.has_query());
    EXPECT_TRUE(link.starts_with(std::string(conn->base.buffer()))) << link;
    EXPECT_FALSE(conn->bearer.empty());
    EXPECT_TRUE(app.state<SettingsMenu>()->item.enabled());

    // The page of the minted link passes the filter; the bare root is replaced by a new link.
    EXPECT_TRUE(w->page_navigates(link));
    auto root = std::string(conn->base.buffer());
    EXPECT_FALSE(w->page_navigates(root.ends_with("/") ? root : root + "/"));
    EXPECT_EQ(w->navigations().size(), 2u);
    EXPECT_NE(w->navigations().back(), link);
    EXPECT_TRUE(w->page_navigates("https://example.org/"));

    ASSERT_TRUE(f.wait_for_stderr("[engine] murk: POST /api/auth/window 200"));
    auto text = f.stderr_text();
    EXPECT_NE(text.find("[engine] http://127.0.0.1:"), std::string::npos) << text;
    expect_no_secret(text, {conn->bearer, query_token(link), query_token(w->navigations().back())});

    // Stopping the engine after the window opened: no page hook.
    ASSERT_TRUE(app.state<Engine>()->stop(real_clock()));
    ASSERT_TRUE(f.wait_for_stderr("[engine] exited: None\n"));
    EXPECT_TRUE(w->scripts().empty());
}

TEST(EngineOutput, EarlyExitStatusReachesTheSplashPage) {
    ScopedEnv exit_early("MURK_STANDIN_EXIT_BEFORE_LINK", "78");
    ShellFixture f(engine_dir());
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    auto w = f.window("main");
    ASSERT_TRUE(w->wait_for_script([](auto& s) { return !s.empty(); }, 20s));
    EXPECT_EQ(w->scripts().front(), "window.engineExited && window.engineExited(78)");
    EXPECT_NE(f.stderr_text().find("[engine] exited: Some(78)\n"), std::string::npos);
    EXPECT_TRUE(app.state<Engine>()->exited->get());
    EXPECT_TRUE(app.state<Engine>()->stop(real_clock())) << "an ended engine stops at once";
}

TEST(EngineOutput, KilledEngineBeforeItsLinkReportsMinusOne) {
    ScopedEnv slow("MURK_STANDIN_LINK_DELAY_MS", "60000");
    ShellFixture f(engine_dir());
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    ASSERT_TRUE(app.state<Engine>()->stop(real_clock()));
    auto w = f.window("main");
    ASSERT_TRUE(w->wait_for_script([](auto& s) { return !s.empty(); }, 20s));
    EXPECT_EQ(w->scripts().front(), "window.engineExited && window.engineExited(-1)");
    EXPECT_NE(f.stderr_text().find("[engine] exited: None\n"), std::string::npos);
    EXPECT_FALSE(app.state<SettingsLink>()->get());
}

TEST(EngineOutput, RejectedBootstrapWaitsForTheNextLink) {
    ScopedEnv reject("MURK_STANDIN_REJECT", "/api/auth/bootstrap");
    ShellFixture f(engine_dir());
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    ASSERT_TRUE(f.wait_for_stderr("[shell] /api/auth/bootstrap: rejected by stand-in\n")) << f.stderr_text();
    EXPECT_FALSE(app.state<SettingsLink>()->get());
    EXPECT_FALSE(app.state<SettingsMenu>()->item.enabled());
    EXPECT_TRUE(f.window("main")->navigations().empty());
}

TEST(EngineOutput, WindowLinkOnAnotherOriginIsRefused) {
    ScopedEnv foreign("MURK_STANDIN_WINDOW_URL", "http://localhost:9/?token=x");
    ShellFixture f(engine_dir());
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    ASSERT_TRUE(f.wait_for_stderr("[shell] could not mint a window link\n")) << f.stderr_text();
    EXPECT_FALSE(app.state<SettingsLink>()->get());
    EXPECT_TRUE(f.window("main")->navigations().empty());
}

TEST(EngineOutput, SlowEngineGetsTheWatchdogLine) {
    ScopedEnv slow("MURK_STANDIN_LINK_DELAY_MS", "60000");
    ShellFixture f(engine_dir());
    auto clock = std::make_shared<TestClock>(TestClock::Mode::Manual);
    f.manage(std::shared_ptr<Clock>(clock));
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    // The watchdog and the update thread go to sleep; only the watchdog's
    // sleep ends within 90 seconds.
    ASSERT_TRUE(clock->await_waits(2));
    EXPECT_THAT(clock->waits(), testing::UnorderedElementsAre(90s, 6h));
    clock->advance(90s);
    ASSERT_TRUE(f.wait_for_stderr("[shell] engine window not open after 90s\n"));
    auto w = f.window("main");
    ASSERT_TRUE(w->wait_for_script([](auto& s) { return !s.empty(); }, 5s));
    EXPECT_EQ(w->scripts().front(), "window.engineSlow && window.engineSlow()");
}

#endif  // CV_STANDIN_ENGINE

namespace {

using Events = ScriptedEvents;

// The output task on a scripted event stream, with the main window of the
// fake backend and an engine API played by a raw server whose replies the
// test gives in order.
struct OutputTask {
    ShellFixture f;
    std::vector<std::string> replies;
    std::mutex mutex;
    std::size_t next = 0;
    RawServer api{[this](RawConnection& c) {
        c.read_request();
        std::string body;
        {
            std::lock_guard lock(mutex);
            body = next < replies.size() ? replies[next++] : "{}";
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }};
    WindowOpened opened = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ExitedFlag> exited = std::make_shared<ExitedFlag>();
    std::optional<platform::Window> main;

    OutputTask() {
        f.build();
        platform::WindowDescription d;
        d.label = "main";
        d.content = platform::WindowContent::app("index.html");
        main = *f.app().build_window(std::move(d));
    }
    std::string link(const std::string& query) { return api.base_url() + "/?" + query; }
    /// A reply that mints the window link with this query.
    std::string minted(const std::string& query) { return "{\"url\":\"" + link(query) + "\"}"; }

    /// Runs the task over `script` until it ends.
    void run(std::vector<platform::CommandEvent> script) {
        engine_bootstrap(f.app(), *main, std::make_unique<Events>(std::move(script)), opened, exited);
    }
    void run(std::vector<platform::CommandEvent> script, const ControlLines& commands) {
        engine_bootstrap(f.app(), *main, std::make_unique<Events>(std::move(script)), opened, exited, commands);
    }
    std::shared_ptr<platform::fake::FakeWindow> window() { return f.window("main"); }
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (auto& r : api.requests()) out.push_back(r.substr(r.find("\r\n\r\n") + 4));
        return out;
    }
};

// Each write of this thread (where the task runs) that reaches standard
// error, whole; `seen` is told of each. Threads that earlier tests left
// behind may write too.
struct Writes {
    std::mutex mutex;
    std::vector<std::string> all;
    explicit Writes(std::function<void(std::string_view)> seen = {}) {
        diag::set_sink([this, seen, id = std::this_thread::get_id()](std::string_view s) {
            if (std::this_thread::get_id() != id) return;
            if (seen) seen(s);
            std::lock_guard lock(mutex);
            all.emplace_back(s);
        });
    }
    ~Writes() { diag::set_sink(nullptr); }
    std::string text() {
        std::lock_guard lock(mutex);
        std::string t;
        for (auto& w : all) t += w;
        return t;
    }
};

}  // namespace

TEST(EngineOutput, LogsTheLinesOfAnEventInOneWriteEachOnItsOwnLine) {
    OutputTask t;
    Writes writes;
    t.run({Events::out({"plain\n", "GET /s?token=abc&x=1 200\r\n", "trailing \t\n", "bad \xff\xfe byte\n", "a\rb\n",
                        "cr only\r", "last without end"}),
           Events::err({"warn token=zz\n", "clipvane:choose-video\n"}), Events::error("  read failed token=q  "),
           Events::exited(0)});
    ASSERT_GE(writes.all.size(), 4u);
    EXPECT_EQ(writes.all[0],
              "[engine] plain\n"
              "[engine] GET /s?token=[REDACTED]&x=1 200\n"
              "[engine] trailing\n"
              "[engine] bad \xEF\xBF\xBD\xEF\xBF\xBD byte\n"
              "[engine] a\rb\n"
              "[engine] cr only\n"
              "[engine] last without end\n");
    EXPECT_EQ(writes.all[1], "[engine] warn token=[REDACTED]\n[engine] clipvane:choose-video\n");
    EXPECT_EQ(writes.all[2], "[engine] error:   read failed token=[REDACTED]  \n");
    EXPECT_EQ(writes.all[3], "[engine] exited: Some(0)\n");
}

TEST(EngineOutput, ALongBatchIsWrittenInBoundedPiecesAtLineEnds) {
    OutputTask t;
    Writes writes;
    // Two of these fill a batch of the sidecar's usual size.
    const std::string long_line(platform::CommandEvents::batch_bytes * 2 / 3, 'y');
    t.run({Events::out({long_line + "\n", long_line + "\n", long_line + "\n", "end\n"}), Events::exited(0)});
    std::string all;
    for (std::size_t i = 0; i + 1 < writes.all.size(); ++i) {
        EXPECT_EQ(writes.all[i].back(), '\n');
        EXPECT_LE(writes.all[i].size(), 2 * (long_line.size() + 16));
        all += writes.all[i];
    }
    EXPECT_GT(writes.all.size(), 2u);
    const std::string logged = "[engine] " + long_line + "\n";
    EXPECT_TRUE(all == logged + logged + logged + "[engine] end\n") << "lines lost or changed";
}

// Each line of a batch is a line of its own for the commands, and a command
// acts after the lines before it were logged and before the lines after it.
TEST(EngineOutput, ControlLinesActInTheOrderOfTheLinesAroundThem) {
    OutputTask t;
    Writes writes;
    std::vector<std::string> seen;  // command, and the log at that moment
    auto command = [&](std::string name, std::string line) {
        return [&, name, line](std::string_view l) -> std::function<void()> {
            if (text::trim(l) != line) return {};
            return [&, name] { seen.push_back(name + " after " + writes.text()); };
        };
    };
    ControlLines commands{
        command("uninstall", "clipvane:uninstall-request"), {}, command("choose", "clipvane:choose-video"), {}, {}};
    t.run({Events::out(
               {"a\n", "clipvane:choose-video\n", "b\n", " clipvane:uninstall-request\r\n", "clipvane:choose-video\n"}),
           Events::err({"clipvane:choose-video\n"}), Events::exited(0), Events::out({"clipvane:choose-video\n"})},
          commands);
    const std::string a = "[engine] a\n", choose = "[engine] clipvane:choose-video\n", b = "[engine] b\n",
                      uninstall = "[engine]  clipvane:uninstall-request\n";
    EXPECT_EQ(seen,
              (std::vector<std::string>{"choose after " + a + choose, "uninstall after " + a + choose + b + uninstall,
                                        "choose after " + a + choose + b + uninstall + choose}));
    // Neither standard error nor what comes after the engine's end is acted on.
    EXPECT_EQ(writes.text(), a + choose + b + uninstall + choose + choose + "[engine] exited: Some(0)\n" + choose);
}

// A batch with bad bytes in some lines: each of those is repaired on its
// own, and every line with the mark, wherever it sits, reaches the commands.
TEST(EngineOutput, BadBytesAndMarksAnywhereInABatch) {
    OutputTask t;
    Writes writes;
    std::vector<std::string> offered;
    ControlLines commands{{},
                          {},
                          [&](std::string_view l) {
                              offered.emplace_back(l);
                              return std::function<void()>{};
                          },
                          {},
                          {}};
    t.run({Events::out({"\xFF"
                        "clipvane:x\n",
                        "clipvane:a clipvane:b\n", "no mark \xC3\n", "clipvane:c\n", "clipvane\n", "tail clipvane:"}),
           Events::exited(0)},
          commands);
    EXPECT_EQ(offered, (std::vector<std::string>{"\xEF\xBF\xBD"
                                                 "clipvane:x",
                                                 "clipvane:a clipvane:b", "clipvane:c", "tail clipvane:"}));
    EXPECT_EQ(writes.text(),
              "[engine] \xEF\xBF\xBD"
              "clipvane:x\n[engine] clipvane:a clipvane:b\n"
              "[engine] no mark \xEF\xBF\xBD\n[engine] clipvane:c\n[engine] clipvane\n"
              "[engine] tail clipvane:\n[engine] exited: Some(0)\n");
}

// Lines with the mark that no command takes set nothing off: the batch still
// goes out in one write.
TEST(EngineOutput, MarkedLinesNoCommandTakesAreLoggedWithTheirBatch) {
    OutputTask t;
    Writes writes;
    Recorder r;
    t.run({Events::out({"a\n", "clipvane:progress 45%\n", "b\n", "clipvane:choose-video-later\n", "c\n"}),
           Events::out({"d\n", "clipvane:choose-video\n", "e\n"})},
          r.lines());
    EXPECT_EQ(writes.all, (std::vector<std::string>{"[engine] a\n[engine] clipvane:progress 45%\n[engine] b\n"
                                                    "[engine] clipvane:choose-video-later\n[engine] c\n",
                                                    "[engine] d\n[engine] clipvane:choose-video\n", "[engine] e\n"}));
    EXPECT_EQ(r.calls, std::vector<std::string>{"choose:clipvane:choose-video"});
}

TEST(EngineOutput, TheEndMarksTheEngineExitedThenLogsAndTellsTheSplashPage) {
    struct Case {
        platform::CommandEvent end;
        std::string line;
        std::string hook;
    } cases[] = {
        {Events::exited(78), "[engine] exited: Some(78)\n", "window.engineExited && window.engineExited(78)"},
        {Events::exited(std::nullopt, SIGKILL), "[engine] exited: None\n",
         "window.engineExited && window.engineExited(-1)"},
    };
    for (auto& c : cases) {
        OutputTask t;
        bool exited_before_line = false;
        Writes writes([&](std::string_view s) {
            if (s.starts_with("[engine] exited: ")) exited_before_line = t.exited->get();
        });
        // A link after the end is logged, never acted on.
        t.run({Events::out({"starting\n"}), c.end, Events::out({"late " + t.link("token=t1") + "\n"})});
        EXPECT_TRUE(exited_before_line) << c.line;
        EXPECT_EQ(writes.text(), "[engine] starting\n" + c.line + "[engine] late " + t.link("token=[REDACTED]") + "\n");
        EXPECT_EQ(t.window()->scripts(), std::vector<std::string>{c.hook});
        EXPECT_EQ(t.api.connections(), 0u);
        EXPECT_FALSE(t.opened->load());
    }
}

TEST(EngineOutput, AStreamThatClosesWithoutAnEndLeavesTheEngineRunning) {
    OutputTask t;
    t.run({Events::out({"hello\n"})});
    EXPECT_FALSE(t.exited->get());
    EXPECT_TRUE(t.window()->scripts().empty());
    EXPECT_EQ(t.f.stderr_text(), "[engine] hello\n");
}

TEST(EngineOutput, ReplyWithoutBearerRepeatsTheBootstrapOnTheNextLink) {
    OutputTask t;
    t.replies = {R"({"bearer":7})", R"({"bearer":"b2"})", t.minted("token=w")};
    // Both links in one batch: the failure is logged between the lines.
    t.run({Events::out(
        {"starting " + t.link("token=t1") + "\n", "middle\n", "again " + t.link("token=t2") + "\n", "after\n"})});
    EXPECT_EQ(t.window()->navigations(), std::vector<std::string>{t.link("token=w")});
    EXPECT_EQ(t.bodies(), (std::vector<std::string>{R"({"token":"t1"})", R"({"token":"t2"})", "{}"}));
    EXPECT_EQ(t.f.stderr_text(), "[engine] starting " + t.link("token=[REDACTED]") +
                                     "\n[shell] bootstrap reply had no bearer\n[engine] middle\n[engine] again " +
                                     t.link("token=[REDACTED]") + "\n[engine] after\n");
    EXPECT_EQ(t.f.app().state<SettingsLink>()->get()->bearer, "b2");
    EXPECT_TRUE(t.opened->load());
}

TEST(EngineOutput, LinksWithoutATokenPairAndLaterLinksAreIgnored) {
    OutputTask t;
    t.replies = {R"({"bearer":"b"})", t.minted("token=w")};
    t.run({Events::out({t.link("mytoken=x") + "\n"}), Events::out({t.link("token=t1&token=t9") + "\n"}),
           Events::out({t.link("token=t3") + "\n", "done\n"})});
    // Only the second line bootstraps, with its first "token" pair; nothing after the window opened.
    EXPECT_EQ(t.bodies(), (std::vector<std::string>{R"({"token":"t1"})", "{}"}));
    EXPECT_EQ(t.window()->navigations().size(), 1u);
    EXPECT_NE(t.f.stderr_text().find("[engine] " + t.link("mytoken=[REDACTED]") + "\n"), std::string::npos);
}

TEST(EngineOutput, RefusedNavigationKeepsTheLinkAndWaitsForTheNextOne) {
    OutputTask t;
    t.replies = {R"({"bearer":"b1"})", t.minted("token=w1"), R"({"bearer":"b2"})", t.minted("token=w2")};
    std::vector<bool> stored;
    t.window()->fail_navigate(true);
    auto events = std::make_unique<Events>(std::vector<platform::CommandEvent>{
        Events::out({t.link("token=t1") + "\n"}), Events::out({t.link("token=t2") + "\n"}), Events::exited(0)});
    events->before_each([&](std::size_t i) {
        stored.push_back(t.opened->load());
        if (i == 1) t.window()->fail_navigate(false);
    });
    engine_bootstrap(t.f.app(), *t.main, std::move(events), t.opened, t.exited);
    EXPECT_EQ(stored, (std::vector<bool>{false, false, true, true}));
    EXPECT_NE(t.f.stderr_text().find("[shell] could not open the engine window\n"), std::string::npos);
    EXPECT_EQ(t.window()->navigations(), std::vector<std::string>{t.link("token=w2")});
    EXPECT_EQ(t.f.app().state<SettingsLink>()->get()->bearer, "b2");
    EXPECT_TRUE(t.window()->scripts().empty()) << "no page hook once the interface is open";
}

// Start-up links the shell must not trust or act on: each is ignored without
// a word, and the next good link still bootstraps.
TEST(EngineOutput, StartupLinksThatAreNotTheLoopbackEngineAreSilentlyIgnored) {
    struct Case {
        std::string name;
        std::string line;  // "{port}" stands for the engine's port
    };
    const std::vector<Case> cases = {
        {"port out of range", "http://127.0.0.1:99999/?token=t0"},
        // Nothing listens on port 0: the real link right after it must not
        // wait behind connection attempts to it.
        {"port zero", "http://127.0.0.1:0/?token=t0"},
        {"port zero written long", "http://127.0.0.1:00000/?token=t0"},
        {"port far out of range", "http://127.0.0.1:4294967377/?token=t0"},
        // Only the parsed host counts, not the text's first characters.
        {"another host behind user information", "http://127.0.0.1:1@evil.example:{port}/?token=t0"},
        {"user information", "http://127.0.0.1:1@127.0.0.1:{port}/?token=t0"},
        {"empty user information", "http://127.0.0.1:@127.0.0.1:{port}/?token=t0"},
    };
    for (const auto& c : cases) {
        OutputTask t;
        t.replies = {R"({"bearer":"b"})", t.minted("token=w")};
        std::string bad = c.line;
        for (std::size_t at; (at = bad.find("{port}")) != std::string::npos;)
            bad.replace(at, 6, std::to_string(t.api.port()));
        t.run({Events::out({bad + "\n", t.link("token=good") + "\n"})});
        EXPECT_EQ(t.bodies(), (std::vector<std::string>{R"({"token":"good"})", "{}"})) << c.name;
        EXPECT_EQ(t.f.stderr_text().find("[shell]"), std::string::npos) << c.name << "\n" << t.f.stderr_text();
        EXPECT_EQ(t.window()->navigations(), std::vector<std::string>{t.link("token=w")}) << c.name;
    }
}

TEST(EngineOutput, StartupLinkWithCharactersLeftRawStillBootstraps) {
    OutputTask t;
    t.replies = {R"({"bearer":"b"})", t.minted("token=w&x=[1]")};
    t.run({Events::out({"listening " + t.link("x=[1]|^&token=t%7Cx{}") + "\n"})});
    EXPECT_EQ(t.bodies(), (std::vector<std::string>{R"({"token":"t|x{}"})", "{}"}));
    EXPECT_EQ(t.window()->navigations().size(), 1u);
}

// The secrets come to be known in the middle of a batch: every line after
// that point hides them, in each shape and case they come back in.
TEST(EngineOutput, SecretsTheShellHandledNeverReachTheLog) {
    const std::string start = "Start-Token-4567", bearer = "Bearer-Secret-0123", window = "Win-Token-89ab";
    OutputTask t;
    t.replies = {R"({"bearer":")" + bearer + R"("})", t.minted("token=" + window)};
    t.run({Events::out({"listening " + t.link("token=" + start) + "\n", "TOKEN=" + start + "\n",
                        R"({"token":")" + window + "\"}\n", "token%3D" + window + "%26x\n",
                        "Authorization: Bearer " + bearer + "\n", "bearer=" + bearer + "\n",
                        "echo " + bearer + " as is\n", "shouting BEARER-SECRET-0123\n",
                        "url " + t.link("x=1").substr(0, 7) + "%3Ftoken%3D" + start + "\n"}),
           Events::err({"stderr " + window + " and " + start + "\n"}), Events::out({"done\n"})});
    auto text = t.f.stderr_text();
    std::string lower = text::ascii_lower(text);
    for (const auto& s : {start, bearer, window})
        EXPECT_EQ(lower.find(text::ascii_lower(s)), std::string::npos) << "secret leaked: " << s << "\n" << text;
    EXPECT_NE(text.find("[engine] echo [REDACTED] as is\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[engine] done\n"), std::string::npos) << text;
}

// A bearer that holds a character that ends a value is hidden whole wherever
// the engine prints it, an Authorization header included.
TEST(EngineOutput, ABearerWithACharacterThatEndsValuesIsHiddenWhole) {
    for (const char stop : std::string_view("\"#&';<>")) {
        const std::string bearer = std::string("Sk") + stop + "-Bearer-Secret-42";
        OutputTask t;
        t.replies = {nlohmann::json{{"bearer", bearer}}.dump(), t.minted("token=win-token-0123")};
        t.run(
            {Events::out({"start " + t.link("token=start-token-0123") + "\n", "Authorization: Bearer " + bearer + "\n",
                          "bearer=" + bearer + "&x=1\n", "token=" + bearer + " tail\n"})});
        const auto text = t.f.stderr_text();
        EXPECT_EQ(text.find("Bearer-Secret"), std::string::npos) << text;
        EXPECT_NE(text.find("[engine] Authorization: Bearer [REDACTED]\n[engine] bearer=[REDACTED]&x=1\n"
                            "[engine] token=[REDACTED] tail\n"),
                  std::string::npos)
            << text;
    }
}

// An engine that leaves a helper holding its output: its death is seen when
// it dies, and what the helpers print later is logged but not acted on.
TEST(EngineOutput, StopDoesNotWaitForHelpersThatHoldTheEnginesOutput) {
    ShellFixture f;
    RawServer api(RawServer::reply("HTTP/1.1 200 OK\r\n\r\n{\"bearer\":\"b\"}"));
    write_script(f.exe_dir() / "murk", "( while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo \"late " +
                                           api.base_url() +
                                           "/?token=t1\" ) &\n"
                                           "sleep 120 &\n"
                                           "echo \"helper $!\"\n"
                                           "exec cat > /dev/null\n");
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    ASSERT_TRUE(f.wait_for_stderr("[engine] helper ")) << f.stderr_text();
    auto text = f.stderr_text();
    auto at = text.find("[engine] helper ") + 16;
    const pid_t helper = std::stoi(text.substr(at, text.find('\n', at) - at));

    auto stopped = app.state<Engine>()->stop(real_clock());
    EXPECT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(f.wait_for_stderr("[engine] exited: None\n")) << f.stderr_text();
    EXPECT_TRUE(f.wait_for_stderr("[engine] late http://127.0.0.1:")) << f.stderr_text();
    EXPECT_EQ(api.connections(), 0u) << "a link after the engine's end was acted on";
    text = f.stderr_text();
    EXPECT_LT(text.find("[engine] exited: None\n"), text.find("[engine] late ")) << text;
    ::kill(helper, SIGKILL);
}

}  // namespace main_
