// The workspace key handed to the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace workspace_key {
/// The key line for the engine's standard input, when a key is available.
std::optional<std::string> engine_handoff();

namespace keychain {
/// A keychain status, with the Security framework's numbers (0 is success).
using Status = std::int32_t;
/// Deletes the workspace key item; success also when there is none.
std::expected<void, Status> delete_();
}  // namespace keychain
}  // namespace workspace_key
