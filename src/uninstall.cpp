#include "uninstall.hpp"

namespace uninstall {

// The flow itself is built with the uninstaller; until then nothing is ever
// recorded, so the sweep finds nothing to delete.
void start(platform::App) {}
void sweep(const platform::App&) {}

}  // namespace uninstall
