// File drops from another application: a drag source in its own process,
// moved by synthetic pointer events over a window of ours.
#include <gtk/gtk.h>

#include "child.hpp"
#include "support.hpp"

#ifdef CV_DRAG_SOURCE_BIN
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

namespace {

using gtktest::pump_until;
using platform::WindowEvent;
using Kind = platform::WindowEvent::Kind;

class FileDrops : public gtktest::GtkTest {};

TEST_F(FileDrops, ReportEnterOverDropAndLeaveWithPathsAndPositions) {
#ifndef CV_DRAG_SOURCE_BIN
    GTEST_SKIP() << "built without XTest";
#else
    GdkDisplay* display = gdk_display_get_default();
    if (!GDK_IS_X11_DISPLAY(display)) GTEST_SKIP() << "needs an X11 display";
    // The drag happens in the lower right corner of a 1600 x 1200 screen,
    // clear of the windows that tests running beside this one open at the
    // top left (the pointer and the screen are shared).
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &screen);
    if (screen.width < 1600 || screen.height < 1200) GTEST_SKIP() << "needs a screen of 1600 x 1200";
    platform::WindowDescription d;
    d.label = "main";
    d.content = platform::WindowContent::app("test/landing.html");
    d.inner_size = platform::LogicalSize{140, 240};
    d.min_inner_size = platform::LogicalSize{140, 240};
    auto w = gtktest::open(d);
    std::vector<WindowEvent> events;
    w.on_window_event([&](const WindowEvent& e) {
        if (e.kind != Kind::CloseRequested && e.kind != Kind::Destroyed && e.kind != Kind::PageLoaded)
            events.push_back(e);
    });
    ASSERT_TRUE(gtktest::wait_page(w, "/test/landing.html"));
    GtkWidget* view = GTK_WIDGET(*w.native_view());
    GtkWindow* win = GTK_WINDOW(gtk_widget_get_toplevel(view));
    gtk_window_move(win, 1450, 900);
    int vx = 0, vy = 0;
    ASSERT_TRUE(pump_until([&] {
        GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(win));
        int ox = 0, oy = 0, tx = 0, ty = 0;
        if (!top || !gtk_widget_translate_coordinates(view, GTK_WIDGET(win), 0, 0, &tx, &ty)) return false;
        gdk_window_get_origin(top, &ox, &oy);
        vx = ox + tx;
        vy = oy + ty;
        return ox >= 1450;
    }));

    gdk_window_raise(gtk_widget_get_window(GTK_WIDGET(win)));
    gtktest::Child source({CV_DRAG_SOURCE_BIN, "1320", "960", "file:///tmp/clips/a.MOV", "file:///tmp/notes%20one.txt",
                           "https://example.com/b.mov"},
                          {});
    ASSERT_TRUE(source.wait_line({"ready"}, std::chrono::seconds(30))) << source.log();

    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    // Each synthetic event is followed by a wait for the drag source to have
    // taken it (it says so), while this process's loop keeps turning to
    // answer the drag protocol: under load either side may lag far behind.
    auto source_said = [&](const std::string& line) {
        bool heard = pump_until([&] { return source.wait_line({line}, std::chrono::milliseconds(0)).has_value(); });
        EXPECT_TRUE(heard) << "the drag source never said \"" << line << "\":\n" << source.log();
        return heard;
    };
    auto at = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
    bool pressed = false;
    auto button = [&](bool down) {
        XTestFakeButtonEvent(x, 1, down, CurrentTime);
        XSync(x, False);
        pressed = down;
    };
    // The pointer is shared with every test on this display: never leave it held.
    struct Release {
        std::function<void()> run;
        ~Release() { run(); }
    } release{[&] {
        if (pressed) button(false);
        XCloseDisplay(x);
    }};
    auto move = [&](int px, int py) {
        XTestFakeMotionEvent(x, -1, px, py, CurrentTime);
        XSync(x, False);
    };
    auto drag_to = [&](int px, int py) {
        move(px, py);
        return source_said("motion " + at(px, py));
    };
    auto kinds = [&] {
        std::vector<Kind> out;
        for (const auto& e : events)
            if (out.empty() || out.back() != e.kind || e.kind != Kind::DragOver) out.push_back(e.kind);
        return out;
    };
    int scale = gtk_widget_get_scale_factor(view);
    const std::vector<std::filesystem::path> dragged{"/tmp/clips/a.MOV", "/tmp/notes one.txt"};

    // Dragged in, moved about, dropped.
    move(1370, 1010);
    button(true);
    ASSERT_TRUE(source_said("press " + at(1370, 1010)));
    for (int i = 1; i <= 15; ++i) ASSERT_TRUE(drag_to(1370 + i * 10, 1010 + i * 3));  // ends at (1520, 1055)
    ASSERT_TRUE(drag_to(1525, 1060));
    button(false);
    ASSERT_TRUE(source_said("drag-end"));
    ASSERT_TRUE(pump_until([&] { return !events.empty() && events.back().kind == Kind::DragDrop; }))
        << events.size() << " events";
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::DragEnter, Kind::DragOver, Kind::DragDrop}));
    EXPECT_EQ(events.front().paths, dragged);
    EXPECT_EQ(events.back().paths, dragged);
    // The drop lands where the window last heard the drag was. A source
    // still waiting for the answer to one position skips the next ones, so
    // that is one of the points dragged over, the last when nothing lags.
    ASSERT_TRUE(events.back().position);
    const auto dropped = *events.back().position;
    const auto& last_over = events[events.size() - 2];
    ASSERT_TRUE(last_over.position);
    EXPECT_EQ(dropped.x, last_over.position->x);
    EXPECT_EQ(dropped.y, last_over.position->y);
    bool dragged_over = dropped.x == (1525 - vx) * scale && dropped.y == (1060 - vy) * scale;
    for (int i = 1; i <= 15; ++i)
        dragged_over =
            dragged_over || (dropped.x == (1370 + i * 10 - vx) * scale && dropped.y == (1010 + i * 3 - vy) * scale);
    EXPECT_TRUE(dragged_over) << dropped.x << "," << dropped.y;

    // Dragged in and out again: the window hears it leave.
    events.clear();
    move(1370, 1010);
    button(true);
    ASSERT_TRUE(source_said("press " + at(1370, 1010)));
    for (int i = 1; i <= 15; ++i) ASSERT_TRUE(drag_to(1370 + i * 10, 1010 + i * 3));
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(drag_to(1520 - i * 19, 1055 + i * 10));  // out, below the source
    ASSERT_TRUE(pump_until([&] { return !events.empty() && events.back().kind == Kind::DragLeave; }))
        << events.size() << " events";
    button(false);
    ASSERT_TRUE(source_said("drag-end"));
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::DragEnter, Kind::DragOver, Kind::DragLeave}));
    EXPECT_FALSE(events.back().position);
#endif
}

}  // namespace
