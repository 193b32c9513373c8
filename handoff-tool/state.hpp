// The handoff tool's start-up values, set once before the request loop starts and only read after.
#pragma once

#include <functional>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "cloud/cloud.hpp"

namespace handoff {

/// The current time.
using Clock = std::function<cloud::Date()>;
cloud::Date systemNow();

/// A receipt older than this many seconds is cleared by "fetch" (30 days).
inline constexpr double kStaleReceiptAge = 2592000.0;

struct ToolState {
    ToolState(std::string containerId, std::shared_ptr<cloud::Container> container, std::vector<std::string> arguments);
    ToolState(const ToolState&) = delete;
    ToolState& operator=(const ToolState&) = delete;

    std::string containerId;
    std::shared_ptr<cloud::Container> cloudContainer;
    /// Every operation works on this database.
    cloud::Database* privateDatabase;
    /// The zone "Handoff" of the signed-in user, home of every record of the tool.
    cloud::ZoneId zoneId;
    double staleReceiptAge = kStaleReceiptAge;
    /// The command line, the program path first.
    std::vector<std::string> arguments;
    /// Signalled once by the request loop when it ends.
    std::binary_semaphore finished{0};
    Clock now = systemNow;
};

}  // namespace handoff
