// Windows of the GTK backend: init scripts, navigation filter, command
// bridge, closing, sizes.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "support.hpp"
#include "window_front_checks.hpp"

namespace {

using gtktest::js;
using gtktest::pump_until;
using platform::Window;
using platform::WindowContent;
using platform::WindowDescription;
namespace pg = platform::gtk;

// The 640x480 size is relied on later: CallsFromOtherThreadsReachTheMainThread expects it,
// multiplied by the scale factor.
WindowDescription page(const std::string& label, WindowContent content) {
    WindowDescription d;
    d.label = label;
    d.content = std::move(content);
    d.title = "test";
    d.inner_size = platform::LogicalSize{640, 480};
    return d;
}

// Inherits SetUp and TearDown, so a test starts after the previous one's windows were closed and
// can use the label "main" again.
class Windows : public gtktest::GtkTest {};

TEST_F(Windows, InitScriptsRunFirstInOrderOnEveryLoadOfTheTopFrame) {
    auto d = page("main", WindowContent::app("test/order.html"));
    // Each script appends to whatever list is there, so a wrong order, a missing script or a
    // script run twice in one document would all show up in __order.
    d.init_scripts = {"window.__order = (window.__order || []).concat('init1');",
                      "window.__order = (window.__order || []).concat('init2');"};
    auto w = gtktest::open(std::move(d));
    // First what the page's own script found when it ran, then the list after it added itself. The
    // first half proves that both init scripts ran before the page's script.
    const auto expected = nlohmann::json::parse(R"([["init1","init2"],["init1","init2","page"]])");

    ASSERT_TRUE(gtktest::wait_page(w, "/test/order.html"));
    EXPECT_EQ(js(w, "[window.__pageSaw, window.__order]"), expected);
    // Frames other than the top one get none of them.
    ASSERT_TRUE(pump_until([&] { return js(w, "window.__frameSawInit") == false; }));

    // A page the window moves to gets them again...
    js(w, "location.href = 'other.html'; 0");
    // The suffix differs from the first page's, so the old page cannot satisfy this wait.
    ASSERT_TRUE(gtktest::wait_page(w, "/test/other.html"));
    EXPECT_EQ(js(w, "[window.__pageSaw, window.__order]"), expected);

    // ...and so does a reload.
    ASSERT_TRUE(gtktest::reload(w));
    // A new document starts with a fresh window object, so the list is back to three entries and
    // has not grown to six.
    EXPECT_EQ(js(w, "[window.__pageSaw, window.__order]"), expected);
}

TEST_F(Windows, NavigationFilterCancelsAndRedirects) {
    // The filter has to be in the description before the window exists, so it reaches the window
    // through this shared slot. The slot is still empty while build_window runs, which is why the
    // filter tests it before use.
    auto holder = std::make_shared<std::optional<Window>>();
    auto seen = std::make_shared<std::vector<std::string>>();
    auto main_thread = std::this_thread::get_id();
    auto off_main = std::make_shared<std::atomic<int>>(0);
    auto d = page("main", WindowContent::app("test/landing.html"));
    // Captures by value: the shared pointers are copied, so the filter and the test body look at
    // the same objects.
    d.on_navigation = [=](const std::string& url) {
        // Counted and checked at the end of the test. `seen` has no lock and relies on the filter
        // running on the main thread.
        if (std::this_thread::get_id() != main_thread) ++*off_main;
        seen->push_back(url);
        if (url.find("blocked") != std::string::npos) return false;
        if (url.find("redirect-me") != std::string::npos) {
            // The target contains neither "blocked" nor "redirect-me", so if the filter is asked
            // about it too, it lets it pass and no loop arises.
            if (*holder) (void)(*holder)->navigate(pg::app_url("test/other.html"));
            // The requested address is refused in either case; what loads is the page passed to
            // navigate().
            return false;
        }
        return true;
    };
    auto w = gtktest::open(std::move(d));
    *holder = w;
    ASSERT_TRUE(gtktest::wait_page(w, "/test/landing.html"));
    ASSERT_FALSE(seen->empty());
    EXPECT_EQ(seen->front(), "clipvane://localhost/test/landing.html");  // the first load is asked too

    // __stay lives on the window object, so a newly loaded document would not have it. That lets
    // the check below tell an untouched page from one that was loaded again.
    js(w, "window.__stay = 1; location.href = 'blocked.html'; 0");
    ASSERT_TRUE(pump_until([&] { return std::ranges::count(*seen, "clipvane://localhost/test/blocked.html") == 1; }));
    // Cancelled: still the same page, with its state.
    EXPECT_EQ(js(w, "[location.pathname, window.__stay]"), nlohmann::json::parse(R"(["/test/landing.html",1])"));

    js(w, "location.href = 'redirect-me.html'; 0");
    ASSERT_TRUE(gtktest::wait_page(w, "/test/other.html"));
    // wait_page has shown where the window ended up; this shows that the filter was asked about
    // the original address, and just once.
    EXPECT_EQ(std::ranges::count(*seen, "clipvane://localhost/test/redirect-me.html"), 1);
    EXPECT_EQ(*off_main, 0);
}

// Bridge calls as page script makes them; answers "ok" or "refused: <error>".
nlohmann::json call(const Window& w, const std::string& command) {
    // dump() turns the command into a quoted and escaped script literal. The async function
    // catches the rejection itself, so a refusal comes back as an ordinary string and js() does
    // not record a failure.
    return js(w, "(async () => { try { await window.__clipvane.invoke(" + nlohmann::json(command).dump() +
                     "); return 'ok'; } catch (e) { return 'refused: ' + e.message; } })()");
}

// Collects the bridge calls reported for a window, refused ones included, each with its `allowed`
// flag. The mutex guards `calls`, so code that reads the vector directly has to hold it.
struct Recorder {
    std::mutex m;
    std::vector<pg::BridgeCall> calls;
    void attach(const Window& w) {
        pg::on_bridge_call(w, [this](const pg::BridgeCall& c) {
            std::lock_guard lock(m);
            calls.push_back(c);
        });
    }
    // Returns a copy made under the lock, so callers can compare or poll it without holding the
    // mutex.
    std::vector<std::pair<std::string, bool>> seen() {
        std::lock_guard lock(m);
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& c : calls) out.emplace_back(c.command, c.allowed);
        return out;
    }
    void clear() {
        std::lock_guard lock(m);
        calls.clear();
    }
};

