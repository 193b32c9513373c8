/*
 * Holds an application's shared state and drives its life from start to exit through a platform
 * backend. The builder fills one shared block, and App objects are handles to it, so copies see
 * the same windows, menu, paths and managed values. Running hands control to the backend's loop,
 * which calls back for setup and then for the ready event; when the loop returns, the state of
 * windows still open is saved and the exit event is sent. Window creation is moved to the main
 * thread, while the window map and the managed values sit behind separate mutexes.
 */
#include "platform/app.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace platform {

// state_mutex guards states, and windows_mutex guards both windows and menu. The context, backend,
// paths and handlers are set in build before an App exists and are read without a lock.
struct App::Shared {
    AppContext context;
    std::shared_ptr<Backend> backend;
    std::vector<Facility> facilities;
    AppPaths paths;
    MenuEventHandler menu_handler;
    SetupStep setup;
    Runtime runtime;
    std::unique_ptr<WindowStateStore> window_state;
    // The builder's thread, then the loop's from the moment `run` begins;
    // other threads ask it meanwhile.
    std::atomic<std::thread::id> main_thread;

    std::mutex state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> states;

    std::mutex windows_mutex;
    std::map<std::string, Window> windows;
    std::optional<Menu> menu;
};

std::expected<App, std::string> Builder::build(AppContext context, std::shared_ptr<Backend> backend) {
    if (!backend) return std::unexpected("no platform backend");
    if (!context.assets) context.assets = std::make_unique<AssetTable>();
    auto s = std::make_shared<App::Shared>();
    // The paths must be taken before context and backend are moved away below; the window-state
    // store in turn needs them for its file location.
    s->paths = backend->paths(context.config);
    s->context = std::move(context);
    s->backend = std::move(backend);
    s->facilities = facilities_;
    s->menu_handler = menu_handler_;
    s->setup = setup_;
    s->states = states_;
    s->window_state = std::make_unique<WindowStateStore>(s->paths.config / window_state_file_name);
    s->main_thread.store(std::this_thread::get_id());
    return App(std::move(s));
}

bool App::manage_any(std::type_index t, std::shared_ptr<void> v) const {
    std::lock_guard lock(shared_->state_mutex);
    // emplace leaves an existing entry alone, so the first value managed for a type stays and a
    // second attempt returns false.
    return shared_->states.emplace(t, std::move(v)).second;
}

std::shared_ptr<void> App::state_any(std::type_index t) const {
    std::lock_guard lock(shared_->state_mutex);
    auto it = shared_->states.find(t);
    return it == shared_->states.end() ? nullptr : it->second;
}

const AppContext& App::context() const { return shared_->context; }
const AppPaths& App::paths() const { return shared_->paths; }
const std::vector<Facility>& App::facilities() const { return shared_->facilities; }
Backend& App::backend() const { return *shared_->backend; }
Runtime& App::runtime() const { return shared_->runtime; }
Dialogs& App::dialogs() const { return shared_->backend->dialogs(); }
const Desktop& App::desktop() const { return shared_->backend->desktop(); }
WindowStateStore& App::window_state() const { return *shared_->window_state; }

std::expected<Sidecar, std::string> App::sidecar() const {
    // "/opt/app/bin/tool" gives "/opt/app/bin"; an empty path or a bare "tool" has no parent and
    // ends in the error.
    auto dir = shared_->paths.executable.parent_path();
    if (dir.empty()) return std::unexpected("cannot determine the folder of the running executable");
    return Sidecar(dir);
}

std::optional<Window> App::get_window(const std::string& label) const {
    std::lock_guard lock(shared_->windows_mutex);
    auto it = shared_->windows.find(label);
    if (it == shared_->windows.end()) return std::nullopt;
    return it->second;
}

