// The navigation filter of the engine windows: its decision table.
#include <gtest/gtest.h>

#include "engine_state.hpp"
#include "navigation.hpp"
#include "support/raw_server.hpp"
#include "support/shell_fixture.hpp"
#include "test_clock.hpp"

namespace main_ {

namespace {

class Filter : public ::testing::Test {
protected:
    ShellFixture f;
    platform::App* app = nullptr;
    std::unique_ptr<RawServer> engine;
    std::string base;

    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(TestClock::Mode::Manual);

    void SetUp() override {
        f.manage(std::shared_ptr<Clock>(clock));
        app = &f.build();
        engine = std::make_unique<RawServer>([this](RawConnection& c) {
            c.read_request();
            std::string body = "{\"url\":\"" + base + "/?token=fresh\"}";
            c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        base = engine->base_url();
        for (const char* label : {"main", "settings"}) {
            platform::WindowDescription d;
            d.label = label;
            ASSERT_TRUE(app->build_window(d));
        }
    }
    void connect() { app->state<SettingsLink>()->set({boost::urls::url(base + "/"), "b"}); }
};

}  // namespace

TEST_F(Filter, DecisionTable) {
    struct Case {
        bool connected;
        std::string target;
        bool allowed;
    } cases[] = {
        {false, base + "/", true},
        {true, "http://localhost:" + std::to_string(engine->port()) + "/", true},
        {true, "http://127.0.0.1:1/", true},
        {true, "https://127.0.0.1:" + std::to_string(engine->port()) + "/", true},
        {true, base + "/library", true},
        {true, base + "/?token=abc", true},
        {true, base + "/?x=1&token=", true},
        {true, base + "/?to%6Ben=abc", true},
        {true, base + "/", false},
        {true, base, false},
        {true, base + "/?window=settings", false},
        {true, base + "/?mytoken=abc", false},
        {true, base + "/?#x", false},
        {true, base + "/?#", false},
        {true, "clipvane://localhost/index.html", true},
        // Characters the web view leaves raw in a query or fragment.
        {true, base + "/?x=[1]", false},
        {true, base + "/?x={}", false},
        {true, base + "/?x=|", false},
        {true, base + "/?x=^", false},
        {true, base + "/?x=`", false},
        {true, base + "/?x=\\", false},
        {true, base + "/?q=%zz", false},
        {true, base + "/?q=%", false},
        {true, base + "/#a|b", false},
        {true, base + "/#a#b", false},
        {true, base + "/?x=[1]&token=abc", true},
        {true, base + "/?token=a|b#c|d", true},
        {true, base + "/a|b?x=[1]", true},
    };
    for (auto& c : cases) {
        if (c.connected) connect();
        auto filter = reconnect_navigation(*app, "main");
        auto before = f.window("main")->navigations().size();
        EXPECT_EQ(filter(c.target), c.allowed) << c.target;
        // A cancelled navigation sends the window to a fresh link instead.
        EXPECT_EQ(f.window("main")->navigations().size(), before + (c.allowed ? 0 : 1)) << c.target;
        if (!c.allowed) { EXPECT_EQ(f.window("main")->navigations().back(), base + "/?token=fresh"); }
        app->state<SettingsLink>()->value.reset();
    }
}

TEST_F(Filter, SettingsWindowGetsItsPairAndOnlyItsOwnWindowMoves) {
    connect();
    auto filter = reconnect_navigation(*app, "settings");
    EXPECT_FALSE(filter(base + "/?window=settings"));
    ASSERT_EQ(f.window("settings")->navigations().size(), 1u);
    EXPECT_EQ(f.window("settings")->navigations()[0], base + "/?token=fresh&window=settings");
    EXPECT_TRUE(f.window("main")->navigations().empty());
}

TEST_F(Filter, FailedMintingStillCancels) {
    RawServer refusing([](RawConnection& c) {
        c.read_request();
        c.send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 22\r\n\r\n{\"error\":\"bad bearer\"}");
    });
    app->state<SettingsLink>()->set({boost::urls::url(refusing.base_url() + "/"), "b"});
    auto filter = reconnect_navigation(*app, "main");
    EXPECT_FALSE(filter(refusing.base_url() + "/"));
    EXPECT_TRUE(f.window("main")->navigations().empty()) << "the window stays on its page";
    EXPECT_EQ(f.stderr_text(), "[shell] /api/auth/window: bad bearer\n");
    // A request that brought no link counts towards the window's share all
    // the same: an engine that refuses every one is not asked more often.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(filter(refusing.base_url() + "/"));
    EXPECT_EQ(refusing.connections(), 3u);
}

TEST_F(Filter, AWindowLinkWithoutATokenCancelsWithoutNavigating) {
    RawServer bare([](RawConnection& c) {
        c.read_request();
        std::string body = "{\"url\":\"http://127.0.0.1:" + std::to_string(c.port()) + "/\"}";
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    app->state<SettingsLink>()->set({boost::urls::url(bare.base_url() + "/"), "b"});
    auto filter = reconnect_navigation(*app, "main");
    EXPECT_FALSE(filter(bare.base_url() + "/"));
    // The bare root again would be cancelled again, and so on for ever.
    EXPECT_TRUE(f.window("main")->navigations().empty());
    EXPECT_EQ(bare.connections(), 1u);
}

// An engine that answers every window link by sending the page back to its
// bare root would have the filter mint for as long as it keeps doing so.
TEST_F(Filter, EachWindowMintsAtMostThreeLinksInAnyTenSeconds) {
    using std::chrono::seconds;
    connect();
    auto main_filter = reconnect_navigation(*app, "main");
    auto settings_filter = reconnect_navigation(*app, "settings");
    const std::string burst =
        "[shell] window \"main\" keeps going back to the engine's root; no new window link for up to 10s\n";
    auto mints = [&] { return f.window("main")->navigations().size(); };

    // Mints at 0 s, 4 s and 8 s; at 9 s the window has had its share, and a
    // burst of refusals makes one line.
    for (auto step : {seconds(4), seconds(4), seconds(1)}) {
        EXPECT_FALSE(main_filter(base + "/"));
        clock->advance(step);
    }
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(main_filter(base + "/"));
    EXPECT_EQ(engine->connections(), 3u);
    EXPECT_EQ(mints(), 3u);
    EXPECT_EQ(f.stderr_text(), burst);

    // The other window has a share of its own, and pages with a token or
    // elsewhere on the engine still load.
    EXPECT_FALSE(settings_filter(base + "/?window=settings"));
    EXPECT_EQ(f.window("settings")->navigations().size(), 1u);
    EXPECT_TRUE(main_filter(base + "/?token=abc"));
    EXPECT_TRUE(main_filter(base + "/library"));

    // At 10 s the first mint is 10 s old: one more, then a new burst.
    clock->advance(seconds(1));
    EXPECT_FALSE(main_filter(base + "/"));
    EXPECT_EQ(mints(), 4u);
    EXPECT_FALSE(main_filter(base + "/"));
    EXPECT_FALSE(main_filter(base + "/"));
    EXPECT_EQ(mints(), 4u);
    EXPECT_EQ(engine->connections(), 5u);
    EXPECT_EQ(f.stderr_text(), burst + burst);
}

}  // namespace main_
