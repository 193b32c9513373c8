#include "web_window.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>

#include "gobject_ptr.hpp"
#include "page_scripts.hpp"

namespace platform::gtk {

namespace {

// Window icons come as 32 x 32 RGBA pixels.
constexpr int icon_side = 32;
constexpr std::size_t icon_bytes = icon_side * icon_side * 4;
// Of a window restored onto a monitor, at least this much (logical pixels,
// each way) must show so it can be grabbed again.
constexpr int reachable_side = 48;
// The extent assumed for a restored window whose saved size is unknown.
constexpr int unknown_extent = 100;
// Traffic lights: their side and gap; their default inset from the top-left
// corner; the part of the inset above the buttons' centre line.
constexpr int light_side = 12;
constexpr int light_gap = 8;
constexpr LogicalPosition default_light_inset{12, 16};
constexpr int light_centre_offset = light_side / 2;
// How long a page may take to answer an evaluation, and how often the loop
// wakes to notice that time run out when it waits on the main thread.
constexpr auto page_answer_limit = std::chrono::seconds(20);
constexpr guint page_answer_poll_ms = 50;

using Weak = std::weak_ptr<WebWindow>;

// Signal handlers get a weak reference of their window as user data; it is
// freed with the handler. A window gone from C++ makes its handlers no-ops.
void connect(gpointer instance, const char* signal, GCallback cb, const Weak& w) {
    g_signal_connect_data(
        instance, signal, cb, new Weak(w), [](gpointer d, GClosure*) { delete static_cast<Weak*>(d); },
        GConnectFlags(0));
}

std::shared_ptr<WebWindow> self_of(gpointer data) { return static_cast<Weak*>(data)->lock(); }

constexpr const char* window_key = "clipvane-window";
constexpr const char* drag_command = "plugin:window|start_dragging";
constexpr const char* maximize_command = "plugin:window|internal_toggle_maximize";

// Adds a script run at document start in the top frame: in the page's own
// world, or in the named one.
void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world = nullptr) {
    using ScriptPtr = std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)>;
    const ScriptPtr s(
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_unref);
    webkit_user_content_manager_add_script(ucm, s.get());
}

bool offers_uri_list(GdkDragContext* ctx) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

// Files dragged in from another application. Drags that start inside our own
// web view (text, links, images) stay the page's business.
bool is_file_drag(GdkDragContext* ctx) { return gtk_drag_get_source_widget(ctx) == nullptr && offers_uri_list(ctx); }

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

// A JavaScript string literal of `s`.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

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

WebWindow::WebWindow(std::shared_ptr<BackendState> backend, const App& app, std::string label)
    : backend_(std::move(backend)), app_(app), label_(std::move(label)) {}

WebWindow::~WebWindow() {
    // Only the main thread may touch GTK; elsewhere the window stays until exit.
    if (window_ && backend_->loop->on_main_thread()) gtk_widget_destroy(window_);
}

std::shared_ptr<WebWindow> WebWindow::from_view(WebKitWebView* view) {
    if (!view) return nullptr;
    auto* w = static_cast<Weak*>(g_object_get_data(G_OBJECT(view), window_key));
    return w ? w->lock() : nullptr;
}

std::expected<std::shared_ptr<WebWindow>, std::string> WebWindow::create(std::shared_ptr<BackendState> backend,
                                                                         const App& app,
                                                                         const WindowDescription& desc) {
    if (!backend->loop->on_main_thread()) return std::unexpected("windows are built on the main thread");
    if (!backend->context) return std::unexpected("the web context is not ready");
    auto w = std::make_shared<WebWindow>(std::move(backend), app, desc.label);
    w->build(desc);
    return w;
}

void WebWindow::build(const WindowDescription& desc) {
    filter_ = desc.on_navigation;
    resizable_ = desc.resizable;
    create_toplevel(desc);
    auto scripts = content_manager(desc);
    GtkWidget* overlay = create_view(scripts.get());
    if (desc.title_bar == TitleBarStyle::Overlay) add_traffic_lights(overlay, desc);
    install_menu_bar();
    gtk_widget_show_all(box_);
    apply_sizes(overlay, desc);
    connect_view_signals();
    connect_window_signals();
    std::string url =
        desc.content.kind == WindowContent::Kind::App ? app_url(desc.content.location) : desc.content.location;
    webkit_web_view_load_uri(view_, url.c_str());
    gtk_widget_show(window_);
}

