// The shell's own window flows on the GTK backend: the splash page hearing of
// an engine that ended early.
#include <thread>

#include "engine_output.hpp"
#include "engine_supervisor.hpp"
#include "engine_state.hpp"
#include "platform/sidecar.hpp"
#include "support.hpp"

namespace {

using gtktest::js;
using gtktest::pump_until;

class ShellWindows : public gtktest::GtkTest {};

std::string status_text(const platform::Window& w) {
    auto v = js(w, "(() => { const s = document.getElementById('status'); return s ? s.textContent : ''; })()");
    return v.is_string() ? v.get<std::string>() : "";
}

// The engine ends before the splash page has even loaded: its exit status
// must still reach the page.
TEST_F(ShellWindows, AnEngineThatEndsAtOnceStillReachesTheSplashPage) {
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
        std::thread task(engine_bootstrap, *gtktest::env().app, w, std::move(started->first), opened, exited);
        task.join();
        EXPECT_TRUE(exited->get());
        EXPECT_TRUE(pump_until([&] { return status_text(w) == c.status; }, std::chrono::seconds(20)))
            << c.script << ": " << status_text(w);
        // A reload of the splash page shows it again.
        ASSERT_TRUE(gtktest::reload(w));
        EXPECT_TRUE(pump_until([&] { return status_text(w) == c.status; }, std::chrono::seconds(20))) << c.script;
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
    std::thread(engine_watchdog, w, opened, std::chrono::milliseconds(0)).join();
    EXPECT_TRUE(pump_until([&] { return status_text(w) == "Still starting. This is taking longer than usual."; },
                           std::chrono::seconds(20)))
        << status_text(w);
}

}  // namespace