// `detail` is the click count of the event: 1 for a single press, 2 for the second press of a
// double click. The event bubbles, so a listener higher up in the document sees it too.
void mouse(const Window& w, const std::string& element, int detail, int button = 0) {
    js(w, "document.getElementById('" + element +
              "').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: " + std::to_string(button) +
              ", detail: " + std::to_string(detail) + "})); 0");
}

// Five presses go in and two commands must come out: the first on "bar" starts a drag, the second,
// with a click count of 2, toggles maximizing. The child, the plain text and button 2 send
// nothing.
TEST_F(Windows, DragRegionsSendTheTwoWindowCommands) {
    Recorder rec;
    auto w = gtktest::open(page("main", WindowContent::app("test/drag.html")));
    rec.attach(w);
    ASSERT_TRUE(gtktest::wait_page(w, "/test/drag.html"));

    mouse(w, "bar", 1);
    mouse(w, "bar", 2);
    mouse(w, "child", 1);  // inside the region, but not the region itself
    mouse(w, "plain", 1);
    mouse(w, "bar", 1, 2);  // not the main button
    // Waits for at least two and not exactly two, so a surplus call ends the wait and then fails
    // the exact comparison below.
    ASSERT_TRUE(pump_until([&] { return rec.seen().size() >= 2; }));
    js(w, "0");  // one more round trip: nothing else may be on its way
    using Seen = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(rec.seen(),
              (Seen{{"plugin:window|start_dragging", true}, {"plugin:window|internal_toggle_maximize", true}}));
    // Taken only after seen() has returned, because seen() locks the same mutex and std::mutex is
    // not recursive.
    std::lock_guard lock(rec.m);
    EXPECT_EQ(rec.calls[0].window, "main");
    EXPECT_EQ(rec.calls[0].origin.kind, platform::PageOrigin::Kind::Local);
}

