// The shell's own window flows on the GTK backend: the splash page hearing of
// an engine that ended early, and the settings window's width rule after the
// window state was restored.
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "engine_output.hpp"
#include "engine_supervisor.hpp"
#include "engine_state.hpp"
#include "menu_commands.hpp"
#include "platform/sidecar.hpp"
#include "support.hpp"
#include "test_clock.hpp"

namespace main_ {

namespace {

using gtktest::js;
using gtktest::pump_until;

// Runs the shell's window functions against real windows, with short shell scripts or a small
// local HTTP server in the engine's place. The bootstrap and the watchdog each run on a worker
// thread that is joined before the loop turns, so what they send has to outlast the page's
// loading; the tests then pump the loop and poll the page's status text. The settings test writes
// a saved window state before each opening and waits until the window settles at the expected
// size.
class ShellWindows : public gtktest::GtkTest {};

// Polled while the page may still be loading. A missing element or a result that is not a string
// gives an empty text, so the poll tries again instead of throwing.
std::string status_text(const platform::Window& w) {
    auto v = js(w, "(() => { const s = document.getElementById('status'); return s ? s.textContent : ''; })()");
    return v.is_string() ? v.get<std::string>() : "";
}

// The engine ends before the splash page has even loaded: its exit status
// must still reach the page.
TEST_F(ShellWindows, AnEngineThatEndsAtOnceStillReachesTheSplashPage) {
    // The script plays the engine, and the status is the exact text the page must end on. Codes 78
    // and 75 have texts of their own. A shell that kills itself with a signal leaves no exit code,
    // and the page then reads -1.
    struct Case {
        const char* script;
        std::string status;
    } cases[] = {
        {"exit 78", "Your Clipvane library is encrypted, and this Mac doesn't have its key."},
        {"exit 75", "Clipvane is already open on this Mac."},
        {"kill -9 $$", "The engine stopped before it was ready (exit -1)."},
    };
    for (const auto& c : cases) {
        platform::WindowDescription d;
        d.label = "main";
        d.content = platform::WindowContent::app("index.html");
        d.title = "Clipvane";
        d.inner_size = platform::LogicalSize{800, 600};
        auto w = gtktest::open(std::move(d));
        // Nothing of the page has loaded yet: the loop has not turned.
        auto started = platform::Command{"/bin/sh", {"-c", c.script}, {}}.spawn();
        ASSERT_TRUE(started) << started.error();
        auto opened = std::make_shared<std::atomic<bool>>(false);
        auto exited = std::make_shared<ExitedFlag>();
        // Joined at once, so the whole bootstrap has to finish without the main loop turning. A
        // step in it that waited for the main thread would hang the test.
        std::thread([&] {
            engine_bootstrap(*gtktest::env().app, w, std::make_unique<SidecarEvents>(std::move(started->first)), opened,
                             exited);
        }).join();
        // Checked before any pumping: the exit is on record when the bootstrap returns, not only
        // when the page has heard of it.
        EXPECT_TRUE(exited->get());
        EXPECT_TRUE(pump_until([&] { return status_text(w) == c.status; }, std::chrono::seconds(20)))
            << c.script << ": " << status_text(w);
        // A reload of the splash page shows it again.
        ASSERT_TRUE(gtktest::reload(w));
        EXPECT_TRUE(pump_until([&] { return status_text(w) == c.status; }, std::chrono::seconds(20))) << c.script;
        // Called by hand between cases, as each one opens a window labelled "main". The framework
        // calls it again after the last case, so it must bear being run twice in a row.
        TearDown();
    }
}

TEST_F(ShellWindows, TheSlowStartNoticeReachesASplashPageThatLoadsLater) {
    platform::WindowDescription d;
    d.label = "main";
    d.content = platform::WindowContent::app("index.html");
    d.title = "Clipvane";
    auto w = gtktest::open(std::move(d));
    auto opened = std::make_shared<std::atomic<bool>>(false);
    // The test clock takes the place of the real one, so the test need not sit through the
    // watchdog's delay. The opened flag stays false throughout, the state in which the notice is
    // due.
    TestClock clock;
    std::thread([&] { engine_watchdog(w, opened, clock); }).join();
    EXPECT_TRUE(pump_until([&] { return status_text(w) == "Still starting. This is taking longer than usual."; },
                           std::chrono::seconds(20)))
        << status_text(w);
}

// An engine whose API mints window links and serves a page.
struct WindowEngine {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    WindowEngine() {
        // The handler reads the port through this when a request comes. Handlers are registered
        // before the port is bound, so a copy taken here would still be 0.
        server.Post("/api/auth/window", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"url\":\"http://127.0.0.1:" + std::to_string(port) + "/?token=wtoken-0123456\"}",
                            "application/json");
        });
        server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>settings</title>", "text/html");
        });
        // Bound before the thread starts, so the port is set and base() is right as soon as the
        // constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~WindowEngine() {
        // Stopping the server makes its listen call return, which lets the thread end. Joining
        // first would wait forever.
        server.stop();
        thread.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

