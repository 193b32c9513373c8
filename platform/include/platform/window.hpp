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

struct LogicalSize { double width = 0, height = 0; };
struct PhysicalSize { unsigned width = 0, height = 0; };
struct LogicalPosition { double x = 0, y = 0; };
struct PhysicalPosition { int x = 0, y = 0; };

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
    std::vector<std::filesystem::path> paths;   ///< DragEnter, DragDrop
    std::optional<PhysicalPosition> position;   ///< all drag events but DragLeave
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

/// Backend side of one window. Methods may be called from any thread; the
/// backend carries the work to the main thread where its toolkit needs it.
class WindowImpl {
public:
    virtual ~WindowImpl() = default;
    virtual const std::string& label() const = 0;
    /// Fails once the window is closed.
    virtual std::expected<void, std::string> eval(std::string script) = 0;
    virtual std::expected<void, std::string> navigate(std::string url) = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> focus() = 0;
    virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
    virtual std::expected<double, std::string> scale_factor() = 0;
    virtual std::expected<void, std::string> set_size(LogicalSize size) = 0;
    virtual std::expected<WindowGeometry, std::string> geometry() = 0;
    virtual std::expected<void, std::string> apply_geometry(const WindowGeometry& g, unsigned flags) = 0;
    virtual void on_window_event(WindowEventHandler handler) = 0;
    /// The toolkit's native view of the window (an NSView on macOS, the
    /// web view's GtkWidget here); an error when there is none.
    virtual std::expected<void*, std::string> native_view() = 0;
};

/// Cloneable handle of a web-view window.
class Window {
public:
    explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}

    const std::string& label() const { return impl_->label(); }
    std::expected<void, std::string> eval(std::string script) const { return impl_->eval(std::move(script)); }
    std::expected<void, std::string> navigate(std::string url) const { return impl_->navigate(std::move(url)); }
    std::expected<void, std::string> show() const { return impl_->show(); }
    std::expected<void, std::string> focus() const { return impl_->focus(); }
    std::expected<PhysicalSize, std::string> inner_size() const { return impl_->inner_size(); }
    std::expected<double, std::string> scale_factor() const { return impl_->scale_factor(); }
    std::expected<void, std::string> set_size(LogicalSize s) const { return impl_->set_size(s); }
    std::expected<WindowGeometry, std::string> geometry() const { return impl_->geometry(); }
    std::expected<void, std::string> apply_geometry(const WindowGeometry& g, unsigned flags) const {
        return impl_->apply_geometry(g, flags);
    }
    void on_window_event(WindowEventHandler h) const { impl_->on_window_event(std::move(h)); }
    std::expected<void*, std::string> native_view() const { return impl_->native_view(); }

    WindowImpl& impl() const { return *impl_; }
    /// A reference that does not keep the window alive (for handlers the
    /// window itself owns).
    std::weak_ptr<WindowImpl> weak() const { return impl_; }

private:
    std::shared_ptr<WindowImpl> impl_;
};

}  // namespace platform
