// The splash page in a real web view, served from the embedded asset table.
#include "support.hpp"

namespace {

using gtktest::js;
using platform::Window;
using platform::WindowContent;
using platform::WindowDescription;

// Loads the splash page in a web view and checks its texts, its icon and the class of its status
// element by running scripts in it. A test opens the page through splash(), which can set a launch
// value for the page to read, then may call the page's engineSlow and engineExited functions, and
// reads the outcome with state_of(). The strings here are the exact texts expected, so a change of
// wording in the page needs the same change here.
const std::string starting = "Starting the engine on this Mac\u2026";
const std::string slow_status = "Still starting. This is taking longer than usual.";
const std::string slow_hint =
    "A first launch after an update can take a few minutes. If nothing changes, quit and open Clipvane again.";
const std::string open_status = "Clipvane is already open on this Mac.";
const std::string open_hint =
    "Your library is in use by another Clipvane window (Stable or Dev). Quit that one, then open this again.";
const std::string key_status = "Your Clipvane library is encrypted, and this Mac doesn't have its key.";
const std::string key_hint = "Nothing was changed. Write to " CV_SUPPORT_EMAIL " and we'll help you get back in.";
const std::string general_hint =
    "Quit and open Clipvane again. If it keeps happening, run the app from Terminal to see the engine's log.";
// The code is text rather than a number because the page prints whatever value it was given,
// markup characters included.
std::string stopped(const std::string& code) { return "The engine stopped before it was ready (exit " + code + ")."; }

struct PageState {
    std::string status, hint;
    nlohmann::json cls;  // null when the attribute is absent
};

// One script reads all three values, so they belong to the same moment. A result that is not an
// array gives an empty state, and its empty status matches none of the expected texts.
PageState state_of(const Window& w) {
    auto v = js(w,
                "(() => { const s = document.getElementById('status'), h = document.getElementById('hint');"
                " return [s.textContent, h.textContent, s.getAttribute('class')]; })()");
    if (!v.is_array()) return {};
    return {v[0].get<std::string>(), v[1].get<std::string>(), v[2]};
}

Window splash(const std::string& label, std::optional<std::string> launch_script) {
    WindowDescription d;
    d.label = label;
    d.content = WindowContent::app("index.html");
    d.title = "Clipvane";
    d.inner_size = platform::LogicalSize{800, 600};
    // With no script the launch value stays undefined, which is a different case from an empty
    // string.
    if (launch_script) d.init_scripts.push_back(*launch_script);
    auto w = gtktest::open(std::move(d));
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value. A page
    // that fails to load is recorded, and the test goes on.
    EXPECT_TRUE(gtktest::wait_page(w, "/index.html"));
    return w;
}

class SplashPage : public gtktest::GtkTest {};

TEST_F(SplashPage, ShowsItsElementsAndTheIconFromTheTable) {
    auto w = splash("main", std::nullopt);
    auto v = js(w,
                "(() => { const img = document.querySelector('main img');"
                " return [document.title, document.documentElement.lang, img.getAttribute('src'), img.alt,"
                " img.complete && img.naturalWidth, img.naturalHeight, document.querySelector('h1').textContent,"
                " document.scripts.length, getComputedStyle(img).width]; })()");
    // The first 512 appears only when the icon has finished loading; before that the expression
    // gives false. So this shows that the image was served, not just named. 512 is its natural
    // size, 96px the width it is drawn at.
    EXPECT_EQ(v, nlohmann::json::parse(R"(["Clipvane","en","icon.png","",512,512,"Clipvane",1,"96px"])"));
    auto s = state_of(w);
    EXPECT_EQ(s.status, starting);
    EXPECT_EQ(s.hint, "");
    EXPECT_TRUE(s.cls.is_null());
}

struct Launch {
    const char* script;  // null: no launch script at all
    std::string status, hint;
};

TEST_F(SplashPage, ReadsTheLaunchValueOnce) {
    // Only the exact strings count. "Updated" differs in case, and the array ["updated"] would
    // equal the string under JavaScript's loose comparison, so that case catches a == in the page.
    const Launch cases[] = {
        {R"(window.__cvLaunch = "updated";)", "Finishing the update\u2026",
         "Your library and projects are just as you left them."},
        {R"(window.__cvLaunch = "first";)", starting,
         "The first launch asks for access to Photos. Everything stays on this Mac."},
        {R"(window.__cvLaunch = "";)", starting, ""},
        {R"(window.__cvLaunch = "Updated";)", starting, ""},
        {R"(window.__cvLaunch = ["updated"];)", starting, ""},
        {nullptr, starting, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "(no launch script)");
        // The launch script belongs to the window, so each case needs a new one rather than a
        // reload. The labels run from launch0 to launch5, so a window still closing never shares
        // its label with the next.
        auto w = splash("launch" + std::to_string(n++), c.script ? std::optional<std::string>(c.script) : std::nullopt);
        auto s = state_of(w);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.hint, c.hint);
        // A later change of the value is not read again.
        js(w, "window.__cvLaunch = 'first'; 0");
        EXPECT_EQ(state_of(w).hint, c.hint);
        (void)platform::gtk::close(w);
    }
}

