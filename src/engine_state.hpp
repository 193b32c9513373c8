// Shared state of the engine supervision: the engine process and the live
// connection to its API.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/url/url.hpp>

#include "clock.hpp"
#include "platform/menu.hpp"
#include "platform/sidecar.hpp"

namespace main_ {

/// Set once by the output task when the engine's termination arrives; never reset.
struct ExitedFlag {
    std::mutex mutex;
    std::condition_variable cv;
    bool value = false;

    /// Sets the flag and wakes every waiter.
    void set();
    bool get();
};

/// How long `Engine::stop` waits for the termination to be seen.
inline constexpr std::chrono::seconds engine_stop_wait{10};

struct Engine {
    std::shared_ptr<ExitedFlag> exited = std::make_shared<ExitedFlag>();
    std::mutex child_mutex;
    std::optional<platform::CommandChild> child;

    /// Kills the engine and waits, on `clock`, up to `engine_stop_wait` for
    /// the output task to see it end.
    std::expected<void, std::string> stop(Clock& clock);
};

/// The engine's base URL (its start-up link without the query) and bearer.
struct EngineConnection {
    boost::urls::url base;
    std::string bearer;
};

struct SettingsLink {
    std::mutex mutex;
    std::optional<EngineConnection> value;

    std::optional<EngineConnection> get() {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(EngineConnection c) {
        std::lock_guard lock(mutex);
        value = std::move(c);
    }
};

/// The "Settings…" item, enabled once the connection exists.
struct SettingsMenu {
    platform::MenuItem item;
};

/// True once the main window was navigated to the engine's interface.
using WindowOpened = std::shared_ptr<std::atomic<bool>>;

}  // namespace main_