TEST_F(Windows, BridgeAllowsOnlyWhatTheGrantsAllow) {
    auto local = gtktest::open(page("main", WindowContent::app("test/landing.html")));
    ASSERT_TRUE(gtktest::wait_page(local, "/test/landing.html"));
    EXPECT_EQ(call(local, "plugin:window|start_dragging"), "ok");
    EXPECT_EQ(call(local, "plugin:window|internal_toggle_maximize"), "ok");
    // Granted, but the platform has no such command here.
    EXPECT_EQ(call(local, "plugin:window|title"), "refused: command \"plugin:window|title\" is not available");
    // No grant names this command, so the refusal is worded differently from the one for a granted
    // command that is not available.
    EXPECT_EQ(call(local, "plugin:dialog|open"),
              "refused: command \"plugin:dialog|open\" is not allowed for window \"main\" and this page");
    // A number in place of the command name is turned down as malformed, before any question of
    // grants.
    EXPECT_EQ(js(local,
                 "(async () => { try { await window.__clipvane.invoke(42); return 'ok'; }"
                 " catch (e) { return e.message; } })()"),
              "malformed bridge call: no command");

    gtktest::PageServer server("<!doctype html><title>engine</title>");
    auto remote = gtktest::open(page("settings", WindowContent::external(server.url())));
    ASSERT_TRUE(gtktest::wait_page(remote, "/"));
    Recorder rec;
    rec.attach(remote);
    EXPECT_EQ(call(remote, "plugin:window|start_dragging"), "ok");
    EXPECT_EQ(call(remote, "plugin:window|internal_toggle_maximize"), "ok");
    // "title" and "version" are granted just to local content in "main", so this remote page in
    // "settings" gets neither.
    EXPECT_NE(call(remote, "plugin:window|title"), "ok");
    EXPECT_NE(call(remote, "plugin:app|version"), "ok");
    {
        std::lock_guard lock(rec.m);
        // Two allowed calls and two refused ones: the hook reports refusals as well.
        ASSERT_EQ(rec.calls.size(), 4u);
        EXPECT_EQ(rec.calls[0].origin.kind, platform::PageOrigin::Kind::Remote);
        EXPECT_EQ(rec.calls[0].origin.url, server.url());
    }

    // Another host name, or another window label, matches no grant.
    auto by_name = gtktest::open(page("main-2", WindowContent::external(server.url("localhost"))));
    ASSERT_TRUE(gtktest::wait_page(by_name, "/"));
    EXPECT_NE(call(by_name, "plugin:window|start_dragging"), "ok");
    auto other = gtktest::open(page("other", WindowContent::app("test/landing.html")));
    ASSERT_TRUE(gtktest::wait_page(other, "/test/landing.html"));
    // The page is local and the command is granted to local content, but only for "main" and
    // "settings", so the label alone decides here.
    EXPECT_NE(call(other, "plugin:window|start_dragging"), "ok");
}