void WebWindow::create_toplevel(const WindowDescription& desc) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    // The title names the window in the desktop's window lists. A hidden
    // title needs nothing more: in the overlay style no bar shows it, and a
    // visible title bar belongs to the window manager, which always shows it.
    gtk_window_set_title(win, desc.title.c_str());
    gtk_window_set_resizable(win, desc.resizable);
    const auto& icon = app_->context().default_window_icon;
    if (icon.size() == icon_bytes) {
        const glib::GBytesPtr bytes(g_bytes_new(icon.data(), icon.size()));
        const glib::GObjectPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, icon_side, icon_side, icon_side * 4));
        gtk_window_set_icon(win, pixbuf.get());
    }
    // The window holds its own reference; accel_ borrows it while the window lives.
    const glib::GObjectPtr<GtkAccelGroup> accel(gtk_accel_group_new());
    gtk_window_add_accel_group(win, accel.get());
    accel_ = accel.get();

    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
}

glib::GObjectPtr<WebKitUserContentManager> WebWindow::content_manager(const WindowDescription& desc) {
    // The page's side of the bridge first, then the window's own scripts, in order.
    glib::GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    connect(ucm.get(), "script-message-with-reply-received::clipvane",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) -> gboolean {
                if (auto self = self_of(data)) self->on_bridge_message(value, reply);
                else webkit_script_message_reply_return_error_message(reply, "the window is closed");
                return TRUE;
            }),
            weak_from_this());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "clipvane", bridge_world);
    add_script(ucm.get(), relay_script(), bridge_world);
    add_script(ucm.get(), drag_region_script(), bridge_world);
    add_script(ucm.get(), invoke_script());
    for (const auto& s : desc.init_scripts) add_script(ucm.get(), s);
    return ucm;
}

GtkWidget* WebWindow::create_view(WebKitUserContentManager* scripts) {
    // The view takes its own reference to the content manager; the view
    // itself starts floating and belongs to the overlay it is added to.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_->context, "user-content-manager", scripts, nullptr));
    g_object_set_data_full(G_OBJECT(view_), window_key, new Weak(weak_from_this()),
                           [](gpointer d) { delete static_cast<Weak*>(d); });
    view_handle_ = view_;

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    gtk_box_pack_end(GTK_BOX(box_), overlay, TRUE, TRUE, 0);
    return overlay;
}

void WebWindow::add_traffic_lights(GtkWidget* overlay, const WindowDescription& desc) {
    // No title bar: the page reaches the window's top edge and moves the
    // window through its drag regions. An empty, never shown title-bar
    // widget gives a client-decorated window without a bar (resize
    // borders stay). Close, minimize and zoom sit over the page at the
    // inset, where the page leaves room for them.
    GtkWidget* no_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(no_bar, TRUE);
    gtk_window_set_titlebar(gtk_window(), no_bar);

    install_light_style();
    auto inset = desc.traffic_light_inset.value_or(default_light_inset);
    GtkWidget* lights = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, light_gap);
    gtk_widget_set_halign(lights, GTK_ALIGN_START);
    gtk_widget_set_valign(lights, GTK_ALIGN_START);
    gtk_widget_set_margin_start(lights, std::max(0, static_cast<int>(std::lround(inset.x))));
    gtk_widget_set_margin_top(lights, std::max(0, static_cast<int>(std::lround(inset.y)) - light_centre_offset));
    struct Light {
        const char* style;
        const char* tip;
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
        gtk_widget_set_can_focus(b, FALSE);
        gtk_widget_set_tooltip_text(b, l.tip);
        gtk_style_context_add_class(gtk_widget_get_style_context(b), "clipvane-light");
        gtk_style_context_add_class(gtk_widget_get_style_context(b), l.style);
        g_object_set_data(G_OBJECT(b), "clipvane-act", reinterpret_cast<gpointer>(l.act));
        connect(b, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                    auto act =
                        reinterpret_cast<void (*)(WebWindow&)>(g_object_get_data(G_OBJECT(button), "clipvane-act"));
                    if (auto self = self_of(data); self && self->window_) act(*self);
                }),
                weak_from_this());
        if (std::string_view(l.style) == "zoom") gtk_widget_set_sensitive(b, desc.resizable);
        gtk_box_pack_start(GTK_BOX(lights), b, FALSE, FALSE, 0);
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), lights);
}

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

