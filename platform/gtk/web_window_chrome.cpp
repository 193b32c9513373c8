// The window's chrome: the menu bar, the traffic lights of a window without
// a title bar, and the window operations the menus and the page ask for.
#include <cmath>

#include "gobject_ptr.hpp"
#include "web_window_internal.hpp"

namespace platform::gtk {

namespace {

// Traffic lights: their side and gap; their default inset from the top-left
// corner; the part of the inset above the buttons' centre line.
constexpr int light_side = 12;
constexpr int light_gap = 8;
constexpr LogicalPosition default_light_inset{12, 16};
constexpr int light_centre_offset = light_side / 2;

// The provider covers the whole default screen, so one load serves every later window and further
// calls return at once. The flag has no lock, so calls belong on the main thread, like other GTK
// work.
void install_light_style() {
    static bool done = false;
    if (done) return;
    done = true;
    const glib::GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(),
                                    "button.clipvane-light { min-width: 12px; min-height: 12px; padding: 0;"
                                    " margin: 0; border-radius: 50%; border: 1px solid rgba(0,0,0,0.15);"
                                    " box-shadow: none; background-image: none; }"
                                    "button.clipvane-light.close { background-color: #ff5f57; }"
                                    "button.clipvane-light.minimize { background-color: #febc2e; }"
                                    "button.clipvane-light.zoom { background-color: #28c840; }"
                                    "button.clipvane-light:disabled { background-color: #c8c8c8; }",
                                    -1, nullptr);
    // The screen keeps its own reference.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

void WebWindow::add_traffic_lights(GtkWidget* overlay, const WindowDescription& desc) {
    // No title bar: the page reaches the window's top edge and moves the
    // window through its drag regions. An empty, never shown title-bar
    // widget gives a client-decorated window without a bar (resize
    // borders stay). Close, minimize and zoom sit over the page at the
    // inset, where the page leaves room for them.
    GtkWidget* no_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // Keeps a later gtk_widget_show_all on the window from showing the empty bar.
    gtk_widget_set_no_show_all(no_bar, TRUE);
    gtk_window_set_titlebar(gtk_window(), no_bar);

    install_light_style();
    auto inset = desc.traffic_light_inset.value_or(default_light_inset);
    GtkWidget* lights = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, light_gap);
    gtk_widget_set_halign(lights, GTK_ALIGN_START);
    gtk_widget_set_valign(lights, GTK_ALIGN_START);
    gtk_widget_set_margin_start(lights, std::max(0, static_cast<int>(std::lround(inset.x))));
    // The inset's y names the buttons' centre line, while a margin is measured to their top edge.
    // The default 16 gives 16 - 6 = 10, so a 12 pixel button spans 10 to 22 around 16. An inset of
    // 4 would give -2 and is held at 0, since GTK margins cannot be negative.
    gtk_widget_set_margin_top(lights, std::max(0, static_cast<int>(std::lround(inset.y)) - light_centre_offset));
    struct Light {
        const char* style;
        const char* tip;
        // A plain function pointer, so the entries' lambdas can capture nothing and get the window
        // as an argument.
        void (*act)(WebWindow&);
    };
    static const Light all[] = {
        {"close", "Close", [](WebWindow& w) { gtk_window_close(w.gtk_window()); }},
        {"minimize", "Minimize", [](WebWindow& w) { gtk_window_iconify(w.gtk_window()); }},
        {"zoom", "Zoom", [](WebWindow& w) { w.toggle_maximize(); }},
    };
    for (const auto& l : all) {
        GtkWidget* b = gtk_button_new();
        gtk_widget_set_size_request(b, light_side, light_side);
        // Keyboard focus stays where it was, for instance in the page, when a light is clicked.
        gtk_widget_set_can_focus(b, FALSE);
        gtk_widget_set_tooltip_text(b, l.tip);
        gtk_style_context_add_class(gtk_widget_get_style_context(b), "clipvane-light");
        gtk_style_context_add_class(gtk_widget_get_style_context(b), l.style);
        // The click handler is a C callback without captures and its data slot already carries the
        // weak window, so the action travels on the button itself. The handler must cast it back
        // to exactly this function type.
        g_object_set_data(G_OBJECT(b), "clipvane-act", reinterpret_cast<gpointer>(l.act));
        connect(b, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                    auto act =
                        reinterpret_cast<void (*)(WebWindow&)>(g_object_get_data(G_OBJECT(button), "clipvane-act"));
                    // The lock keeps the window object alive during the action; the window_ check
                    // matters because the actions pass gtk_window() to GTK unchecked.
                    if (auto self = self_of(data); self && self->window_) act(*self);
                }),
                weak_from_this());
        // Compared as a string_view because == on two char pointers would compare addresses. An
        // insensitive button also picks up the grey :disabled style.
        if (std::string_view(l.style) == "zoom") gtk_widget_set_sensitive(b, desc.resizable);
        gtk_box_pack_start(GTK_BOX(lights), b, FALSE, FALSE, 0);
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), lights);
}

