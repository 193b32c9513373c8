// A shell application on the fake backend, with a private home folder and
// everything the shell writes to standard error captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake.hpp"
#include "platform/app.hpp"
#include "temp_dir.hpp"

using cv_testing::TempDir;

class ShellFixture {
public:
    /// `exe_dir`: where the shell's executable is said to lie, so where the
    /// engine is looked for. Empty: a folder of the fixture's own.
    explicit ShellFixture(std::filesystem::path exe_dir = {});
    ~ShellFixture();

    /// Builds the application from the start-up builder (plus `extra` state
    /// registered by the test before).
    platform::App& build();
    platform::App& app() { return *app_; }
    platform::fake::FakeBackend& backend() { return *backend_; }
    std::shared_ptr<platform::fake::FakeWindow> window(const std::string& label) { return backend_->window(label); }

    const std::filesystem::path& home() const { return home_.path(); }
    const std::filesystem::path& exe_dir() const { return exe_dir_; }

    /// Everything written to standard error so far.
    std::string stderr_text() const;
    /// Waits until standard error contains `needle`.
    bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    /// Builds the application with this bundle identifier instead of the
    /// configured one; call before `build`.
    void set_identifier(std::string id) { identifier_ = std::move(id); }

    template <class T>
    void manage(std::shared_ptr<T> v) {
        pending_.push_back([v](platform::Builder& b) { b.manage(v); });
    }

private:
    TempDir home_;
    TempDir own_exe_dir_;
    std::filesystem::path exe_dir_;
    std::shared_ptr<platform::fake::FakeBackend> backend_;
    std::optional<platform::App> app_;
    std::vector<std::function<void(platform::Builder&)>> pending_;
    std::optional<std::string> identifier_;
    struct Capture;
    std::shared_ptr<Capture> capture_;
};

/// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);
