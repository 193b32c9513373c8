// The workspace key handed to the engine.
#pragma once

#include <optional>
#include <string>

namespace workspace_key {
/// The key line for the engine's standard input, when a key is available.
std::optional<std::string> engine_handoff();
}  // namespace workspace_key
