#include "share.hpp"

namespace share {

// Not recognised yet: such lines are only logged.
std::optional<ShareRequest> parse(std::string_view) { return std::nullopt; }
void show(void*, const ShareRequest&) {}

}  // namespace share
