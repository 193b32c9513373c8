// Pure helpers of the GTK backend: accelerators, dropped URIs, page origins.
#include <gdk/gdkkeysyms.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "gtk_backend.hpp"

namespace {

namespace pg = platform::gtk;

// Table tests for three helpers of the backend: accelerator text to a GDK key and modifier mask,
// dropped URIs to local paths, and page addresses to an origin kind. The tests share no state and
// need no window and no main loop. The accelerator test first runs spellings that must parse, then
// texts that must give an error and no key.
TEST(Accelerators, ParseTheMenuBarsNotation) {
    struct Case {
        const char* text;
        unsigned key, modifiers;
    };
    const Case cases[] = {
        {"CmdOrCtrl+N", GDK_KEY_n, GDK_CONTROL_MASK},
        {"CmdOrCtrl+,", GDK_KEY_comma, GDK_CONTROL_MASK},
        {"Alt+CmdOrCtrl+S", GDK_KEY_s, GDK_CONTROL_MASK | GDK_MOD1_MASK},
        {"CmdOrCtrl+Shift+S", GDK_KEY_s, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"CmdOrCtrl+=", GDK_KEY_equal, GDK_CONTROL_MASK},
        {"CmdOrCtrl+-", GDK_KEY_minus, GDK_CONTROL_MASK},
        {"CmdOrCtrl+0", GDK_KEY_0, GDK_CONTROL_MASK},
        {"CmdOrCtrl+BracketLeft", GDK_KEY_bracketleft, GDK_CONTROL_MASK},
        {"CmdOrCtrl+BracketRight", GDK_KEY_bracketright, GDK_CONTROL_MASK},
        {"cmdorctrl+shift+z", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
        {"CmdOrCtrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
        {"Super+KeyK", GDK_KEY_k, GDK_SUPER_MASK},
        {"Ctrl+Digit5", GDK_KEY_5, GDK_CONTROL_MASK},
        {"F11", GDK_KEY_F11, 0},
        {"Shift+F24", GDK_KEY_F24, GDK_SHIFT_MASK},
        {"Option+Escape", GDK_KEY_Escape, GDK_MOD1_MASK},
    };
    // Key and mask are compared apart, so a wrong split shows. "CmdOrCtrl++" must come out as
    // Control and the plus key, and "CmdOrCtrl+Shift+S" as the lower-case s with Shift in the
    // mask, not as the upper-case key.
    for (const auto& c : cases) {
        auto a = pg::parse_accelerator(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error();
        EXPECT_EQ(a->key, c.key) << c.text;
        EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
    }
    // F25 is one past F24, the highest function key in the table above, and F0 one below the
    // range. "CmdOrCtrl+" has a modifier but no key.
    for (const char* bad : {"", "CmdOrCtrl+", "Hyper+S", "CmdOrCtrl+Nope", "F0", "F25", "CmdOrCtrl+\xc3\xa9"}) {
        auto a = pg::parse_accelerator(bad);
        EXPECT_FALSE(a) << bad;
        if (!a) { EXPECT_NE(a.error().find("invalid accelerator"), std::string::npos); }
    }
}

TEST(DroppedUris, BecomeLocalPathsOnly) {
    // Entries that are not local files are dropped without failing the rest, and the order is
    // kept: seven URIs give four paths. An empty host and localhost both mean this machine.
    auto paths = pg::paths_from_uris({
        "file:///home/u/a.MOV", "file:///home/u/with%20space%20%E2%80%A6.mp4", "file://localhost/tmp/x.m4v",
        "file://other-host/tmp/remote.mov", "https://example.com/clip.mov", "not a uri",
        "file:///tmp/%2e%2e/etc",  // decoded, not resolved
    });
    EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/home/u/a.MOV", "/home/u/with space \xe2\x80\xa6.mp4",
                                                         "/tmp/x.m4v", "/tmp/../etc"}));
    EXPECT_TRUE(pg::paths_from_uris({}).empty());
}

TEST(PageOrigins, OurSchemeIsLocalContent) {
    EXPECT_EQ(pg::app_url("index.html"), "clipvane://localhost/index.html");
    EXPECT_EQ(pg::app_url("/test/x.html"), "clipvane://localhost/test/x.html");
    EXPECT_EQ(pg::page_origin("clipvane://localhost/index.html").kind, platform::PageOrigin::Kind::Local);
    EXPECT_EQ(pg::page_origin("CLIPVANE://localhost/").kind, platform::PageOrigin::Kind::Local);
    // The scheme must match as a whole and at the start: a longer scheme, or a file path that only
    // contains ours, stays remote.
    for (const char* remote : {"http://127.0.0.1:8765/", "https://127.0.0.1/", "about:blank", "",
                               "clipvanex://localhost/", "file:///tmp/clipvane://x"}) {
        auto o = pg::page_origin(remote);
        EXPECT_EQ(o.kind, platform::PageOrigin::Kind::Remote) << remote;
        EXPECT_EQ(o.url, remote);
    }
}

}  // namespace
