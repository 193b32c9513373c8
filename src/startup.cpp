/*
 * Takes the process from launch to exit status. run prepares the builder, has a worker thread
 * build the context, obtains a backend, then builds the application and enters its event loop. The
 * builder's callbacks lead to setup and menu_action, and on_run_event cleans up at exit. Failing
 * to get the thread, context, backend or application writes one line and returns failure_status
 * without entering the loop.
 */
#include "startup.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "configuration.hpp"
#include "diag.hpp"
#include "engine_state.hpp"
#include "menu_commands.hpp"
#include "platform/os.hpp"
#include "setup.hpp"
#include "uninstall.hpp"
#include "updates.hpp"

namespace main_ {

namespace {

inline constexpr int failure_status = 101;

// Lives on run's stack and is used by both threads without a lock: the worker fills it, and run
// reads it only after pthread_join.
struct ContextJob {
    platform::AssetTable assets;
    std::optional<platform::AppContext> context;
    std::string error;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    platform::os::name_this_thread("app-context");
    try {
        // An exception leaving a thread's start function would terminate the process, so it is
        // turned into text for run to report.
        job->context = inner(std::move(job->assets));
    } catch (const std::exception& e) { job->error = e.what(); } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

}  // namespace

platform::Builder make_builder() {
    platform::Builder b;
    b.facility(platform::Facility::Sidecar)
        .facility(platform::Facility::Dialog)
        .facility(platform::Facility::WindowState)
        .facility(platform::Facility::Updater);
    // app.state finds these objects later by type; setup relies on Engine being registered here.
    b.manage(std::make_shared<updates::UpdateCheck>())
        .manage(std::make_shared<SettingsLink>())
        .manage(std::make_shared<uninstall::Uninstalling>())
        .manage(std::make_shared<Engine>());
    b.on_menu_event([](const platform::App& app, const std::string& id) { menu_action(app, id); });
    b.setup([](const platform::App& app) { return setup(app); });
    return b;
}

void on_run_event(const platform::App& app, const platform::RunEvent& event) {
    if (event.kind != platform::RunEvent::Kind::Exit) return;
    uninstall::sweep(app);
    auto engine = app.state<Engine>();
    if (!engine) return;
    std::lock_guard lock(engine->child_mutex);
    if (engine->child) {
        // The slot is emptied under the lock, so whoever takes the mutex next finds no child.
        auto child = std::move(*engine->child);
        engine->child.reset();
        (void)std::move(child).kill();
    }
}

int run(const BackendFactory& make_backend, platform::AssetTable assets) {
    auto builder = make_builder();

    // The context is large and built by deep code; it gets a thread with a
    // known stack while the main thread waits.
    ContextJob job{std::move(assets), std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // std::thread offers no way to set a stack size, hence the pthread calls.
    pthread_attr_setstacksize(&attr, context_stack_size);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // pthread_create returns its error code instead of setting errno, so rc is what gets
        // described.
        diag::write(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + "\n");
        return failure_status;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        diag::write("the generated application context failed during creation: " + job.error + "\n");
        return failure_status;
    }

    auto backend = make_backend();
    if (!backend) {
        diag::write("couldn't start Clipvane: " + backend.error() + "\n");
        return failure_status;
    }
    auto app = builder.build(std::move(*job.context), std::move(*backend));
    if (!app) {
        diag::write("couldn't start Clipvane: " + app.error() + "\n");
        return failure_status;
    }
    int status = app->run(on_run_event);
    app->release_windows();
    return status;
}

}  // namespace main_
