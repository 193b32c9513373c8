#include "workspace_key.hpp"

namespace workspace_key {

// Without a keychain layer there is no key: the engine starts without one.
std::optional<std::string> engine_handoff() { return std::nullopt; }

}  // namespace workspace_key
