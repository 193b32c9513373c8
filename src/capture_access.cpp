#include "capture_access.hpp"

namespace capture_access {

// Not recognised yet: such lines are only logged.
std::optional<Wish> parse(std::string_view) { return std::nullopt; }
void request(bool, bool) {}

}  // namespace capture_access