void WebWindow::install_menu_bar() {
    if (!window_) return;
    if (menu_bar_) {
        // Destroying the bar also takes it out of box_. The pointer is cleared at once because the
        // return below may leave the window without a new bar, and chrome_height() reads
        // menu_bar_.
        gtk_widget_destroy(menu_bar_);
        menu_bar_ = nullptr;
    }
    if (!backend_->menu.has_menu()) return;
    // The actions hold the window weakly, so a menu item cannot keep it alive and does nothing
    // once it is gone.
    const WeakWindow weak = weak_from_this();
    MenuActions actions;
    actions.custom = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->app_->dispatch_menu_event(id);
    };
    // Unlike the custom action, which needs only app_, this one checks window_ too, because
    // run_predefined() uses the GTK window and the view without checking them.
    actions.predefined = [weak](Predefined p) {
        if (auto self = weak.lock(); self && self->window_) self->run_predefined(p);
    };
    actions.app_name = app_->package_info().name;
    menu_bar_ = backend_->menu.render(accel_, actions);
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    // Packing puts the bar after the children already in the box; moving it to index 0 places it
    // on top.
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
}

// Gives the height the menu bar takes, in GTK's logical pixels, or 0 when there is no bar or it is
// hidden.
int WebWindow::chrome_height() const {
    if (!menu_bar_ || !gtk_widget_get_visible(menu_bar_)) return 0;
    int allocated = gtk_widget_get_allocated_height(menu_bar_);
    // GTK reports an allocation of 1 for a widget not yet laid out, so only a larger value counts
    // as real. Before that the natural height stands in as the estimate.
    if (gtk_widget_get_realized(menu_bar_) && allocated > 1) return allocated;
    int min = 0, natural = 0;
    gtk_widget_get_preferred_height(menu_bar_, &min, &natural);
    return natural;
}

void WebWindow::start_dragging() {
    // An unrealized widget has no GdkWindow to query below.
    if (!window_ || !gtk_widget_get_realized(window_)) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    // Only while the button is still down: a move begun after the release
    // would leave the window stuck to the pointer until the next click.
    GdkModifierType mask{};
    gdk_window_get_device_position(gtk_widget_get_window(window_), pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    int x = 0, y = 0;
    // The move needs root coordinates, which the device gives directly. Button 1 is the same one
    // the mask test found held down.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk_window(), 1, x, y, gtk_get_current_event_time());
}

// Shared by the zoom light, the menu and the page's command, so the resizable_ check here covers
// all three. The current state is asked of GTK rather than read from maximized_.
void WebWindow::toggle_maximize() {
    if (!window_ || !resizable_) return;
    if (gtk_window_is_maximized(gtk_window())) gtk_window_unmaximize(gtk_window());
    else gtk_window_maximize(gtk_window());
}

// Requires an open window: the caller checks window_ first, and nearly every case uses win or
// view_ directly.
void WebWindow::run_predefined(Predefined p) {
    GtkWindow* win = gtk_window();
    auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(view_, command); };
    switch (p) {
        case Predefined::About: {
            const auto& pkg = app_->package_info();
            gtk_show_about_dialog(win, "program-name", pkg.name.c_str(), "version", pkg.version.c_str(), "comments",
                                  pkg.description.c_str(), nullptr);
            break;
        }
        case Predefined::Hide:
            // Hide minimizes all of the backend's open windows, not just this one; a window
            // already closed returns null and is skipped.
            for (const auto& w : backend_->open_windows()) {
                if (auto* g = w->gtk_window()) gtk_window_iconify(g);
            }
            break;
        case Predefined::Quit: app_->exit(0); break;
        // This requests a close as a window manager's button would, so delete-event handlers still
        // run and may refuse it.
        case Predefined::CloseWindow: gtk_window_close(win); break;
        case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case Predefined::Fullscreen:
            // GTK 3 offers no query for full screen, so the choice rests on the tracked flag,
            // which is not changed here.
            if (fullscreen_) gtk_window_unfullscreen(win);
            else gtk_window_fullscreen(win);
            break;
        case Predefined::Minimize: gtk_window_iconify(win); break;
        case Predefined::Maximize: toggle_maximize(); break;
        // These entries are accepted and do nothing. Naming them instead of using a default lets a
        // compiler warn when a new Predefined value has no case.
        case Predefined::Separator:
        case Predefined::Services:
        case Predefined::HideOthers: break;
    }
}

}  // namespace platform::gtk
