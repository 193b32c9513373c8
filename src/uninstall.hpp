// The uninstall module.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/app.hpp"

namespace uninstall {

/// Paths the uninstall flow could only delete once the application has exited.
struct Leftover {
    std::filesystem::path home;
    std::vector<std::filesystem::path> paths;
};

struct Uninstalling {
    std::atomic<bool> in_progress{false};
    std::mutex mutex;
    std::optional<Leftover> leftover;
};

/// Starts the uninstall flow on its own thread.
void start(platform::App app);
/// Final-exit sweep: deletes the recorded leftover paths.
void sweep(const platform::App& app);

}  // namespace uninstall