void WebWindow::connect_view_signals() {
    connect(
        view_, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) -> gboolean {
            auto self = self_of(data);
            return self ? self->on_decide_policy(d, t) : FALSE;
        }),
        weak_from_this());
    connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
                auto self = self_of(data);
                if (!self) return;
                if (e == WEBKIT_LOAD_FINISHED) self->emit(WindowEvent{WindowEvent::Kind::PageLoaded, {}, {}});
                if (e != WEBKIT_LOAD_COMMITTED) return;
                const char* uri = webkit_web_view_get_uri(view);
                std::lock_guard lock(self->mutex_);
                self->committed_url_ = uri ? uri : "";
            }),
            weak_from_this());
    connect(view_, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer data) {
                if (auto self = self_of(data))
                    std::fprintf(stderr, "[platform] the page of window \"%s\" ended (%s)\n", self->label_.c_str(),
                                 r == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
            }),
            weak_from_this());
    connect(view_, "drag-motion",
            G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int x, int y, guint t, gpointer data) -> gboolean {
                auto self = self_of(data);
                return self ? self->on_drag_motion(c, x, y, t) : FALSE;
            }),
            weak_from_this());
    connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, guint t, gpointer data) {
                if (auto self = self_of(data)) self->on_drag_leave(c, t);
            }),
            weak_from_this());
    connect(view_, "drag-drop",
            G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int x, int y, guint t, gpointer data) -> gboolean {
                auto self = self_of(data);
                return self ? self->on_drag_drop(c, x, y, t) : FALSE;
            }),
            weak_from_this());
    connect(
        view_, "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int, int, GtkSelectionData* s, guint, guint t, gpointer data) {
            if (auto self = self_of(data)) self->on_drag_data(c, s, t);
        }),
        weak_from_this());
}

void WebWindow::connect_window_signals() {
    connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                if (auto self = self_of(data)) self->emit(WindowEvent{WindowEvent::Kind::CloseRequested, {}, {}});
                return FALSE;  // close requests are not vetoed
            }),
            weak_from_this());
    connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                if (auto self = self_of(data)) self->on_destroyed();
            }),
            weak_from_this());
    connect(window_, "window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer data) -> gboolean {
                if (auto self = self_of(data)) self->on_window_state(e);
                return FALSE;
            }),
            weak_from_this());
    connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                if (auto self = self_of(data)) self->on_configure();
                return FALSE;
            }),
            weak_from_this());
}

void WebWindow::install_menu_bar() {
    if (!window_) return;
    if (menu_bar_) {
        gtk_widget_destroy(menu_bar_);
        menu_bar_ = nullptr;
    }
    if (!backend_->menu.has_menu()) return;
    const Weak weak = weak_from_this();
    MenuActions actions;
    actions.custom = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->app_->dispatch_menu_event(id);
    };
    actions.predefined = [weak](Predefined p) {
        if (auto self = weak.lock(); self && self->window_) self->run_predefined(p);
    };
    actions.app_name = app_->package_info().name;
    menu_bar_ = backend_->menu.render(accel_, actions);
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
    gtk_widget_show_all(menu_bar_);
}

int WebWindow::chrome_height() const {
    if (!menu_bar_ || !gtk_widget_get_visible(menu_bar_)) return 0;
    int allocated = gtk_widget_get_allocated_height(menu_bar_);
    if (gtk_widget_get_realized(menu_bar_) && allocated > 1) return allocated;
    int min = 0, natural = 0;
    gtk_widget_get_preferred_height(menu_bar_, &min, &natural);
    return natural;
}

