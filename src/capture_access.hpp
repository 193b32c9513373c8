// Camera and microphone permission requests on the engine's behalf.
#pragma once

#include <optional>
#include <string_view>

namespace capture_access {
struct Wish {
    bool camera = false;
    bool microphone = false;
};
/// The wish of a "clipvane:capture-access" line, or nothing.
std::optional<Wish> parse(std::string_view line);
void request(bool camera, bool microphone);
}  // namespace capture_access
