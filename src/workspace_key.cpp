#include "workspace_key.hpp"

namespace workspace_key {

// Without a keychain layer there is no key: the engine starts without one.
std::optional<std::string> engine_handoff() { return std::nullopt; }

// Nothing is stored yet, so there is nothing to delete.
std::expected<void, keychain::Status> keychain::delete_() { return {}; }

}  // namespace workspace_key