TEST_F(ShellWindows, RestoredSettingsWindowNarrowerThanItsPageIsWidened) {
    // An expected height left empty is not checked. A saved 800x600 must grow to a width of 920
    // and an inner height of 760, while 800x900 is tall enough and keeps 900 as its outer height.
    struct Case {
        unsigned width, height;  // as saved
        unsigned want_width;
        std::optional<unsigned> want_inner_height, want_outer_height;
    } cases[] = {
        {800, 600, 920, 760, std::nullopt},
        {800, 900, 920, std::nullopt, 900},
        // Wide enough: the rule leaves it alone (its height only as low as
        // the settings window's minimum allows).
        {1000, 500, 1000, 560, std::nullopt},
    };
    auto& app = *gtktest::env().app;
    app.manage(std::make_shared<SettingsLink>());
    WindowEngine engine;
    // Set before the menu action runs, so that the settings link is minted by the local server.
    app.state<SettingsLink>()->set({boost::urls::url(engine.base()), "bearer-0123456"});
    const auto file = app.paths().config / ".window-state.json";
    std::filesystem::create_directories(file.parent_path());
    for (const auto& c : cases) {
        {
            // The inner block closes the stream, so the state is fully written before the settings
            // window is opened. Truncating drops the state of the case before.
            std::ofstream out(file, std::ios::trunc);
            out << nlohmann::json{{"settings",
                                   {{"width", c.width},
                                    {"height", c.height},
                                    {"x", 40},
                                    {"y", 40},
                                    {"maximized", false},
                                    {"visible", true},
                                    {"decorated", true},
                                    {"fullscreen", false}}}}
                       .dump();
        }
        menu_action(app, "settings");
        auto w = app.get_window("settings");
        ASSERT_TRUE(w) << c.width << "x" << c.height;
        ASSERT_TRUE(gtktest::wait_page(*w, "window=settings"));
        // Gives false while a size cannot be read yet, so the same check serves for polling and
        // for the last look.
        auto settled = [&] {
            auto inner = w->inner_size();
            auto outer = w->geometry();
            if (!inner || !outer || inner->width != c.want_width) return false;
            if (c.want_inner_height && inner->height != *c.want_inner_height) return false;
            if (c.want_outer_height && outer->size.height != *c.want_outer_height) return false;
            return true;
        };
        EXPECT_TRUE(pump_until(settled, std::chrono::seconds(10)))
            << c.width << "x" << c.height << " became " << w->inner_size()->width << "x" << w->inner_size()->height;
        // Let any late resize land, then look again.
        js(*w, "0");
        EXPECT_TRUE(settled()) << c.width << "x" << c.height;
        (void)platform::gtk::close(*w);
        // Waits until the window is gone, so that the next case opens a new one and restores its
        // own saved state.
        ASSERT_TRUE(pump_until([&] { return !app.get_window("settings"); }));
    }
    // The app outlives this test, but the server behind the link does not, so the link is cleared.
    app.state<SettingsLink>()->value.reset();
}

}  // namespace

}  // namespace main_
