// The navigation filter of the engine windows: its decision table.
#include <gtest/gtest.h>

#include "engine_state.hpp"
#include "navigation.hpp"
#include "support/raw_server.hpp"
#include "support/shell_fixture.hpp"

namespace main_ {

namespace {

class Filter : public ::testing::Test {
protected:
    ShellFixture f;
    platform::App* app = nullptr;
    std::unique_ptr<RawServer> engine;
    std::string base;

    void SetUp() override {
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

}  // namespace main_
