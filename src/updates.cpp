#include "updates.hpp"

namespace updates {

// The update flow itself arrives with the updater facility's integration.
void request(platform::App, bool) {}
void schedule(platform::App) {}

}  // namespace updates
