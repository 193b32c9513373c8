// Shared pieces of the GTK tests: one application on the GTK backend per test
// process, a loopback web server, and waiting that keeps the loop turning.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gtk_backend.hpp"
#include "platform/app.hpp"

namespace gtktest {

using namespace std::chrono_literals;

/// brotli-compressed copy of `text`, kept alive for the whole process.
std::span<const unsigned char> compressed(const std::string& text);

/// The embedded assets plus the test pages under "/test/".
platform::AssetTable test_assets();

/// The grants the tests run with: the two drag commands for local content and
/// for "http://127.0.0.1:*" in "main" and "settings"; "plugin:window|title"
/// and "plugin:app|version" for local content in "main".
platform::GrantTable test_grants();

struct Env {
    std::shared_ptr<platform::gtk::GtkBackend> backend;
    std::shared_ptr<platform::App> app;
};
/// Ids the application's menu-event handler has received, in order.
std::vector<std::string> menu_events();
/// The process's application (built on first use, on the main thread).
Env& env();

/// Turns the main loop until `done` holds; false when `limit` ran out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s);

/// The page's answer to `script`, parsed; fails the test on an error.
nlohmann::json js(const platform::Window& w, const std::string& script);

/// Waits until the window shows a fully loaded page whose URL ends with `suffix`.
bool wait_page(const platform::Window& w, const std::string& suffix);

/// Reloads the window's page and waits until the new one has loaded.
bool reload(const platform::Window& w);

/// A window of the test application; closed again by the fixture below.
platform::Window open(platform::WindowDescription desc);

class GtkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

/// A loopback HTTP server that answers every path with `html`.
class PageServer {
public:
    explicit PageServer(std::string html);
    ~PageServer();
    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace gtktest
