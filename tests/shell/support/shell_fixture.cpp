/*
 * Builds the shell application on a fake backend and collects its diagnostics in a shared Capture.
 * The constructor creates the backend and installs the sink, build then applies the pending
 * registrations and keeps the app, and the destructor ends the app before it removes the sink. The
 * sink appends under the capture's mutex and wakes wait_for_stderr.
 */
#include "shell_fixture.hpp"

#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "configuration.hpp"
#include "diag.hpp"
#include "startup.hpp"

struct ShellFixture::Capture {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::string text;
};

ShellFixture::ShellFixture(std::filesystem::path exe_dir)
    : exe_dir_(exe_dir.empty() ? own_exe_dir_.path() : std::move(exe_dir)), capture_(std::make_shared<Capture>()) {
    backend_ = std::make_shared<platform::fake::FakeBackend>(platform::fake::test_paths(home_.path(), exe_dir_));
    // The sink holds its own share of the capture and does not depend on the fixture's lifetime.
    diag::set_sink([c = capture_](std::string_view s) {
        {
            std::lock_guard lock(c->mutex);
            c->text.append(s);
        }
        c->cv.notify_all();
    });
}

ShellFixture::~ShellFixture() {
    // Kill an engine that a test left running, as the exit handler would.
    if (app_) {
        main_::on_run_event(*app_, {platform::RunEvent::Kind::Exit, 0});
        app_->release_windows();
    }
    backend_->release_windows();
    diag::set_sink(nullptr);
}

platform::App& ShellFixture::build() {
    auto builder = main_::make_builder();
    for (auto& p : pending_) p(builder);
    auto context = main_::inner(platform::AssetTable{});
    if (identifier_) context.config.identifier = *identifier_;
    auto app = builder.build(std::move(context), backend_);
    if (!app) throw std::runtime_error(app.error());
    app_.emplace(std::move(*app));
    return *app_;
}

std::string ShellFixture::stderr_text() const {
    std::lock_guard lock(capture_->mutex);
    return capture_->text;
}

bool ShellFixture::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(capture_->mutex);
    // The text is tested before the first wait, so output that arrived earlier counts too.
    return capture_->cv.wait_for(lock, timeout, [&] { return capture_->text.find(needle) != std::string::npos; });
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    {
        // The inner scope closes the file first; Linux refuses to execute a file still open for
        // writing.
        std::ofstream out(path);
        out << "#!/bin/sh\n" << body;
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}
