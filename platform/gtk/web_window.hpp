// One native window with one web view.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "backend_state.hpp"
#include "gobject_ptr.hpp"
#include "gtk_backend.hpp"

namespace platform::gtk {

class WebWindow final : public WindowImpl, public std::enable_shared_from_this<WebWindow> {
public:
    /// Builds the window and starts loading its content; main thread only.
    static std::expected<std::shared_ptr<WebWindow>, std::string> create(std::shared_ptr<BackendState> backend,
                                                                         const App& app, const WindowDescription& desc);
    ~WebWindow() override;

    const std::string& label() const override { return label_; }
    bool closed() const override { return closed_; }
    bool on_main_thread() const override;
    void on_window_event(WindowEventHandler handler) override;

    std::expected<std::string, std::string> eval_with_result(std::string script);
    std::expected<std::string, std::string> url();
    std::expected<void, std::string> close();
    void set_bridge_observer(std::function<void(const BridgeCall&)> observer);

    /// Main thread: (re)builds the window's menu bar from the installed menu.
    void install_menu_bar();
    /// Main thread: the GTK window, or null once closed.
    GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
    const App& app() const { return *app_; }

    /// The window that owns `view`, when it is one of ours.
    static std::shared_ptr<WebWindow> from_view(WebKitWebView* view);

    WebWindow(std::shared_ptr<BackendState> backend, const App& app, std::string label);

protected:
    std::expected<void, std::string> eval_impl(std::string script) override;
    std::expected<void, std::string> navigate_impl(std::string url) override;
    std::expected<void, std::string> show_impl() override;
    std::expected<void, std::string> focus_impl() override;
    std::expected<PhysicalSize, std::string> inner_size_impl() override;
    std::expected<double, std::string> scale_factor_impl() override;
    std::expected<void, std::string> set_size_impl(LogicalSize size) override;
    std::expected<WindowGeometry, std::string> geometry_impl() override;
    std::expected<void, std::string> apply_geometry_impl(const WindowGeometry& g, unsigned flags) override;
    std::expected<void*, std::string> native_view_impl() override;

private:
    struct Hooks;

    // Everything below runs on the main thread but on_main and query, which
    // any thread may call. The window itself (web_window.cpp); build() takes
    // the building steps of every piece in order.
    void build(const WindowDescription& desc);
    void create_toplevel(const WindowDescription& desc);
    GtkWidget* create_view(WebKitUserContentManager* scripts);
    void connect_view_signals();
    void connect_window_signals();
    std::expected<void, std::string> on_main(std::function<void(WebWindow&)> fn, bool always_post);
    template <class T>  // defined in web_window_internal.hpp
    std::expected<T, std::string> query(std::function<std::expected<T, std::string>(WebWindow&)> fn);
    std::string closed_error() const;
    void emit(const WindowEvent& e);
    void on_destroyed();

    // Chrome (web_window_chrome.cpp).
    void add_traffic_lights(GtkWidget* overlay, const WindowDescription& desc);
    int chrome_height() const;
    void run_predefined(Predefined p);
    void toggle_maximize();
    void start_dragging();

    // Geometry (web_window_geometry.cpp).
    void apply_sizes(GtkWidget* overlay, const WindowDescription& desc);
    int scale() const;
    void on_window_state(GdkEventWindowState* e);
    void on_configure();

    // Script bridge (web_window_bridge.cpp).
    glib::GObjectPtr<WebKitUserContentManager> content_manager(const WindowDescription& desc);
    void on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);

    // Navigation policy (web_window_navigation.cpp).
    void connect_policy_signal();
    gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    // File drops (web_window_drop.cpp).
    void connect_drop_signals();
    gboolean on_drag_motion(GdkDragContext* ctx, int x, int y, guint time);
    void on_drag_leave(GdkDragContext* ctx, guint time);
    gboolean on_drag_drop(GdkDragContext* ctx, int x, int y, guint time);
    void on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time);

    const std::shared_ptr<BackendState> backend_;
    const std::optional<App> app_;  // always set; optional only for lack of a default
    const std::string label_;
    NavigationFilter filter_;
    bool resizable_ = true;

    std::atomic<bool> closed_{false};
    std::atomic<void*> view_handle_{nullptr};
    mutable std::mutex mutex_;
    std::vector<WindowEventHandler> handlers_;
    std::function<void(const BridgeCall&)> bridge_observer_;
    std::string committed_url_;  // the page now shown, once it has arrived

    // Main thread only.
    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* menu_bar_ = nullptr;
    GtkAccelGroup* accel_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool maximized_ = false, fullscreen_ = false;
    // A size asked of the window that no configure event has answered yet:
    // GTK reports the old size until then. `before` is the size reported
    // when it was asked for; an answer is a configure event that reports
    // the size asked for or any size other than `before`.
    struct PendingSize {
        std::pair<int, int> asked, before;
    };
    std::optional<PendingSize> pending_size_;
    void resize(int width, int height);
    std::pair<int, int> current_size() const;
    std::optional<std::pair<int, int>> normal_size_, normal_position_;
    enum class DragWait { None, Enter, Drop };
    DragWait drag_wait_ = DragWait::None;
    bool drag_active_ = false, leave_pending_ = false;
    std::pair<int, int> drag_point_{0, 0};
};

}  // namespace platform::gtk