int WebWindow::scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

bool WebWindow::on_main_thread() const { return backend_->loop->on_main_thread(); }

std::string WebWindow::closed_error() const { return "the window \"" + label_ + "\" is closed"; }

std::expected<void, std::string> WebWindow::on_main(std::function<void(WebWindow&)> fn, bool always_post) {
    if (closed_) return std::unexpected(closed_error());
    auto& loop = *backend_->loop;
    if (!always_post && loop.on_main_thread()) {
        if (!window_) return std::unexpected(closed_error());
        fn(*this);
        return {};
    }
    return loop.post([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock(); self && self->window_) fn(*self);
    });
}

template <class T>
std::expected<T, std::string> WebWindow::query(std::function<std::expected<T, std::string>(WebWindow&)> fn) {
    if (closed_) return std::unexpected(closed_error());
    return backend_->loop->call<T>([weak = weak_from_this(), fn = std::move(fn)]() -> std::expected<T, std::string> {
        auto self = weak.lock();
        if (!self || !self->window_) return std::unexpected(self ? self->closed_error() : "the window is closed");
        return fn(*self);
    });
}

std::expected<void, std::string> WebWindow::eval_impl(std::string script) {
    // Always queued, so a script never runs inside the caller's own signal handler.
    return on_main(
        [script = std::move(script)](WebWindow& w) {
            webkit_web_view_evaluate_javascript(w.view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        },
        true);
}

std::expected<void, std::string> WebWindow::navigate_impl(std::string url) {
    // Queued as well: navigation filters call this while a decision is pending.
    return on_main([url = std::move(url)](WebWindow& w) { webkit_web_view_load_uri(w.view_, url.c_str()); }, true);
}

std::expected<void, std::string> WebWindow::show_impl() {
    return on_main([](WebWindow& w) { gtk_widget_show(w.window_); }, false);
}

std::expected<void, std::string> WebWindow::focus_impl() {
    return on_main([](WebWindow& w) { gtk_window_present(w.gtk_window()); }, false);
}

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

void WebWindow::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

std::expected<void*, std::string> WebWindow::native_view_impl() {
    void* v = view_handle_.load();
    if (closed_ || !v) return std::unexpected(closed_error());
    return v;
}

void WebWindow::emit(const WindowEvent& e) {
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers = handlers_;
    }
    for (const auto& h : handlers) {
        try {
            h(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "[platform] a window-event handler failed: %s\n", ex.what());
        }
    }
}

std::expected<std::string, std::string> WebWindow::eval_with_result(std::string script) {
    using Result = std::expected<std::string, std::string>;
    using Promise = std::promise<Result>;
    auto done = std::make_shared<Promise>();
    auto answer = done->get_future();
    auto started = on_main(
        [done = std::move(done), script = std::move(script)](WebWindow& w) {
            // As a function body, so that a promise is waited for.
            std::string body = "return await eval(" + json_string(script) + ");";
            webkit_web_view_call_async_javascript_function(
                w.view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
                +[](GObject* src, GAsyncResult* res, gpointer data) {
                    std::unique_ptr<std::shared_ptr<Promise>> p(static_cast<std::shared_ptr<Promise>*>(data));
                    GError* err = nullptr;
                    const glib::GObjectPtr<JSCValue> v(
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err));
                    glib::GErrorPtr err_holder(err);
                    if (!v) {
                        (*p)->set_value(std::unexpected(err ? err->message : "evaluation failed"));
                        return;
                    }
                    glib::GCharPtr json(jsc_value_to_json(v.get(), 0));
                    (*p)->set_value(std::string(json ? json.get() : "null"));
                },
                new std::shared_ptr<Promise>(done));
        },
        false);
    if (!started) return std::unexpected(started.error());
    // A page replaced while it evaluates may never answer.
    const auto limit = std::chrono::steady_clock::now() + page_answer_limit;
    if (backend_->loop->on_main_thread()) {
        // Keep the loop turning while the page answers; a timer wakes the
        // loop now and then so the time limit is seen even when all is quiet.
        guint wake = g_timeout_add(
            page_answer_poll_ms, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < limit)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(wake);
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::unexpected("the page did not answer");
    } else if (answer.wait_until(limit) != std::future_status::ready) {
        return std::unexpected("the page did not answer");
    }
    try {
        return answer.get();
    } catch (const std::future_error&) { return std::unexpected(closed_error()); }
}

