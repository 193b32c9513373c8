// Web-view windows: one native window with one web view each.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct LogicalSize {
    double width = 0, height = 0;
};
struct PhysicalSize {
    unsigned width = 0, height = 0;
};
struct LogicalPosition {
    double x = 0, y = 0;
};
struct PhysicalPosition {
    int x = 0, y = 0;
};

/// What a window first loads: an asset of the application's own table
/// (served under the private scheme) or an outside URL.
struct WindowContent {
    enum class Kind { App, External };
    Kind kind = Kind::App;
    std::string location;  ///< asset path ("index.html") or absolute URL

    static WindowContent app(std::string path) { return {Kind::App, std::move(path)}; }
    static WindowContent external(std::string url) { return {Kind::External, std::move(url)}; }
};

/// Asked before every navigation of the window's page; true lets it through.
using NavigationFilter = std::function<bool(const std::string& url)>;

enum class TitleBarStyle { Visible, Overlay };

/// Everything needed to build a window. Unset fields keep the platform's default.
struct WindowDescription {
    std::string label;
    WindowContent content;
    std::string title;
    TitleBarStyle title_bar = TitleBarStyle::Visible;
    bool hidden_title = false;
    std::optional<LogicalPosition> traffic_light_inset;
    /// Both are refused ("invalid window size") unless `valid_window_size`.
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    bool resizable = true;
    NavigationFilter on_navigation;
    /// Run at document start in the top frame of every page, in this order.
    std::vector<std::string> init_scripts;
};

/// Events a window reports to its handlers, on the main thread. `PageLoaded`
/// comes each time a page of the window (a reload included) has finished
/// loading, after its own scripts have run.
struct WindowEvent {
    enum class Kind { DragEnter, DragOver, DragDrop, DragLeave, CloseRequested, Destroyed, PageLoaded };
    Kind kind;
    std::vector<std::filesystem::path> paths;  ///< DragEnter, DragDrop
    std::optional<PhysicalPosition> position;  ///< all drag events but DragLeave
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

/// Saved geometry and flags of a window, as the window-state file keeps them.
struct WindowGeometry {
    PhysicalSize size;
    PhysicalPosition position;
    bool maximized = false;
    bool visible = true;
    bool decorated = true;
    bool fullscreen = false;
};

/// The largest width or height, in logical pixels, that a window is asked to
/// take; anything beyond is a broken input, not a window.
inline constexpr double max_window_extent = 1e6;

/// True when both sides are finite, at least 1 and at most `max_window_extent`.
bool valid_window_size(LogicalSize size);

/// Backend side of one window: what a toolkit implements. Only `Window`
/// calls the `_impl` methods, once it has checked what it is given, so every
/// backend sees the same, valid input. They may be called from any thread;
/// the backend carries the work to the main thread where its toolkit needs
/// it, and copes with a window that closes while a call is under way.
class WindowImpl {
public:
    virtual ~WindowImpl() = default;
    virtual const std::string& label() const = 0;
    /// True once the window is closed (for good).
    virtual bool closed() const = 0;
    /// True on the thread that runs the toolkit's loop (every thread, for a
    /// backend without one).
    virtual bool on_main_thread() const = 0;
    virtual void on_window_event(WindowEventHandler handler) = 0;

protected:
    friend class Window;
    virtual std::expected<void, std::string> eval_impl(std::string script) = 0;
    virtual std::expected<void, std::string> navigate_impl(std::string url) = 0;
    virtual std::expected<void, std::string> show_impl() = 0;
    virtual std::expected<void, std::string> focus_impl() = 0;
    virtual std::expected<PhysicalSize, std::string> inner_size_impl() = 0;
    virtual std::expected<double, std::string> scale_factor_impl() = 0;
    /// `valid_window_size(size)` holds.
    virtual std::expected<void, std::string> set_size_impl(LogicalSize size) = 0;
    virtual std::expected<WindowGeometry, std::string> geometry_impl() = 0;
    /// With `state_flags::size` in `flags`, `g.size` is above zero and at
    /// most `max_window_extent` each way.
    virtual std::expected<void, std::string> apply_geometry_impl(const WindowGeometry& g, unsigned flags) = 0;
    /// Called on the main thread only.
    virtual std::expected<void*, std::string> native_view_impl() = 0;
};

/// Cloneable handle of a web-view window: the one place that checks what the
/// window is asked, before the backend does it.
class Window {
public:
    explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

    const std::string& label() const { return impl_->label(); }
    bool closed() const { return impl_->closed(); }

    /// Every call below fails on a closed window.
    std::expected<void, std::string> eval(std::string script) const;
    std::expected<void, std::string> navigate(std::string url) const;
    std::expected<void, std::string> show() const;
    std::expected<void, std::string> focus() const;
    std::expected<PhysicalSize, std::string> inner_size() const;
    std::expected<double, std::string> scale_factor() const;
    /// Fails with "invalid window size" unless `valid_window_size(size)`.
    std::expected<void, std::string> set_size(LogicalSize size) const;
    std::expected<WindowGeometry, std::string> geometry() const;
    /// Applies the parts of `g` that `flags` names (see `state_flags`). A size
    /// that is zero or beyond `max_window_extent` (a damaged saved state) is
    /// left out and the rest still applied.
    std::expected<void, std::string> apply_geometry(const WindowGeometry& g, unsigned flags) const;
    void on_window_event(WindowEventHandler h) const { impl_->on_window_event(std::move(h)); }
    /// The toolkit's native view of the window (an NSView on macOS, the web
    /// view's GtkWidget here). Toolkit objects belong to the main thread:
    /// an error on any other thread, and when there is no view.
    std::expected<void*, std::string> native_view() const;

    WindowImpl& impl() const { return *impl_; }
    /// A reference that does not keep the window alive (for handlers the
    /// window itself owns).
    std::weak_ptr<WindowImpl> weak() const { return impl_; }

private:
    std::unexpected<std::string> closed_error() const;

    std::shared_ptr<WindowImpl> impl_;
};

}  // namespace platform
