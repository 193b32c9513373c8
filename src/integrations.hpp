// Entry points of the import and integration modules that the core calls.
// Each module fills its own entry points; until then they do nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace launch {
/// The launch value: "updated", "first" or "".
std::string take(const platform::App& app);
}

namespace accent {
/// Initialization script that sets the page's "--accent" property.
std::string script();
void follow(platform::Window window);
}

namespace import_ {
void watch_drops(const platform::Window& window);
void choose(platform::App app);
}

namespace workspace_key {
/// The key line for the engine's standard input, when a key is available.
std::optional<std::string> engine_handoff();
}

namespace capture_access {
struct Wish {
    bool camera = false;
    bool microphone = false;
};
std::optional<Wish> parse(std::string_view line);
void request(bool camera, bool microphone);
}

namespace reveal {
std::optional<std::string> parse(std::string_view line);
void reveal(std::string item_id);
}

namespace share {
struct ShareRequest {
    double x = 0, y = 0, width = 0, height = 0, zoom = 1;
    std::string path;
};
std::optional<ShareRequest> parse(std::string_view line);
void show(void* view, const ShareRequest& request);
}