// A frame inside the page, from another origin, cannot reach the bridge at
// all: a call would otherwise be judged by the top page's origin.
TEST_F(Windows, FramesFromAnotherOriginCannotReachTheBridge) {
    // The frame tries three ways in: the raw message handler, the page's invoke function, and an
    // event sent to the parent document. Each attempt adds one word to `out`, and postMessage,
    // which works across origins, carries the list to the top page.
    gtktest::PageServer frame(
        "<!doctype html><script>(async () => {"
        " const out = [];"
        " try { const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.clipvane;"
        "   if (!h) out.push('no handler'); else { await h.postMessage({cmd: 'plugin:window|start_dragging'}); "
        "out.push('ok'); } }"
        " catch (e) { out.push('refused'); }"
        " try { await window.__clipvane.invoke('plugin:window|start_dragging'); out.push('ok'); } catch (e) { "
        "out.push('no invoke'); }"
        " try { parent.document.dispatchEvent(new CustomEvent('clipvane-bridge-call',"
        "   {detail: JSON.stringify({id: 1, cmd: 'plugin:window|start_dragging'})})); out.push('ok'); }"
        " catch (e) { out.push('no parent'); }"
        " parent.postMessage(JSON.stringify(out), '*'); })();</script>");
    gtktest::PageServer top(
        "<!doctype html><script>window.addEventListener('message', e => { window.__frameSaid = e.data; });</script>"
        "<iframe src='" +
        frame.url("localhost") + "'></iframe>");
    // This top page is itself granted start_dragging, so a call that slipped through from the
    // frame and was judged by the top page would be allowed and recorded.
    auto w = gtktest::open(page("main", WindowContent::external(top.url())));
    Recorder rec;
    rec.attach(w);
    ASSERT_TRUE(gtktest::wait_page(w, "/"));
    // `|| null` gives the poll a plain null until the message has come in.
    ASSERT_TRUE(pump_until([&] { return js(w, "window.__frameSaid || null").is_string(); }));
    // The frame sent the text of JSON.stringify, so this compares one string and not an array. The
    // third entry comes from parent.document, which throws for a page of another origin.
    EXPECT_EQ(js(w, "window.__frameSaid"), R"(["no handler","no invoke","no parent"])");
    js(w, "0");
    EXPECT_TRUE(rec.seen().empty());
    // The top page itself still can.
    EXPECT_EQ(call(w, "plugin:window|start_dragging"), "ok");
    // Exactly one entry proves that the recorder was working, so its empty list above means
    // something.
    EXPECT_EQ(rec.seen().size(), 1u);
}

TEST_F(Windows, AClosedWindowAnswersWithErrors) {
    auto w = gtktest::open(page("main", WindowContent::app("test/landing.html")));
    ASSERT_TRUE(gtktest::wait_page(w, "/test/landing.html"));
    std::vector<platform::WindowEvent::Kind> events;
    // Registered before the close, so both events are caught; the comparison below also fixes
    // their order.
    w.on_window_event([&](const platform::WindowEvent& e) { events.push_back(e.kind); });
    ASSERT_TRUE(pg::close(w));
    // The handle `w` outlives the window. From here on each call on it has to return an error or
    // an empty result.
    ASSERT_TRUE(pump_until([&] { return !gtktest::env().app->get_window("main"); }));
    EXPECT_EQ(events,
              (std::vector{platform::WindowEvent::Kind::CloseRequested, platform::WindowEvent::Kind::Destroyed}));
    EXPECT_FALSE(w.eval("1"));
    EXPECT_FALSE(w.navigate("clipvane://localhost/"));
    EXPECT_FALSE(w.show());
    EXPECT_FALSE(w.inner_size());
    EXPECT_FALSE(w.native_view());
    EXPECT_FALSE(pg::eval_with_result(w, "1"));
    cv_testing::expect_closed_window_refuses(w);
}

// The window front's checks, the same as on the fake.
TEST_F(Windows, FrontChecksSizesAndTheThreadRuleAsTheFakeDoes) {
    auto w = gtktest::open(page("main", WindowContent::app("test/landing.html")));
    ASSERT_TRUE(gtktest::wait_page(w, "/test/landing.html"));
    {
        SCOPED_TRACE("set_size");
        cv_testing::expect_set_size_checks(w);
    }
    {
        SCOPED_TRACE("apply_geometry");
        cv_testing::expect_bad_saved_sizes_are_skipped(w);
    }
    // native_view() has to succeed on this thread first, so that a refusal in the next check can
    // only be due to the thread.
    ASSERT_TRUE(w.native_view());
    cv_testing::expect_native_view_only_on_the_main_thread(w);
}

