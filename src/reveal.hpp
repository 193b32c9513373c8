// Showing an item in Photos.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reveal {
/// The media item id of a "clipvane:reveal-photo" line, or nothing.
std::optional<std::string> parse(std::string_view line);
void reveal(std::string item_id);
}  // namespace reveal
