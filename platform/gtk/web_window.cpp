// The window itself: building it, running calls from any thread on the main
// thread, its events and its end. Its chrome, geometry, script bridge,
// navigation policy and file drops live in the web_window_*.cpp files beside.
#include <cstdio>

#include "gobject_ptr.hpp"
#include "web_window_internal.hpp"

namespace platform::gtk {

namespace {

// Window icons come as 32 x 32 RGBA pixels.
constexpr int icon_side = 32;
// 32 * 32 * 4 = 4096 bytes; create_toplevel sets the icon only when the data has exactly this
// size.
constexpr std::size_t icon_bytes = icon_side * icon_side * 4;
// The key under which create_view stores a weak pointer to the window on its web view, for
// from_view to find.
constexpr const char* window_key = "clipvane-window";

}  // namespace

// Builds no widgets: build needs weak_from_this, which works only once a shared_ptr owns the
// object.
WebWindow::WebWindow(std::shared_ptr<BackendState> backend, const App& app, std::string label)
    : backend_(std::move(backend)), app_(app), label_(std::move(label)) {}

// After on_destroyed has run, window_ is null and there is nothing left to destroy.
WebWindow::~WebWindow() {
    // Only the main thread may touch GTK; elsewhere the window stays until exit.
    if (window_ && backend_->loop->on_main_thread()) gtk_widget_destroy(window_);
}

// Leads from a WebKit callback's view back to its window. Gives null for a null view, a view
// without the stored pointer, or a window object that is already gone.
std::shared_ptr<WebWindow> WebWindow::from_view(WebKitWebView* view) {
    if (!view) return nullptr;
    auto* w = static_cast<WeakWindow*>(g_object_get_data(G_OBJECT(view), window_key));
    return w ? w->lock() : nullptr;
}

std::expected<std::shared_ptr<WebWindow>, std::string> WebWindow::create(std::shared_ptr<BackendState> backend,
                                                                         const App& app,
                                                                         const WindowDescription& desc) {
    // Refuses other threads instead of posting, since the caller expects a finished window back.
    // Both checks come before backend is moved from.
    if (!backend->loop->on_main_thread()) return std::unexpected("windows are built on the main thread");
    if (!backend->context) return std::unexpected("the web context is not ready");
    auto w = std::make_shared<WebWindow>(std::move(backend), app, desc.label);
    w->build(desc);
    return w;
}

// Order matters here. The policy and load handlers are connected before the first load starts, so
// that load passes through them too, and the top-level window is shown last, once its contents and
// sizes are set.
void WebWindow::build(const WindowDescription& desc) {
    filter_ = desc.on_navigation;
    resizable_ = desc.resizable;
    create_toplevel(desc);
    auto scripts = content_manager(desc);
    GtkWidget* overlay = create_view(scripts.get());
    if (desc.title_bar == TitleBarStyle::Overlay) add_traffic_lights(overlay, desc);
    install_menu_bar();
    // Shows what is inside the box but not the window around it, so nothing appears on screen yet.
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
    // An icon of another size is ignored, because reading it with the fixed row length of 32 * 4 =
    // 128 bytes would run past the data or garble the picture.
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

// The web context and the content manager are passed at construction because WebKit accepts them
// only then. The overlay lets other widgets be placed on top of the view.
GtkWidget* WebWindow::create_view(WebKitUserContentManager* scripts) {
    // The view takes its own reference to the content manager; the view
    // itself starts floating and belongs to the overlay it is added to.
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_->context, "user-content-manager", scripts, nullptr));
    // The pointer is weak so that the view does not keep the window object alive. GObject calls
    // the deleter when the view is finalized or the key is overwritten.
    g_object_set_data_full(G_OBJECT(view_), window_key, new WeakWindow(weak_from_this()),
                           [](gpointer d) { delete static_cast<WeakWindow*>(d); });
    // A second copy that native_view_impl can read on any thread; view_ itself is for the main
    // thread.
    view_handle_ = view_;

    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
    // Packed from the end and expanding, so the page takes all height that widgets packed at the
    // start leave free.
    gtk_box_pack_end(GTK_BOX(box_), overlay, TRUE, TRUE, 0);
    return overlay;
}

void WebWindow::connect_view_signals() {
    connect_policy_signal();
    // The handlers here get a weak pointer and do nothing once the window object is gone. Of the
    // load events only two matter: FINISHED is reported as PageLoaded, and COMMITTED, when
    // redirects are settled, fixes the page's URL.
    connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
                auto self = self_of(data);
                if (!self) return;
                if (e == WEBKIT_LOAD_FINISHED) self->emit(WindowEvent{WindowEvent::Kind::PageLoaded, {}, {}});
                if (e != WEBKIT_LOAD_COMMITTED) return;
                const char* uri = webkit_web_view_get_uri(view);
                // Taken only after emit has returned: emit locks the same mutex, so calling it
                // with the lock held would deadlock.
                std::lock_guard lock(self->mutex_);
                self->committed_url_ = uri ? uri : "";
            }),
            weak_from_this());
    // Only reports the loss on stderr; the window stays open and the page is not reloaded.
    connect(view_, "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer data) {
                if (auto self = self_of(data))
                    std::fprintf(stderr, "[platform] the page of window \"%s\" ended (%s)\n", self->label_.c_str(),
                                 r == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
            }),
            weak_from_this());
    connect_drop_signals();
}

