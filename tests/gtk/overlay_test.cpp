// The overlay that covers the main window's page while an update installs,
// in a real web view over the splash page.
#include "support.hpp"
#include "updates.hpp"

namespace {

class InstallingOverlay : public gtktest::GtkTest {};

TEST_F(InstallingOverlay, CoversThePageOnceHoweverOftenItRuns) {
    platform::WindowDescription d;
    d.label = "main";
    d.content = platform::WindowContent::app("index.html");
    d.inner_size = platform::LogicalSize{800, 600};
    auto w = gtktest::open(std::move(d));
    ASSERT_TRUE(gtktest::wait_page(w, "/index.html"));
    // Scripts sent to a window run in order: once the marker is set, both runs are done.
    for (int run = 0; run < 2; ++run) ASSERT_TRUE(w.eval(std::string(updates::installing_overlay)));
    ASSERT_TRUE(w.eval("window.__cvBothRan = true;"));
    ASSERT_TRUE(gtktest::pump_until([&] { return gtktest::js(w, "window.__cvBothRan === true") == true; }));
    auto v = gtktest::js(w,
                         "(() => { const all = document.querySelectorAll('#cv-installing'), o = all[0];"
                         " const top = document.elementFromPoint(innerWidth / 2, innerHeight / 2);"
                         " return [all.length, o.parentElement === document.body, o.getAttribute('role'),"
                         " Array.from(o.querySelectorAll('p'), p => p.textContent),"
                         " top !== null && top.closest('#cv-installing') === o,"
                         " document.getElementById('status') !== null]; })()");
    EXPECT_EQ(v, nlohmann::json::parse(R"([1, true, "status",)"
                                       R"( ["Installing the update…", "Clipvane will reopen in a moment."],)"
                                       R"( true, true])"));
}

}  // namespace
