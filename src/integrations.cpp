/*
 * Every entry point here is inert: arguments are ignored, optional results are empty, so no line
 * parses as a capture, reveal or share request and no handoff line is offered, and the void
 * functions return without effect.
 */
#include "integrations.hpp"

namespace launch {
std::string take(const platform::App&) { return ""; }
}

namespace accent {
std::string script() { return ""; }
void follow(platform::Window) {}
}

namespace import_ {
void watch_drops(const platform::Window&) {}
void choose(platform::App) {}
}

namespace workspace_key {
std::optional<std::string> engine_handoff() { return std::nullopt; }
}

namespace capture_access {
std::optional<Wish> parse(std::string_view) { return std::nullopt; }
void request(bool, bool) {}
}

namespace reveal {
std::optional<std::string> parse(std::string_view) { return std::nullopt; }
void reveal(std::string) {}
}

namespace share {
std::optional<ShareRequest> parse(std::string_view) { return std::nullopt; }
void show(void*, const ShareRequest&) {}
}