TEST_F(SplashPage, UpdatedThenSlowShowsTheSlowTexts) {
    auto w = splash("main", R"(window.__cvLaunch = "updated";)");
    // The slow notice replaces both texts, the hint about the update included, but sets no class,
    // as a slow start is not an error. The closing 0 gives the script a plain result.
    js(w, "window.engineSlow(); 0");
    auto s = state_of(w);
    EXPECT_EQ(s.status, slow_status);
    EXPECT_EQ(s.hint, slow_hint);
    EXPECT_TRUE(s.cls.is_null());
}

// The calls run in order within one page load. A null class means that the attribute is absent.
struct Calls {
    std::vector<std::string> calls;
    std::string status, hint;
    nlohmann::json cls;
};

TEST_F(SplashPage, EngineSlowAndEngineExited) {
    // The latest exit wins, so 75 followed by 3 shows the general text, and 3 followed by 75 the
    // text for 75. A Number object prints as 78 but is not strictly equal to it, so it gets the
    // general text too.
    const Calls cases[] = {
        {{"engineSlow()"}, slow_status, slow_hint, nullptr},
        {{"engineExited(75)"}, open_status, open_hint, "error"},
        {{"engineExited(78)"}, key_status, key_hint, "error"},
        {{"engineExited(-1)"}, stopped("-1"), general_hint, "error"},
        {{"engineExited(1)"}, stopped("1"), general_hint, "error"},
        // Only the numbers 75 and 78 are recognised.
        {{"engineExited('75')"}, stopped("75"), general_hint, "error"},
        {{"engineExited(new Number(78))"}, stopped("78"), general_hint, "error"},
        // An engine that ended before the watchdog fired keeps its message.
        {{"engineExited(75)", "engineSlow()"}, open_status, open_hint, "error"},
        {{"engineSlow()", "engineExited(78)"}, key_status, key_hint, "error"},
        {{"engineExited(75)", "engineExited(3)"}, stopped("3"), general_hint, "error"},
        {{"engineExited(3)", "engineExited(75)"}, open_status, open_hint, "error"},
        {{"document.getElementById('status').className = 'a b'", "engineExited(2)"},
         stopped("2"),
         general_hint,
         "error"},
        // Texts are text, never markup.
        {{"engineExited('<b>x</b>')"}, stopped("<b>x</b>"), general_hint, "error"},
    };
    auto w = splash("main", R"(window.__cvLaunch = "";)");
    for (const auto& c : cases) {
        std::string script;
        for (const auto& call : c.calls) script += call + "; ";
        SCOPED_TRACE(script);
        // Each case needs a fresh document. Without the reload, an exit from the case before would
        // keep engineSlow from showing its text, and the error class would still be set.
        ASSERT_TRUE(gtktest::reload(w));
        // The calls go in as one script, such as "engineSlow(); engineExited(78); 0", so nothing
        // else runs between them.
        js(w, script + "0");
        auto s = state_of(w);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.hint, c.hint);
        EXPECT_EQ(s.cls, c.cls);
        // Counts elements inside the two texts. A value inserted as markup would turn <b> into an
        // element and make this 1.
        EXPECT_EQ(js(w, "document.querySelectorAll('#status *, #hint *').length"), 0);
    }
}

TEST_F(SplashPage, ErrorStateUsesTheErrorColour) {
    auto w = splash("main", std::nullopt);
    // Read before the exit call. Comparing it below shows that the error state changes the colour,
    // and not that the status text has it from the start.
    auto normal = js(w, "getComputedStyle(document.getElementById('status')).color");
    js(w, "engineExited(1); 0");
    EXPECT_EQ(js(w, "getComputedStyle(document.getElementById('status')).color"), "rgb(217, 83, 79)");
    EXPECT_NE(normal, "rgb(217, 83, 79)");
}

}  // namespace
