// The menu bar and the menu commands.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_state.hpp"
#include "menu_commands.hpp"
#include "support/raw_server.hpp"
#include "support/shell_fixture.hpp"
#include "updates.hpp"

namespace main_ {

using platform::MenuEntry;
using platform::MenuItem;
using platform::Predefined;
using platform::Submenu;

namespace {

// One line per entry: an item's id, a predefined item's kind number, or a
// submenu's title followed by its entries.
std::string describe(const MenuEntry& e) {
    if (auto* i = std::get_if<MenuItem>(&e)) return i->id();
    // A separator gives "-" and the other predefined items "#", so the expected strings fix where
    // those items stand but not which ones they are.
    if (auto* p = std::get_if<Predefined>(&e)) return p == nullptr ? "" : (*p == Predefined::Separator ? "-" : "#");
    const auto& s = std::get<Submenu>(e);
    std::string out = *s.title() + "[";
    // The space follows each entry, the last one too, which is why a filled submenu ends in " ]",
    // as in "Go[menu:back menu:forward ]", and an empty one in "[]".
    for (auto& c : s.items()) out += describe(c) + " ";
    return out + "]";
}

// Unlike describe, this gives a submenu by its title alone. Loose items at the top level still
// show up by id or as "-" or "#", so a command that landed outside a submenu is seen.
std::vector<std::string> top_level(const platform::Menu& m) {
    std::vector<std::string> v;
    for (auto& e : m.items()) {
        if (auto* s = std::get_if<Submenu>(&e)) v.push_back(*s->title());
        else v.push_back(describe(e));
    }
    return v;
}

// The search relies on all_items reaching into submenus, since ids such as "settings" sit inside
// one. An unknown id gives an empty optional, which callers must check before they use it.
std::optional<MenuItem> find_item(const platform::Menu& m, const std::string& id) {
    for (auto& i : m.all_items())
        if (i.id() == id) return i;
    return std::nullopt;
}

}  // namespace

// build_menu_bar gets no menu here and so starts from the standard bar. The test reads the result
// back from the fake backend, as the bar that was really installed.
TEST(MenuBar, StandardBarGetsTheShellsCommandsAndSubmenus) {
    ShellFixture f;
    auto& app = f.build();
    ASSERT_TRUE(build_menu_bar(app));
    auto bar = f.backend().installed_menu();
    ASSERT_TRUE(bar);
    EXPECT_EQ(top_level(*bar), (std::vector<std::string>{"Clipvane", "File", "Edit", "View", "Go", "Window", "Help"}));
    // Clipvane, File, View and Go are compared entry by entry. Edit, Window and Help are checked
    // only by their titles above.
    auto entries = bar->items();
    EXPECT_EQ(describe(entries[0]), "Clipvane[# check_updates settings uninstall - # - # # - # ]");
    EXPECT_EQ(describe(entries[1]), "File[menu:new-short add_video - menu:find - # ]");
    EXPECT_EQ(describe(entries[3]),
              "View[menu:view:videos menu:view:projects menu:view:publish menu:view:timeline "
              "menu:view:library menu:view:people - menu:toggle-sidebar - menu:zoom-in menu:zoom-out "
              "menu:zoom-reset - # ]");
    EXPECT_EQ(describe(entries[4]), "Go[menu:back menu:forward ]");

    struct Expect {
        const char* id;
        // Ids and labels don't always agree: menu:view:timeline is labelled "Library" and
        // menu:view:library "Collections". Each row ties one label to one id, so swapping the two
        // fails.
        const char* label;
        // No value means that the item must have no shortcut at all.
        std::optional<std::string> accel;
        // Of the rows below, only "settings" starts disabled; this test never sets a SettingsLink.
        bool enabled;
    } items[] = {
        {"check_updates", "Check for Updates…", std::nullopt, true},
        {"settings", "Settings…", "CmdOrCtrl+,", false},
        {"uninstall", "Uninstall Clipvane…", std::nullopt, true},
        {"add_video", "Add Videos from Mac…", "CmdOrCtrl+O", true},
        {"menu:view:timeline", "Library", "CmdOrCtrl+4", true},
        {"menu:view:library", "Collections", "CmdOrCtrl+5", true},
        {"menu:toggle-sidebar", "Show or Hide Sidebar", "Alt+CmdOrCtrl+S", true},
        {"menu:zoom-in", "Zoom In", "CmdOrCtrl+=", true},
        {"menu:zoom-out", "Zoom Out", "CmdOrCtrl+-", true},
        {"menu:zoom-reset", "Actual Size", "CmdOrCtrl+0", true},
        {"menu:back", "Back", "CmdOrCtrl+BracketLeft", true},
        {"menu:forward", "Forward", "CmdOrCtrl+BracketRight", true},
    };
    for (auto& e : items) {
        auto item = find_item(*bar, e.id);
        // This has to stop the test, because the next line reads through the optional.
        ASSERT_TRUE(item) << e.id;
        auto s = item->snapshot();
        EXPECT_EQ(s.text, e.label) << e.id;
        EXPECT_EQ(s.accelerator, e.accel) << e.id;
        EXPECT_EQ(s.enabled, e.enabled) << e.id;
    }
    // The handles kept in the app's state must be the very items in the bar, not lookalikes, or a
    // later change through them would not show in the menu. Both ids were found in the loop above,
    // so the results can be dereferenced directly.
    EXPECT_TRUE(app.state<updates::CheckMenu>()->item.same_as(*find_item(*bar, "check_updates")));
    EXPECT_TRUE(app.state<SettingsMenu>()->item.same_as(*find_item(*bar, "settings")));
}

// The first entry is a separator and no submenu is called Edit, so there is no place to insert at.
// The three commands then stand loose at the top level, shown by their ids, and File, View and Go
// follow them.
TEST(MenuBar, BarWithoutApplicationSubmenuOrEditAppendsAtTheEnd) {
    ShellFixture f;
    auto& app = f.build();
    platform::Menu odd;
    ASSERT_TRUE(odd.append(Predefined::Separator));
    ASSERT_TRUE(odd.append(Submenu::create("Window", true, {})));
    ASSERT_TRUE(build_menu_bar(app, odd));
    auto bar = f.backend().installed_menu();
    EXPECT_EQ(top_level(*bar), (std::vector<std::string>{"-", "Window", "check_updates", "settings", "uninstall",
                                                         "File", "View", "Go"}));
}

// A submenu in first place is taken for the application's, whatever its title: "App" comes back as
// "Clipvane". File goes in before Edit, View and Go after it, and Help stays last.
TEST(MenuBar, MissingFileAndViewRemoveNothing) {
    ShellFixture f;
    auto& app = f.build();
    platform::Menu bar;
    ASSERT_TRUE(bar.append(Submenu::create("App", true, {Predefined::About})));
    ASSERT_TRUE(bar.append(Submenu::create("Edit", true, {})));
    ASSERT_TRUE(bar.append(Submenu::create("Help", true, {})));
    ASSERT_TRUE(build_menu_bar(app, bar));
    EXPECT_EQ(top_level(*f.backend().installed_menu()),
              (std::vector<std::string>{"Clipvane", "File", "Edit", "View", "Go", "Help"}));
}

// Gives each test a built app with a "main" window, the one whose page receives the forwarded menu
// actions.
class MenuAction : public ::testing::Test {
protected:
    ShellFixture f;
    platform::App* app = nullptr;
    void SetUp() override {
        app = &f.build();
        platform::WindowDescription d;
        d.label = "main";
        ASSERT_TRUE(app->build_window(d));
    }
    // The scripts add up over a test, so callers look at the last one or compare sizes before and
    // after.
    std::vector<std::string> main_scripts() { return f.window("main")->scripts(); }
};

// The part after "menu:" is written into the script as a JSON string. Quotes, tabs and control
// characters are therefore escaped, while "</script>", the solidus and é stay as they are.
TEST_F(MenuAction, ForwardsMenuIdsToThePageWithoutPrefix) {
    struct Case {
        const char* id;
        const char* script;
    } cases[] = {
        {"menu:view:timeline",
         "window.dispatchEvent(new CustomEvent('clipvane-menu', { detail: { action: \"view:timeline\" } }))"},
        {"menu:zoom-in", "window.dispatchEvent(new CustomEvent('clipvane-menu', { detail: { action: \"zoom-in\" } }))"},
        {"menu:", "window.dispatchEvent(new CustomEvent('clipvane-menu', { detail: { action: \"\" } }))"},
        {"menu:a\"b</script>",
         "window.dispatchEvent(new CustomEvent('clipvane-menu', { detail: { action: \"a\\\"b</script>\" } }))"},
        {"menu:caf\xc3\xa9\t/\x01",
         "window.dispatchEvent(new CustomEvent('clipvane-menu', { detail: { action: \"caf\xc3\xa9\\t/\\u0001\" } "
         "}))"},
        // Text that is not UTF-8 has no JSON string; the page gets an empty action.
        {"menu:\xff", "window.dispatchEvent(new CustomEvent('clipvane-menu', { detail: { action:  } }))"},
    };
    for (auto& c : cases) {
        menu_action(*app, c.id);
        // Calling back() on an empty list would be undefined, so the test stops here if nothing
        // was sent.
        ASSERT_FALSE(main_scripts().empty()) << c.id;
        EXPECT_EQ(main_scripts().back(), c.script);
    }
    auto before = main_scripts().size();
    // The prefix needs its colon and its lower case. "settings" is a known command, but it is
    // handled by the shell and not passed to the page.
    for (const char* ignored : {"menu", "MENU:x", "unknown", "", "settings"}) menu_action(*app, ignored);
    EXPECT_EQ(main_scripts().size(), before);
}

TEST_F(MenuAction, NoMainWindowNothingHappens) {
    f.window("main")->close();
    menu_action(*app, "menu:find");
    // The fake window can still be read after it was closed, which is how the test sees that no
    // script reached it.
    EXPECT_TRUE(f.window("main")->scripts().empty());
}

TEST_F(MenuAction, SettingsWithoutConnectionDoesNothing) {
    menu_action(*app, "settings");
    EXPECT_FALSE(f.window("settings"));
    EXPECT_EQ(f.stderr_text(), "");
}

namespace {
// The URL goes into the JSON body unescaped, so it must not hold a quote or backslash. The length
// is counted from the body, so it fits a URL of any size.
std::string window_reply(const std::string& url) {
    std::string body = "{\"url\":\"" + url + "\"}";
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
}  // namespace

class SettingsWindow : public MenuAction {
protected:
    std::unique_ptr<RawServer> server;
    // Starts a server that answers as the engine does and links the app to it. The query is put
    // right after the "/" and so has to begin with "?".
    void connect(std::string query = "?token=w1") {
        server = std::make_unique<RawServer>([this, query](RawConnection& c) {
            // The handler reads server only when a request arrives. By then the assignment is
            // done, so base_url() names the port this server really got.
            c.read_request();
            c.send(window_reply(server->base_url() + "/" + query));
        });
        app->state<SettingsLink>()->set({boost::urls::url(server->base_url() + "/"), "bearer-1"});
    }
    // Call this before the window is opened, as the saved size is applied when it is built. Only
    // the size varies; the other fields are fixed.
    void save_settings_geometry(unsigned w, unsigned h) {
        std::filesystem::create_directories(app->paths().config);
        std::ofstream(app->paths().config / ".window-state.json")
            << "{\"settings\":{\"width\":" << w << ",\"height\":" << h
            << ",\"x\":0,\"y\":0,\"maximized\":false,\"visible\":true,\"decorated\":true,\"fullscreen\":false}}";
    }
};

TEST_F(SettingsWindow, OpensOnAMintedLinkWithWindowSettings) {
    connect("?token=w1&x=a+b");
    menu_action(*app, "settings");
    auto w = f.window("settings");
    ASSERT_TRUE(w);
    const auto& d = w->description();
    EXPECT_EQ(d.content.kind, platform::WindowContent::Kind::External);
    // The minted query is kept as it came, "a+b" included, and window=settings is added at its
    // end.
    EXPECT_EQ(d.content.location, server->base_url() + "/?token=w1&x=a+b&window=settings");
    EXPECT_EQ(d.title, "Clipvane Settings");
    EXPECT_EQ(d.inner_size->width, 920);
    EXPECT_EQ(d.inner_size->height, 760);
    EXPECT_EQ(d.min_inner_size->width, 760);
    EXPECT_EQ(d.min_inner_size->height, 560);
    EXPECT_TRUE(d.resizable);
    EXPECT_EQ(d.init_scripts.size(), 1u);
    ASSERT_EQ(server->requests().size(), 1u);
    // The line end in the search text makes sure that the token is sent whole, with nothing after
    // it.
    EXPECT_NE(server->requests()[0].find("Authorization: Bearer bearer-1\r\n"), std::string::npos);

    // A second choice only brings the existing window forward.
    menu_action(*app, "settings");
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_TRUE(w->shown());
    EXPECT_TRUE(w->focused());
}

// The width alone decides whether the window is resized, and then each side is raised to at least
// 920 by 760. So 800x900 becomes 920x900, while 1000x500 is left alone although its height is
// below the minimum of 560.
TEST_F(SettingsWindow, NarrowRestoredWindowIsWidened) {
    struct Case {
        unsigned w, h;
        std::optional<std::pair<double, double>> resized;
    } cases[] = {
        {800, 600, std::pair{920.0, 760.0}},
        {800, 900, std::pair{920.0, 900.0}},
        {1000, 500, std::nullopt},
    };
    for (auto& c : cases) {
        // A settings window still open would only be brought forward, and the newly saved size
        // would never be read.
        if (auto old = f.window("settings")) old->close();
        connect();
        save_settings_geometry(c.w, c.h);
        menu_action(*app, "settings");
        auto w = f.window("settings");
        ASSERT_TRUE(w);
        auto set = w->last_set_size();
        // Once both sides agree on having a value, c.resized can be read below whenever set holds
        // one.
        ASSERT_EQ(set.has_value(), c.resized.has_value()) << c.w << "x" << c.h;
        if (set) {
            EXPECT_EQ(set->width, c.resized->first);
            EXPECT_EQ(set->height, c.resized->second);
        }
    }
}

// The reply names localhost and port 1, not the server that was asked. Such a link must not be
// opened, even though the request itself succeeded.
TEST_F(SettingsWindow, LinkOnAnotherOriginOpensNothing) {
    server = std::make_unique<RawServer>([](RawConnection& c) {
        c.read_request();
        c.send(window_reply("http://localhost:1/?token=x"));
    });
    app->state<SettingsLink>()->set({boost::urls::url(server->base_url() + "/"), "b"});
    menu_action(*app, "settings");
    EXPECT_FALSE(f.window("settings"));
}

TEST_F(SettingsWindow, BuildFailureIsReportedWithTokensHidden) {
    connect();
    // The hidden part ends at the space, so the rest of the message, " now", must still be
    // printed.
    f.backend().fail_create_window("cannot load http://127.0.0.1:1/?token=secret123 now");
    menu_action(*app, "settings");
    EXPECT_EQ(f.stderr_text(),
              "[settings] couldn't open window: cannot load http://127.0.0.1:1/?token=[REDACTED] now\n");
}

TEST_F(SettingsWindow, ShowFailureOfTheExistingWindowIsReported) {
    connect();
    menu_action(*app, "settings");
    // The window exists by now, so the second choice shows it instead of building one and fails
    // there. The message holds a bare "token=abc" without a URL, which has to be hidden too.
    f.window("settings")->fail_show("gone token=abc");
    menu_action(*app, "settings");
    EXPECT_EQ(f.stderr_text(), "[settings] couldn't open window: gone token=[REDACTED]\n");
}

}  // namespace main_
