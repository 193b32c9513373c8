#include "accent.hpp"

namespace accent {

// Until the accent colour is read from the desktop, pages keep their own.
std::string script() { return ""; }
void follow(platform::Window) {}

}  // namespace accent