void WebWindow::connect_window_signals() {
    // Returning FALSE lets GTK go on to destroy the window, so handlers see CloseRequested first
    // and Destroyed after it, from on_destroyed.
    connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                if (auto self = self_of(data)) self->emit(WindowEvent{WindowEvent::Kind::CloseRequested, {}, {}});
                return FALSE;  // close requests are not vetoed
            }),
            weak_from_this());
    connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                if (auto self = self_of(data)) self->on_destroyed();
            }),
            weak_from_this());
    // This handler and the next only observe; FALSE passes the event on to GTK's own handling.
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

bool WebWindow::on_main_thread() const { return backend_->loop->on_main_thread(); }

std::string WebWindow::closed_error() const { return "the window \"" + label_ + "\" is closed"; }

// Runs fn at once on the main thread, unless always_post is set, and otherwise queues it. For a
// queued call success means only that it was accepted: if the window closes before the job's turn,
// fn is silently skipped.
std::expected<void, std::string> WebWindow::on_main(std::function<void(WebWindow&)> fn, bool always_post) {
    if (closed_) return std::unexpected(closed_error());
    auto& loop = *backend_->loop;
    if (!always_post && loop.on_main_thread()) {
        // window_ is read only on the main thread, here and in the queued job; other threads rely
        // on closed_ alone.
        if (!window_) return std::unexpected(closed_error());
        fn(*this);
        return {};
    }
    // Captures a weak pointer, so a waiting job does not prolong the window's life, and checks
    // window_ again because the window may have been destroyed in between.
    return loop.post([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock(); self && self->window_) fn(*self);
    });
}

std::expected<void, std::string> WebWindow::eval_impl(std::string script) {
    // Always queued, so a script never runs inside the caller's own signal handler.
    return on_main(
        [script = std::move(script)](WebWindow& w) {
            // The script runs in the page's own world, as no world name is given. Without a
            // callback its value and any exception are dropped; eval_with_result is the call that
            // reports them.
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
    // Presenting also shows a hidden window and restores a minimized one, besides asking for the
    // focus.
    return on_main([](WebWindow& w) { gtk_window_present(w.gtk_window()); }, false);
}

// Callable from any thread. Handlers are called in the order they were added and there is no
// removal here.
void WebWindow::on_window_event(WindowEventHandler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

// Does not wait for the main thread. The pointer is borrowed from the window and stays valid only
// until the window is destroyed.
std::expected<void*, std::string> WebWindow::native_view_impl() {
    void* v = view_handle_.load();
    if (closed_ || !v) return std::unexpected(closed_error());
    return v;
}

void WebWindow::emit(const WindowEvent& e) {
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the handlers run without the lock and may call on_window_event
        // themselves. A handler added that way first hears the next event.
        handlers = handlers_;
    }
    for (const auto& h : handlers) {
        // One handler's std::exception is logged and the rest still run; it must not unwind
        // through the GTK signal code that called emit.
        try {
            h(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "[platform] a window-event handler failed: %s\n", ex.what());
        }
    }
}

std::expected<std::string, std::string> WebWindow::url() {
    return query<std::string>([](WebWindow& w) -> std::expected<std::string, std::string> {
        // WebKit gives null while nothing has been loaded; that becomes an empty string, not an
        // error.
        const char* uri = webkit_web_view_get_uri(w.view_);
        return std::string(uri ? uri : "");
    });
}

std::expected<void, std::string> WebWindow::close() {
    // Goes through "delete-event" like the close button, so CloseRequested is emitted, which
    // destroying the widget directly would skip.
    return on_main([](WebWindow& w) { gtk_window_close(w.gtk_window()); }, false);
}

// Clears the state before telling the handlers, so a handler that calls back into the window gets
// the closed error instead of reaching dead widgets. The pointers are only dropped, as GTK is
// already destroying the widgets.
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
    // Drops expired entries along with this window, so a dead entry cannot keep the list from
    // becoming empty.
    std::erase_if(windows, [this](const WeakWindow& w) {
        auto p = w.lock();
        return !p || p.get() == this;
    });
    // Comes after the Destroyed handlers, so a window that one of them has added to the list keeps
    // the loop going. With two windows open, closing one leaves one entry and nothing ends. A code
    // given to quit earlier stands, since the first one wins.
    if (windows.empty() && backend_->exit_on_last_window && backend_->loop->running()) backend_->loop->quit(0);
}

// Free functions of the public header.

WebWindow* web_window(const Window& w) { return dynamic_cast<WebWindow*>(&w.impl()); }

namespace {
// A template so that the same error fits both the string and the void results of the functions
// below.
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
    // A window of another backend is ignored here, as there is no result to carry an error.
    if (auto* ww = web_window(w)) ww->set_bridge_observer(std::move(observer));
}

std::expected<void, std::string> close(const Window& w) {
    auto* ww = web_window(w);
    return ww ? ww->close() : not_ours<void>();
}

}  // namespace platform::gtk
