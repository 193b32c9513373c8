// The GTK 3 / WebKitGTK 4.1 backend: real windows with one web view each, a
// menu bar per window, GTK dialogs, and the private URL scheme that serves the
// application's asset table.
//
// Thread rule: GTK and WebKit are used only on the main thread, the one that
// created the backend and runs `run`. Every public method may be called from
// any thread; calls that return a value from the toolkit wait for the main
// thread to answer (so never make them from a thread the main thread waits on).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace platform::gtk {

/// The scheme under which windows load the application's own assets.
inline constexpr std::string_view app_scheme = "clipvane";
/// "clipvane://localhost/" followed by the asset path.
std::string app_url(std::string_view asset_path);
/// Local for pages under the application's scheme, remote (with the URL) else.
PageOrigin page_origin(std::string_view page_url);

struct BackendState;

class GtkBackend final : public Backend {
public:
    /// Opens the display and takes the calling thread as the main thread.
    static std::expected<std::shared_ptr<GtkBackend>, std::string> create();
    ~GtkBackend() override;

    std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(const App& app,
                                                                          const WindowDescription& desc) override;
    std::expected<void, std::string> set_menu(const App& app, const Menu& menu) override;
    std::expected<void, std::string> run_on_main(std::function<void()> fn) override;
    void request_exit(int code) override;
    [[noreturn]] void restart() override;
    Dialogs& dialogs() override;
    int run(const App& app, std::function<void()> ready) override;
    AppPaths paths(const AppSettings& settings) override;
    const Desktop& desktop() override { return desktop_; }

    /// Whether the loop ends by itself once the last window has closed (on by
    /// default, as users expect of a windowed application).
    void set_exit_on_last_window_closed(bool v);

    explicit GtkBackend(std::shared_ptr<BackendState> s);

private:
    std::shared_ptr<BackendState> state_;
    Desktop desktop_;
};

/// What the command bridge did with one call from page script.
struct BridgeCall {
    std::string command;
    std::string window;
    PageOrigin origin;
    bool allowed = false;
};

/// The backend side of one window. Besides the window interface it offers a
/// few extras for the backend's own tests and tools.
class WebWindow;

/// The web window behind a `Window` of this backend, or null.
WebWindow* web_window(const Window& w);

/// Evaluates `script` in the window's page and returns its completion value
/// as JSON text ("null" for values JSON cannot hold); an error when the
/// script throws or the window is closed.
std::expected<std::string, std::string> eval_with_result(const Window& w, std::string script);
/// The URL of the page the window shows (or is loading).
std::expected<std::string, std::string> current_url(const Window& w);
/// Called on the main thread for every bridge call, after the grant check.
void on_bridge_call(const Window& w, std::function<void(const BridgeCall&)> observer);
/// Closes the window as its close button would.
std::expected<void, std::string> close(const Window& w);

// Pure helpers, exposed for tests.

struct Accelerator {
    unsigned key = 0;        ///< GDK key value
    unsigned modifiers = 0;  ///< GdkModifierType mask
};
/// Parses "CmdOrCtrl+Shift+S", "Alt+CmdOrCtrl+S", "CmdOrCtrl+,",
/// "CmdOrCtrl+BracketLeft"...; "CmdOrCtrl" is Control here, "Alt" is Alt.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

/// Local paths named by a text/uri-list drop; entries that name no local
/// file (other schemes, other hosts, malformed) are left out.
std::vector<std::filesystem::path> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace platform::gtk
