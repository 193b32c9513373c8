// The window's size, position and state: what callers set and read, and
// what the window manager reports back.
#include <cmath>

#include "web_window_internal.hpp"

namespace platform::gtk {

namespace {

// Of a window restored onto a monitor, at least this much (logical pixels,
// each way) must show so it can be grabbed again.
constexpr int reachable_side = 48;
// The extent assumed for a restored window whose saved size is unknown.
constexpr int unknown_extent = 100;

bool on_some_monitor(GdkDisplay* display, int x, int y, int w, int h) {
    GdkRectangle want{x, y, std::max(w, 1), std::max(h, 1)};
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area, common;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        // Enough of the window must be reachable to grab it again.
        if (gdk_rectangle_intersect(&want, &area, &common) && common.width >= reachable_side &&
            common.height >= reachable_side)
            return true;
    }
    return false;
}

}  // namespace

void WebWindow::apply_sizes(GtkWidget* overlay, const WindowDescription& desc) {
    // Sizes are the web content's: the menu bar above it comes on top.
    int chrome = chrome_height();
    if (desc.min_inner_size)
        gtk_widget_set_size_request(overlay, static_cast<int>(std::lround(desc.min_inner_size->width)),
                                    static_cast<int>(std::lround(desc.min_inner_size->height)));
    if (desc.inner_size) {
        int w = static_cast<int>(std::lround(desc.inner_size->width));
        int h = static_cast<int>(std::lround(desc.inner_size->height));
        if (desc.resizable) gtk_window_set_default_size(gtk_window(), w, h + chrome);
        else gtk_widget_set_size_request(overlay, w, h);
    }
}

int WebWindow::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

void WebWindow::resize(int width, int height) {
    int w = 0, h = 0;
    gtk_window_get_size(gtk_window(), &w, &h);
    gtk_window_resize(gtk_window(), width, height);
    pending_size_ = PendingSize{{width, height}, {w, h}};
}

std::pair<int, int> WebWindow::current_size() const {
    if (pending_size_) return pending_size_->asked;
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window(), &width, &height);
    return {width, height};
}

std::expected<PhysicalSize, std::string> WebWindow::inner_size_impl() {
    return query<PhysicalSize>([](WebWindow& w) -> std::expected<PhysicalSize, std::string> {
        // A size just set (by a restore, say) counts at once, as callers
        // expect of a size they have set.
        auto [width, height] = w.current_size();
        int s = w.scale();
        height = std::max(0, height - w.chrome_height());
        return PhysicalSize{static_cast<unsigned>(width * s), static_cast<unsigned>(height * s)};
    });
}

std::expected<double, std::string> WebWindow::scale_factor_impl() {
    return query<double>([](WebWindow& w) -> std::expected<double, std::string> { return w.scale(); });
}

std::expected<void, std::string> WebWindow::set_size_impl(LogicalSize size) {
    return on_main(
        [size](WebWindow& w) {
            w.resize(static_cast<int>(std::lround(size.width)),
                     static_cast<int>(std::lround(size.height)) + w.chrome_height());
        },
        false);
}

std::expected<WindowGeometry, std::string> WebWindow::geometry_impl() {
    return query<WindowGeometry>([](WebWindow& w) -> std::expected<WindowGeometry, std::string> {
        GtkWindow* win = w.gtk_window();
        int width = 0, height = 0, x = 0, y = 0;
        gtk_window_get_size(win, &width, &height);
        gtk_window_get_position(win, &x, &y);
        // A maximized or full-screen window keeps the size it will return to.
        if ((w.maximized_ || w.fullscreen_) && w.normal_size_ && w.normal_position_) {
            std::tie(width, height) = *w.normal_size_;
            std::tie(x, y) = *w.normal_position_;
        }
        int s = w.scale();
        WindowGeometry g;
        g.size = {static_cast<unsigned>(std::max(width, 0) * s), static_cast<unsigned>(std::max(height, 0) * s)};
        g.position = {x * s, y * s};
        g.maximized = gtk_window_is_maximized(win);
        g.visible = gtk_widget_get_visible(w.window_);
        g.decorated = gtk_window_get_decorated(win);
        g.fullscreen = w.fullscreen_;
        return g;
    });
}

std::expected<void, std::string> WebWindow::apply_geometry_impl(const WindowGeometry& g, unsigned flags) {
    return on_main(
        [g, flags](WebWindow& w) {
            GtkWindow* win = w.gtk_window();
            int s = w.scale();
            if (flags & state_flags::decorations) gtk_window_set_decorated(win, g.decorated);
            int width = static_cast<int>(g.size.width) / s, height = static_cast<int>(g.size.height) / s;
            if ((flags & state_flags::size) && w.resizable_) w.resize(width, height);
            // A position on no present monitor (one since unplugged) is not
            // restored: the window would open out of reach.
            if ((flags & state_flags::position) &&
                on_some_monitor(gtk_widget_get_display(w.window_), g.position.x / s, g.position.y / s,
                                width > 0 ? width : unknown_extent, height > 0 ? height : unknown_extent))
                gtk_window_move(win, g.position.x / s, g.position.y / s);
            if (flags & state_flags::maximized) {
                if (g.maximized) gtk_window_maximize(win);
                else gtk_window_unmaximize(win);
            }
            if (flags & state_flags::fullscreen) {
                if (g.fullscreen) gtk_window_fullscreen(win);
                else gtk_window_unfullscreen(win);
            }
            // A window saved hidden is not hidden again: it could not be
            // brought back by the user.
            if ((flags & state_flags::visible) && g.visible) gtk_widget_show(w.window_);
        },
        false);
}

void WebWindow::on_window_state(GdkEventWindowState* e) {
    maximized_ = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
}

void WebWindow::on_configure() {
    if (!window_) return;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(gtk_window(), &w, &h);
    if (pending_size_ && (std::pair{w, h} == pending_size_->asked || std::pair{w, h} != pending_size_->before))
        pending_size_.reset();
    if (maximized_ || fullscreen_) return;
    gtk_window_get_position(gtk_window(), &x, &y);
    normal_size_ = {w, h};
    normal_position_ = {x, y};
}

}  // namespace platform::gtk