std::expected<std::string, std::string> WebWindow::url() {
    return query<std::string>([](WebWindow& w) -> std::expected<std::string, std::string> {
        const char* uri = webkit_web_view_get_uri(w.view_);
        return std::string(uri ? uri : "");
    });
}

std::expected<void, std::string> WebWindow::close() {
    return on_main([](WebWindow& w) { gtk_window_close(w.gtk_window()); }, false);
}

void WebWindow::set_bridge_observer(std::function<void(const BridgeCall&)> observer) {
    std::lock_guard lock(mutex_);
    bridge_observer_ = std::move(observer);
}

void WebWindow::on_destroyed() {
    closed_ = true;
    view_handle_ = nullptr;
    window_ = nullptr;
    box_ = nullptr;
    menu_bar_ = nullptr;
    view_ = nullptr;
    accel_ = nullptr;
    emit(WindowEvent{WindowEvent::Kind::Destroyed, {}, {}});
    auto& windows = backend_->windows;
    std::erase_if(windows, [this](const Weak& w) {
        auto p = w.lock();
        return !p || p.get() == this;
    });
    if (windows.empty() && backend_->exit_on_last_window && backend_->loop->running()) backend_->loop->quit(0);
}

gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !filter_) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    bool allow = false;
    try {
        allow = filter_(uri ? uri : "");
    } catch (const std::exception& e) {
        // A filter that fails cannot have allowed anything.
        std::fprintf(stderr, "[platform] the navigation filter of window \"%s\" failed: %s\n", label_.c_str(),
                     e.what());
    }
    if (allow) return FALSE;  // WebKit goes on as usual
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void WebWindow::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string command;
    if (jsc_value_is_string(value)) {
        glib::GCharPtr s(jsc_value_to_string(value));
        command = s ? s.get() : "";
    } else if (jsc_value_is_object(value)) {
        const glib::GObjectPtr<JSCValue> cmd(jsc_value_object_get_property(value, "cmd"));
        if (cmd && jsc_value_is_string(cmd.get())) {
            glib::GCharPtr s(jsc_value_to_string(cmd.get()));
            command = s ? s.get() : "";
        }
    }
    if (command.empty()) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge call: no command");
        return;
    }

    // The calling page is the one committed in the window: a page being
    // replaced keeps its own origin until the next one has arrived.
    PageOrigin origin;
    std::function<void(const BridgeCall&)> observer;
    {
        std::lock_guard lock(mutex_);
        origin = page_origin(committed_url_);
        observer = bridge_observer_;
    }
    bool allowed = app_->context().grants.allows(command, label_, origin);
    if (observer) observer(BridgeCall{command, label_, origin, allowed});
    if (!allowed) {
        std::string why = "command \"" + command + "\" is not allowed for window \"" + label_ + "\" and this page";
        webkit_script_message_reply_return_error_message(reply, why.c_str());
        return;
    }
    if (command == drag_command) {
        start_dragging();
    } else if (command == maximize_command) {
        toggle_maximize();
    } else {
        std::string why = "command \"" + command + "\" is not available";
        webkit_script_message_reply_return_error_message(reply, why.c_str());
        return;
    }
    const glib::GObjectPtr<JSCValue> null(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, null.get());
}

void WebWindow::start_dragging() {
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
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(gtk_window(), 1, x, y, gtk_get_current_event_time());
}

