// The workspace key: 48 random bytes kept in the user's keychain and handed
// to the engine on its standard input as one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "platform/keychain.hpp"

namespace workspace_key {
/// The key line for the engine's standard input, when a key is available;
/// otherwise says why on standard error and returns nothing.
std::optional<std::string> engine_handoff();

/// The first 16 key bytes in lower-case hexadecimal, ":", the rest the same
/// way, and a line feed (98 characters for a 48-byte key).
std::string handoff_line(std::span<const std::uint8_t> key);

namespace keychain {
/// A keychain status, with the Security framework's numbers (0 is success).
using Status = platform::keychain::Status;
using Key = platform::keychain::SecretBytes;

/// Codes of load_or_create's own.
inline constexpr Status no_data = 0;         ///< the item matched but gave no data
inline constexpr Status wrong_length = -1;   ///< the stored data is not 48 bytes long
inline constexpr Status random_failed = -2;  ///< the random generator failed
inline constexpr std::size_t key_length = 48;
/// How often load_or_create runs when each add finds the item that the
/// query before it missed; after that it reports errSecDuplicateItem.
inline constexpr int max_attempts = 4;

inline constexpr const char* service = "com.orvento.clipvane.workspace";
inline constexpr const char* account = "workspace-key-v1";
inline constexpr const char* access_group = "K3P9VN2RWD.com.orvento.clipvane.shared";
/// What the item is called where the keychain shows its items.
inline constexpr const char* label = "Clipvane workspace key";

/// The attribute set of one operation, in the order given.
platform::keychain::Dictionary dictionary(std::initializer_list<platform::keychain::Pair> pairs);

/// The stored key, or a new one stored first; else a status or code above.
std::expected<Key, Status> load_or_create();
/// Deletes the workspace key item; success also when there is none.
std::expected<void, Status> delete_();
}  // namespace keychain
}  // namespace workspace_key
