// Showing a saved short in Photos.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reveal {

/// The media item id of a "clipvane:reveal-photo" line, or nothing.
std::optional<std::string> parse(std::string_view line);

/// The system tools a reveal runs, by absolute path.
struct Tools {
    std::string osascript = "/usr/bin/osascript";
    std::string open = "/usr/bin/open";
};

/// The AppleScript that brings Photos forward showing `item_id`.
std::string script(std::string_view item_id);

/// Runs the reveal on the calling thread: the script through osascript, and
/// when that fails, one line on standard error and Photos opened by its
/// bundle identifier.
void run(const std::string& item_id, const Tools& tools = {});

/// Starts `run` on a detached thread and returns at once.
void reveal(std::string item_id, Tools tools = {});

}  // namespace reveal
