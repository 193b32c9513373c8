#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "backend_state.hpp"
#include "desktop.hpp"
#include "freedesktop_trash.hpp"
#include "dialogs.hpp"
#include "gobject_ptr.hpp"
#include "gtk_backend.hpp"
#include "platform/os.hpp"
#include "web_window.hpp"

namespace platform::gtk {

std::vector<std::shared_ptr<WebWindow>> BackendState::open_windows() {
    std::vector<std::shared_ptr<WebWindow>> out;
    for (const auto& w : windows) {
        if (auto p = w.lock(); p && p->gtk_window()) out.push_back(std::move(p));
    }
    return out;
}

namespace {

// Serves the application's scheme from the asset table of the window that
// asks; nothing else is ever read.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    auto window = WebWindow::from_view(webkit_uri_scheme_request_get_web_view(request));
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ResolvedAsset> asset;
    if (window) asset = resolve_asset(window->app().assets(), path ? path : "");
    if (!asset) {
        glib::GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset"));
        webkit_uri_scheme_request_finish_error(request, err.get());
        return;
    }
    auto size = static_cast<gint64>(asset->bytes.size());
    auto* held = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), held->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, held);
    glib::GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream.get(), size, asset->mime_type.c_str());
}

// Web data and caches go where the platform keeps them for the application
// (under HOME/Library, named by the bundle identifier).
WebKitWebContext* make_context(const App& app) {
    const auto& home = app.paths().home;
    const auto& id = app.config().identifier;
    WebKitWebContext* ctx = nullptr;
    if (home.empty() || id.empty()) {
        ctx = webkit_web_context_new_ephemeral();
    } else {
        auto data = home / "Library" / "WebKit" / id;
        auto cache = home / "Library" / "Caches" / id;
        glib::GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
        ctx = webkit_web_context_new_with_website_data_manager(manager.get());
    }
    webkit_web_context_register_uri_scheme(ctx, std::string(app_scheme).c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
    return ctx;
}

// A display server that is still starting refuses its first clients, and a busy X server may close
// a new connection as soon as it has taken it: when a display is named, it is asked again for a
// while before the backend gives up on it.
bool open_display() {
    constexpr int tries = 40;
    constexpr auto between = std::chrono::milliseconds(50);
    const bool named = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    for (int tried = 1;; ++tried) {
        if (gtk_init_check(nullptr, nullptr)) return true;
        if (!named || tried == tries) return false;
        std::this_thread::sleep_for(between);
    }
}

std::filesystem::path own_executable() {
    auto p = os::executable_path();
    return p ? *p : std::filesystem::path();
}

}  // namespace

GtkBackend::GtkBackend(std::shared_ptr<BackendState> s)
    : state_(std::move(s)),
      desktop_{std::make_shared<GtkAccent>(state_->loop), std::make_shared<GtkSharePicker>(),
               std::make_shared<LinuxAuthoriser>(), std::make_shared<GtkFileManager>(state_->loop),
               std::make_shared<posix::FreedesktopTrash>()} {}

std::expected<std::shared_ptr<GtkBackend>, std::string> GtkBackend::create() {
    if (!open_display()) return std::unexpected("cannot open the display (is DISPLAY set?)");
    auto state = std::make_shared<BackendState>();
    state->dialogs = std::make_unique<GtkDialogs>(state->loop);
    state->executable = own_executable();
    return std::make_shared<GtkBackend>(state);
}

GtkBackend::~GtkBackend() {
    if (!state_->loop->on_main_thread()) return;
    for (const auto& w : state_->open_windows()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
    if (state_->context) {
        g_object_unref(state_->context);
        state_->context = nullptr;
    }
}

std::expected<std::shared_ptr<WindowImpl>, std::string> GtkBackend::create_window(const App& app,
                                                                                  const WindowDescription& desc) {
    return state_->loop->call<std::shared_ptr<WindowImpl>>(
        [state = state_, app, desc]() -> std::expected<std::shared_ptr<WindowImpl>, std::string> {
            if (!state->context) state->context = make_context(app);
            auto w = WebWindow::create(state, app, desc);
            if (!w) return std::unexpected(w.error());
            state->windows.push_back(*w);
            return std::shared_ptr<WindowImpl>(*w);
        });
}

std::expected<void, std::string> GtkBackend::set_menu(const App&, const Menu& menu) {
    return state_->loop->call<void>([state = state_, menu]() -> std::expected<void, std::string> {
        if (auto r = state->menu.install(menu); !r) return r;
        for (const auto& w : state->open_windows()) w->install_menu_bar();
        return {};
    });
}

std::expected<void, std::string> GtkBackend::run_on_main(std::function<void()> fn) {
    return state_->loop->post(std::move(fn));
}

void GtkBackend::request_exit(int code) { state_->loop->quit(code); }

void GtkBackend::restart() {
    auto exe = state_->executable;
    auto args = os::own_arguments();
    if (args.empty()) args.push_back(exe.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    // Nothing of this process but the standard streams passes to the new one
    // (no engine pipes, no display connection).
    os::close_on_exec_from(3);
    if (!exe.empty()) execv(exe.c_str(), argv.data());
    std::fprintf(stderr, "couldn't restart: %s\n", exe.empty() ? "the executable is unknown" : std::strerror(errno));
    std::fflush(stderr);
    std::_Exit(1);
}

Dialogs& GtkBackend::dialogs() { return *state_->dialogs; }

int GtkBackend::run(const App&, std::function<void()> ready) {
    (void)state_->loop->post(std::move(ready));
    // A request to terminate (logout, Ctrl+C, kill) ends the loop like any
    // exit, so the application's exit work runs (its engine is not left
    // behind); the status tells which signal it was.
    std::vector<guint> watches;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        watches.push_back(g_unix_signal_add_full(
            G_PRIORITY_HIGH, sig,
            +[](gpointer data) -> gboolean {
                auto* s = static_cast<std::pair<MainLoop*, int>*>(data);
                s->first->quit(128 + s->second);
                return G_SOURCE_CONTINUE;
            },
            new std::pair<MainLoop*, int>(state_->loop.get(), sig),
            [](gpointer d) { delete static_cast<std::pair<MainLoop*, int>*>(d); }));
    }
    int code = state_->loop->run();
    for (guint id : watches) g_source_remove(id);
    // Message dialogs ended with the loop; a picker does not hold the loop,
    // so it is closed here, as cancelled.
    state_->dialogs->end_pickers();
    state_->loop->close();
    return code;
}

AppPaths GtkBackend::paths(const AppSettings& settings) {
    AppPaths p;
    if (const char* home = std::getenv("HOME"); home && *home) {
        p.home = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        p.home = pw->pw_dir;
    }
    p.data = p.home / "Library" / "Application Support" / settings.identifier;
    p.config = p.data;
    p.executable = state_->executable;
    // Resources are bundled beside the executable.
    if (!p.executable.empty()) p.resources = p.executable.parent_path();
    return p;
}

void GtkBackend::set_exit_on_last_window_closed(bool v) { state_->exit_on_last_window = v; }

}  // namespace platform::gtk
