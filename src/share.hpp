// The share picker for a movie file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace share {
struct ShareRequest {
    double x = 0, y = 0, width = 0, height = 0, zoom = 1;
    std::string path;
};
/// The request of a "clipvane:share" line, or nothing.
std::optional<ShareRequest> parse(std::string_view line);
/// Shows the picker anchored in `view`; main thread only.
void show(void* view, const ShareRequest& request);
}  // namespace share