TEST_F(Windows, DescriptionSizesAreCheckedBeforeAWindowIsBuilt) {
    // Uses build_window directly, because open() throws when the build fails and the error text
    // would not be compared.
    auto& app = *gtktest::env().app;
    for (const auto& c : cv_testing::window_size_cases()) {
        // The shared table also holds valid sizes; those would open real windows here.
        if (c.valid) continue;
        SCOPED_TRACE(c.name);
        auto d = page("bad-size", WindowContent::app("test/landing.html"));
        d.inner_size = c.size;
        auto w = app.build_window(d);
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "invalid window size");
        // A refused description must leave no label behind; the next round uses "bad-size" again.
        EXPECT_FALSE(app.get_window("bad-size"));
    }
}

TEST_F(Windows, CallsFromOtherThreadsReachTheMainThread) {
    auto w = gtktest::open(page("main", WindowContent::app("test/landing.html")));
    ASSERT_TRUE(gtktest::wait_page(w, "/test/landing.html"));
    std::atomic<bool> done{false};
    std::expected<platform::PhysicalSize, std::string> size;
    std::expected<double, std::string> scale;
    std::thread worker([&] {
        (void)w.eval("window.__fromWorker = 7");
        // Plain variables, written before `done` is set and read by the test only after join(), so
        // they need no lock.
        size = w.inner_size();
        scale = w.scale_factor();
        done = true;
    });
    // The loop has to turn before join(): the worker's calls are answered on this thread, so
    // joining first would leave both waiting for each other.
    ASSERT_TRUE(pump_until([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(size) << size.error();
    ASSERT_TRUE(scale);
    // The description gave logical sizes and inner_size() answers in physical ones: at scale 2,
    // 640x480 becomes 1280x960.
    EXPECT_EQ(size->width, 640u * static_cast<unsigned>(*scale));
    EXPECT_EQ(size->height, 480u * static_cast<unsigned>(*scale));
    // eval() returns no script result to the worker, so the page is polled until the value shows
    // up.
    EXPECT_TRUE(pump_until([&] { return js(w, "window.__fromWorker") == 7; }));
    auto view = w.native_view();
    ASSERT_TRUE(view);
    EXPECT_TRUE(GTK_IS_WIDGET(*view));
}

TEST_F(Windows, SetSizeAndGeometryRoundTrip) {
    auto d = page("main", WindowContent::app("test/landing.html"));
    d.min_inner_size = platform::LogicalSize{300, 200};
    auto w = gtktest::open(std::move(d));
    ASSERT_TRUE(gtktest::wait_page(w, "/test/landing.html"));
    ASSERT_TRUE(w.set_size({920, 760}));
    // A size just set counts at once; the saved geometry is the window's
    // real one, so wait for the window to have it.
    EXPECT_EQ(w.inner_size()->width, 920u);
    // Waits for the saved geometry as well as inner_size(), since `g` below is taken from the
    // former.
    ASSERT_TRUE(pump_until([&] {
        auto s = w.inner_size();
        return w.geometry() && w.geometry()->size.width == 920 && s && s->width == 920 && s->height == 760;
    }));
    // The saved geometry applies back to the same size.
    auto g = w.geometry();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->visible);
    EXPECT_FALSE(g->fullscreen);
    ASSERT_TRUE(w.set_size({700, 500}));
    EXPECT_EQ(w.inner_size()->width, 700u);
    // Waits until the window really has the other size, so the return to 920x760 below can only
    // come from apply_geometry.
    ASSERT_TRUE(pump_until([&] { return w.geometry() && w.geometry()->size.width == 700; }));
    ASSERT_TRUE(w.apply_geometry(*g, platform::state_flags::all));
    EXPECT_TRUE(pump_until([&] {
        auto s = w.inner_size();
        return s && s->width == 920 && s->height == 760;
    }));
    // A negative width is refused with an error and not clamped to the minimum of 300x200.
    EXPECT_FALSE(w.set_size({-1, 10}));
}

}  // namespace
