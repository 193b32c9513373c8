// The application: builder, running handle and the backend contract.
#pragma once

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/context.hpp"
#include "platform/desktop.hpp"
#include "platform/main_call.hpp"
#include "platform/dialog.hpp"
#include "platform/menu.hpp"
#include "platform/runtime.hpp"
#include "platform/sidecar.hpp"
#include "platform/window.hpp"
#include "platform/window_state.hpp"

namespace platform {

class App;

/// Facilities registered with the builder, in the order of registration.
enum class Facility { Sidecar, Dialog, WindowState, Updater };

struct RunEvent {
    enum class Kind { Ready, Exit };
    Kind kind;
    int code = 0;
};

using MenuEventHandler = std::function<void(const App&, const std::string& id)>;
using SetupStep = std::function<std::expected<void, std::string>(const App&)>;
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;

/// Per-application folders. On this platform they mirror macOS under HOME.
struct AppPaths {
    std::filesystem::path home;
    std::filesystem::path data;    ///< HOME/Library/Application Support/<identifier>
    std::filesystem::path config;  ///< same folder
    std::optional<std::filesystem::path> resources;
    std::filesystem::path executable;
};

/// What a toolkit backend provides. Everything but `run` may be called from
/// any thread.
class Backend {
public:
    virtual ~Backend() = default;
    /// Builds a window; called on the main thread.
    virtual std::expected<std::shared_ptr<WindowImpl>, std::string> create_window(const App& app,
                                                                                  const WindowDescription& desc) = 0;
    /// Renders `menu` as the application menu; its items report to the app's
    /// menu-event handler.
    virtual std::expected<void, std::string> set_menu(const App& app, const Menu& menu) = 0;
    virtual std::expected<void, std::string> run_on_main(std::function<void()> fn) = 0;
    /// Asks the loop to end with `code`.
    virtual void request_exit(int code) = 0;
    /// Replaces the process with a fresh start of the application.
    [[noreturn]] virtual void restart() = 0;
    virtual Dialogs& dialogs() = 0;
    /// Runs the event loop on the calling (main) thread until exit; returns
    /// the exit status. Calls `ready` once the loop is running.
    virtual int run(const App& app, std::function<void()> ready) = 0;
    virtual AppPaths paths(const AppSettings& settings) = 0;
    /// The desktop services this backend offers (fixed for its lifetime).
    virtual const Desktop& desktop() = 0;
};

/// Builder: facilities, managed state, handlers; then `build`.
class Builder {
public:
    Builder& facility(Facility f) {
        facilities_.push_back(f);
        return *this;
    }
    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        states_.emplace(std::type_index(typeid(T)), std::move(value));
        return *this;
    }
    Builder& on_menu_event(MenuEventHandler h) {
        menu_handler_ = std::move(h);
        return *this;
    }
    Builder& setup(SetupStep s) {
        setup_ = std::move(s);
        return *this;
    }

    std::expected<App, std::string> build(AppContext context, std::shared_ptr<Backend> backend);

private:
    std::vector<Facility> facilities_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    MenuEventHandler menu_handler_;
    SetupStep setup_;
};

/// Cloneable handle to the running application.
class App {
public:
    /// Managed state registered once by type. Registering a type twice keeps
    /// the first and returns false.
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_any(std::type_index(typeid(T)), std::move(value));
    }
    /// The managed state of type T, or null when none was registered.
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
    }

    const AppContext& context() const;
    const AppSettings& config() const { return context().config; }
    const PackageInfo& package_info() const { return context().package; }
    const AssetTable& assets() const { return *context().assets; }
    const AppPaths& paths() const;
    const std::vector<Facility>& facilities() const;

    std::optional<Window> get_window(const std::string& label) const;
    /// Builds a window on the main thread (posting there when needed).
    std::expected<Window, std::string> build_window(WindowDescription desc) const;
    std::expected<void, std::string> set_menu(Menu menu) const;
    std::optional<Menu> menu() const;
    std::expected<void, std::string> run_on_main(std::function<void()> fn) const;
    /// True on the thread that runs (or will run) the event loop.
    bool on_main_thread() const;
    /// Runs `fn` on the main thread and returns its result: at once on the
    /// main thread, else posted there while the caller waits. A job the loop
    /// drops unrun gives `main_loop_ended_error`, never a hang.
    template <class T>
    std::expected<T, std::string> call_on_main(std::function<std::expected<T, std::string>()> fn) const {
        if (on_main_thread()) return fn();
        return post_and_wait<T>([this](std::function<void()> job) { return run_on_main(std::move(job)); },
                                std::move(fn));
    }
    void exit(int code) const;
    [[noreturn]] void restart() const;

    Runtime& runtime() const;
    Dialogs& dialogs() const;
    const Desktop& desktop() const;
    WindowStateStore& window_state() const;
    std::expected<Sidecar, std::string> sidecar() const;

    /// Called by backends.
    void dispatch_menu_event(const std::string& id) const;
    void forget_window(const std::string& label) const;
    Backend& backend() const;

    /// Runs the loop; returns the exit status.
    int run(RunEventHandler handler) const;

    /// Lets go of every window and the menu. Windows and their handlers hold
    /// application handles, so this breaks those cycles once the application
    /// is done (tests build many applications in one process).
    void release_windows() const;

    struct Shared;
    explicit App(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}

private:
    bool manage_any(std::type_index t, std::shared_ptr<void> v) const;
    std::shared_ptr<void> state_any(std::type_index t) const;
    std::shared_ptr<Shared> shared_;
};

}  // namespace platform
