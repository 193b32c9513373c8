// Video import: the file picker and drops on the main window.
#pragma once

#include "platform/app.hpp"

namespace import_ {
/// Registers the drop handler on `window`.
void watch_drops(const platform::Window& window);
/// Opens the video picker and returns at once.
void choose(platform::App app);
}  // namespace import_
