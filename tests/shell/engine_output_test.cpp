// The engine output task: control-line dispatch, and the whole road from a
// started engine to its interface in the main window, driven by the stand-in
// engine through the real sidecar facility and real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <regex>

#include "engine_output.hpp"
#include "engine_state.hpp"
#include "setup.hpp"
#include "support/raw_server.hpp"
#include "support/shell_fixture.hpp"
#include "test_clock.hpp"

using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::vector<std::string> calls;
    ControlLines lines() {
        auto make = [this](std::string name, std::function<bool(std::string_view)> match) {
            return [this, name, match](std::string_view l) {
                if (!match(l)) return false;
                calls.push_back(name + ":" + std::string(l));
                return true;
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
                make("capture", prefix("clipvane:capture-access ")),
                make("choose", exact("clipvane:choose-video")),
                make("reveal", prefix("clipvane:reveal-photo ")),
                make("share", prefix("clipvane:share "))};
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
        if (!s.empty()) {
            EXPECT_EQ(text.find(s), std::string::npos) << "secret leaked: " << s;
        }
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

// An engine played by a script (its output) and a raw server (its API).
struct ScriptedEngine {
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
    std::string link(const std::string& query) { return api.base_url() + "/?" + query; }

    /// The engine prints `lines`, one every few milliseconds, then waits.
    void start(const std::vector<std::string>& lines) {
        std::string script;
        for (auto& l : lines) script += "printf '%s\\n' '" + l + "'; sleep 0.05\n";
        script += "cat > /dev/null\n";
        write_script(f.exe_dir() / "murk", script);
        f.build();
        ASSERT_TRUE(setup(f.app()));
    }
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (auto& r : api.requests()) out.push_back(r.substr(r.find("\r\n\r\n") + 4));
        return out;
    }
};

}  // namespace

TEST(EngineOutput, ReplyWithoutBearerRepeatsTheBootstrapOnTheNextLink) {
    ScriptedEngine e;
    e.replies = {R"({"bearer":7})", R"({"bearer":"b2"})", ""};
    e.replies[2] = "{\"url\":\"" + e.link("token=w") + "\"}";
    e.start({"starting " + e.link("token=t1"), "again " + e.link("token=t2")});
    auto w = e.f.window("main");
    ASSERT_TRUE(w->wait_for_navigation(std::chrono::seconds(10))) << e.f.stderr_text();
    EXPECT_EQ(w->navigations().front(), e.link("token=w"));
    EXPECT_EQ(e.bodies(), (std::vector<std::string>{R"({"token":"t1"})", R"({"token":"t2"})", "{}"}));
    auto text = e.f.stderr_text();
    EXPECT_NE(text.find("[shell] bootstrap reply had no bearer\n"), std::string::npos) << text;
    EXPECT_EQ(e.f.app().state<SettingsLink>()->get()->bearer, "b2");
}

TEST(EngineOutput, LinksWithoutATokenPairAndLaterLinksAreIgnored) {
    ScriptedEngine e;
    e.replies = {R"({"bearer":"b"})", ""};
    e.replies[1] = "{\"url\":\"" + e.link("token=w") + "\"}";
    e.start({e.link("mytoken=x"), e.link("token=t1&token=t9"), e.link("token=t3"), "done"});
    ASSERT_TRUE(e.f.wait_for_stderr("[engine] done\n")) << e.f.stderr_text();
    // Only the second line bootstraps, with its first "token" pair; nothing after the window opened.
    EXPECT_EQ(e.bodies(), (std::vector<std::string>{R"({"token":"t1"})", "{}"}));
    EXPECT_EQ(e.f.window("main")->navigations().size(), 1u);
    EXPECT_NE(e.f.stderr_text().find("[engine] " + e.link("mytoken=[REDACTED]") + "\n"), std::string::npos);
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
        {"port far out of range", "http://127.0.0.1:4294967377/?token=t0"},
        // Only the parsed host counts, not the text's first characters.
        {"another host behind user information", "http://127.0.0.1:1@evil.example:{port}/?token=t0"},
        {"user information", "http://127.0.0.1:1@127.0.0.1:{port}/?token=t0"},
        {"empty user information", "http://127.0.0.1:@127.0.0.1:{port}/?token=t0"},
    };
    for (const auto& c : cases) {
        ScriptedEngine e;
        e.replies = {R"({"bearer":"b"})", ""};
        e.replies[1] = "{\"url\":\"" + e.link("token=w") + "\"}";
        std::string bad = c.line;
        for (std::size_t at; (at = bad.find("{port}")) != std::string::npos;) bad.replace(at, 6, std::to_string(e.api.port()));
        e.start({bad, e.link("token=good")});
        auto w = e.f.window("main");
        ASSERT_TRUE(w->wait_for_navigation(10s)) << c.name << "\n" << e.f.stderr_text();
        EXPECT_EQ(e.bodies(), (std::vector<std::string>{R"({"token":"good"})", "{}"})) << c.name;
        EXPECT_EQ(e.f.stderr_text().find("[shell]"), std::string::npos) << c.name << "\n" << e.f.stderr_text();
        EXPECT_EQ(w->navigations(), std::vector<std::string>{e.link("token=w")}) << c.name;
    }
}

TEST(EngineOutput, StartupLinkWithCharactersLeftRawStillBootstraps) {
    ScriptedEngine e;
    e.replies = {R"({"bearer":"b"})", ""};
    e.replies[1] = "{\"url\":\"" + e.link("token=w&x=[1]") + "\"}";
    e.start({"listening " + e.link("x=[1]|^&token=t%7Cx{}")});
    auto w = e.f.window("main");
    ASSERT_TRUE(w->wait_for_navigation(10s)) << e.f.stderr_text();
    EXPECT_EQ(e.bodies(), (std::vector<std::string>{R"({"token":"t|x{}"})", "{}"}));
    EXPECT_EQ(w->navigations().size(), 1u);
}

TEST(EngineOutput, SecretsTheShellHandledNeverReachTheLog) {
    const std::string start = "Start-Token-4567", bearer = "Bearer-Secret-0123", window = "Win-Token-89ab";
    ScriptedEngine e;
    e.replies = {R"({"bearer":")" + bearer + R"("})", ""};
    e.replies[1] = "{\"url\":\"" + e.link("token=" + window) + "\"}";
    e.start({"listening " + e.link("token=" + start), "TOKEN=" + start, R"({"token":")" + window + R"("})",
             "token%3D" + window + "%26x", "Authorization: Bearer " + bearer, "bearer=" + bearer,
             "echo " + bearer + " as is", "shouting " + std::string("BEARER-SECRET-0123"),
             "url " + e.link("x=1").substr(0, 7) + "%3Ftoken%3D" + start, "done"});
    ASSERT_TRUE(e.f.wait_for_stderr("[engine] done\n")) << e.f.stderr_text();
    auto text = e.f.stderr_text();
    std::string lower = text;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (std::string s : {start, bearer, window}) {
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(lower.find(s), std::string::npos) << "secret leaked: " << s << "\n" << text;
    }
    EXPECT_NE(text.find("[engine] echo [REDACTED] as is\n"), std::string::npos) << text;
}

// An engine that leaves a helper holding its output: its death is seen when
// it dies, and what the helpers print later is logged but not acted on.
TEST(EngineOutput, StopDoesNotWaitForHelpersThatHoldTheEnginesOutput) {
    ShellFixture f;
    RawServer api(RawServer::reply("HTTP/1.1 200 OK\r\n\r\n{\"bearer\":\"b\"}"));
    write_script(f.exe_dir() / "murk",
                 "( while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo \"late " + api.base_url() +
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
