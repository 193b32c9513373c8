#include "reveal.hpp"

namespace reveal {

// Not recognised yet: such lines are only logged.
std::optional<std::string> parse(std::string_view) { return std::nullopt; }
void reveal(std::string) {}

}  // namespace reveal
