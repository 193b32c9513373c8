// Launch markers: tells the splash page whether this is the first launch or
// the first after an update.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace launch {
/// The launch value: "updated", "first" or "".
std::string take(const platform::App& app);
/// Leaves the marker that makes the next launch report "updated".
void mark_updated(const platform::App& app);
}  // namespace launch
