#include "import.hpp"

namespace import_ {

// Import arrives with its own module; until then drops and the picker do nothing.
void watch_drops(const platform::Window&) {}
void choose(platform::App) {}

}  // namespace import_
