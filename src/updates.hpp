// The update module: update checks at launch, in the background and from the menu.
#pragma once

#include <atomic>

#include "platform/app.hpp"
#include "platform/menu.hpp"

namespace updates {

/// True while an update check or download runs.
struct UpdateCheck {
    std::atomic<bool> busy{false};
};

/// The "check_updates" menu item, whose text shows the update status.
struct CheckMenu {
    platform::MenuItem item;
};

/// Starts an update check as a task and returns at once.
void request(platform::App app, bool interactive);
/// Starts the background update thread and returns at once.
void schedule(platform::App app);

}  // namespace updates