void WebWindow::toggle_maximize() {
    if (!window_ || !resizable_) return;
    if (gtk_window_is_maximized(gtk_window())) gtk_window_unmaximize(gtk_window());
    else gtk_window_maximize(gtk_window());
}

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
            for (const auto& w : backend_->open_windows()) {
                if (auto* g = w->gtk_window()) gtk_window_iconify(g);
            }
            break;
        case Predefined::Quit: app_->exit(0); break;
        case Predefined::CloseWindow: gtk_window_close(win); break;
        case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
        case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
        case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
        case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
        case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
        case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
        case Predefined::Fullscreen:
            if (fullscreen_) gtk_window_unfullscreen(win);
            else gtk_window_fullscreen(win);
            break;
        case Predefined::Minimize: gtk_window_iconify(win); break;
        case Predefined::Maximize: toggle_maximize(); break;
        case Predefined::Separator:
        case Predefined::Services:
        case Predefined::HideOthers: break;
    }
}

// File drops. GTK asks for the dragged data asynchronously: the paths of an
// enter arrive after the first motion, those of a drop after the drop.
// GTK also sends "leave" just before "drop"; the leave is therefore held
// back to the next turn of the loop and forgotten when a drop follows.

gboolean WebWindow::on_drag_motion(GdkDragContext* ctx, int x, int y, guint time) {
    if (!is_file_drag(ctx)) return FALSE;
    drag_point_ = {x, y};
    leave_pending_ = false;
    if (!drag_active_) {
        drag_active_ = true;
        drag_wait_ = DragWait::Enter;
        gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (drag_wait_ == DragWait::None) {
        int s = scale();
        emit(WindowEvent{WindowEvent::Kind::DragOver, {}, PhysicalPosition{x * s, y * s}});
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void WebWindow::on_drag_leave(GdkDragContext*, guint) {
    if (!drag_active_) return;
    g_signal_stop_emission_by_name(view_, "drag-leave");
    leave_pending_ = true;
    auto* weak = new Weak(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto self = self_of(data);
            if (self && self->leave_pending_ && self->drag_active_) {
                self->leave_pending_ = false;
                self->drag_active_ = false;
                self->drag_wait_ = DragWait::None;
                self->emit(WindowEvent{WindowEvent::Kind::DragLeave, {}, std::nullopt});
            }
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer d) { delete static_cast<Weak*>(d); });
}

gboolean WebWindow::on_drag_drop(GdkDragContext* ctx, int x, int y, guint time) {
    if (!is_file_drag(ctx)) return FALSE;
    leave_pending_ = false;
    drag_active_ = true;
    drag_point_ = {x, y};
    drag_wait_ = DragWait::Drop;
    gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void WebWindow::on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time) {
    if (drag_wait_ == DragWait::None) return;  // the page's own drag: WebKit's business
    g_signal_stop_emission_by_name(view_, "drag-data-received");
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(data)) {
        for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
        g_strfreev(list);
    }
    int s = scale();
    PhysicalPosition at{drag_point_.first * s, drag_point_.second * s};
    auto wait = drag_wait_;
    drag_wait_ = DragWait::None;
    if (wait == DragWait::Enter) {
        if (drag_active_) emit(WindowEvent{WindowEvent::Kind::DragEnter, paths_from_uris(uris), at});
    } else {
        drag_active_ = false;
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        emit(WindowEvent{WindowEvent::Kind::DragDrop, paths_from_uris(uris), at});
    }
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

// Free functions of the public header.

WebWindow* web_window(const Window& w) { return dynamic_cast<WebWindow*>(&w.impl()); }

namespace {
template <class T>
std::expected<T, std::string> not_ours() {
    return std::unexpected(std::string("not a window of the GTK backend"));
}
}  // namespace

std::expected<std::string, std::string> eval_with_result(const Window& w, std::string script) {
    auto* ww = web_window(w);
    return ww ? ww->eval_with_result(std::move(script)) : not_ours<std::string>();
}

std::expected<std::string, std::string> current_url(const Window& w) {
    auto* ww = web_window(w);
    return ww ? ww->url() : not_ours<std::string>();
}

void on_bridge_call(const Window& w, std::function<void(const BridgeCall&)> observer) {
    if (auto* ww = web_window(w)) ww->set_bridge_observer(std::move(observer));
}

std::expected<void, std::string> close(const Window& w) {
    auto* ww = web_window(w);
    return ww ? ww->close() : not_ours<void>();
}

}  // namespace platform::gtk