std::expected<Window, std::string> App::build_window(WindowDescription desc) const {
    // Unset sizes pass. The check comes before the thread switch, so a bad size is reported
    // without involving the main thread.
    for (const auto& size : {desc.inner_size, desc.min_inner_size})
        if (size && !valid_window_size(*size)) return std::unexpected("invalid window size");
    // From another thread the description moves into a closure that calls this method again on the
    // main thread, where this test no longer holds.
    if (!on_main_thread()) {
        // Toolkits build windows on the main thread only.
        return call_on_main<Window>(
            [app = *this, d = std::move(desc)]() mutable { return app.build_window(std::move(d)); });
    }
    {
        // The lock is released again before create_window. The mutex is not recursive, so a
        // backend that looked up a window during creation would otherwise lock it twice.
        std::lock_guard lock(shared_->windows_mutex);
        if (shared_->windows.contains(desc.label))
            return std::unexpected("a window labelled \"" + desc.label + "\" already exists");
    }
    auto impl = shared_->backend->create_window(*this, desc);
    if (!impl) return std::unexpected(impl.error());
    Window w(std::move(*impl));
    {
        std::lock_guard lock(shared_->windows_mutex);
        shared_->windows.emplace(desc.label, w);
    }
    // The window-state facility saves a window's state when it closes.
    // The window owns this handler: it holds the application weakly.
    std::weak_ptr<Shared> weak_app = shared_;
    // The window is captured weakly as well, since a handler that owned its own window would keep
    // it alive. CloseRequested saves the state if the window still exists; Destroyed drops the map
    // entry, which frees the label for a new window.
    w.on_window_event([weak_app, weak = w.weak(), label = desc.label](const WindowEvent& e) {
        auto shared = weak_app.lock();
        if (!shared) return;
        App app(shared);
        if (e.kind == WindowEvent::Kind::CloseRequested) {
            if (auto alive = weak.lock()) (void)app.window_state().save(Window(alive));
        } else if (e.kind == WindowEvent::Kind::Destroyed) {
            app.forget_window(label);
        }
    });
    return w;
}

// The swaps move the windows and the menu into locals, which are destroyed after the inner block
// has released the mutex. Destroying them under the lock would deadlock if a Destroyed event
// arrived on the way, since forget_window takes the same mutex.
void App::release_windows() const {
    std::map<std::string, Window> windows;
    std::optional<Menu> menu;
    {
        std::lock_guard lock(shared_->windows_mutex);
        windows.swap(shared_->windows);
        menu.swap(shared_->menu);
    }
}

void App::forget_window(const std::string& label) const {
    std::lock_guard lock(shared_->windows_mutex);
    shared_->windows.erase(label);
}

std::expected<void, std::string> App::set_menu(Menu menu) const {
    // The backend goes first: if it refuses, the stored menu stays the one that was there before.
    auto r = shared_->backend->set_menu(*this, menu);
    if (!r) return r;
    std::lock_guard lock(shared_->windows_mutex);
    shared_->menu = std::move(menu);
    return {};
}

std::optional<Menu> App::menu() const {
    std::lock_guard lock(shared_->windows_mutex);
    return shared_->menu;
}

std::expected<void, std::string> App::run_on_main(std::function<void()> fn) const {
    return shared_->backend->run_on_main(std::move(fn));
}

bool App::on_main_thread() const { return std::this_thread::get_id() == shared_->main_thread.load(); }

void App::exit(int code) const { shared_->backend->request_exit(code); }

void App::restart() const {
    shared_->backend->restart();
    std::abort();  // a backend that returns from restart has failed it
}

void App::dispatch_menu_event(const std::string& id) const {
    if (shared_->menu_handler) shared_->menu_handler(*this, id);
}

int App::run(RunEventHandler handler) const {
    // The calling thread replaces the one recorded by build, so on_main_thread is already right
    // when setup and the handler run inside the loop.
    shared_->main_thread.store(std::this_thread::get_id());
    int code = shared_->backend->run(*this, [this, &handler] {
        if (shared_->setup) {
            auto r = shared_->setup(*this);
            if (!r) {
                std::fprintf(stderr, "error while setting up the application: %s\n", r.error().c_str());
                std::fflush(stderr);
                // A failed setup asks the loop to end with code 1 and skips Ready. Once the loop
                // returns, windows are still saved and Exit is still sent.
                shared_->backend->request_exit(1);
                return;
            }
        }
        if (handler) handler(*this, RunEvent{RunEvent::Kind::Ready, 0});
    });
    // Windows still open at exit keep their state for the next launch.
    std::vector<Window> open;
    {
        // The handles are copied out so that saving runs without the mutex held.
        std::lock_guard lock(shared_->windows_mutex);
        for (auto& [label, w] : shared_->windows) open.push_back(w);
    }
    for (auto& w : open) (void)window_state().save(w);
    if (handler) handler(*this, RunEvent{RunEvent::Kind::Exit, code});
    return code;
}

}  // namespace platform
