// The system accent colour in the engine's pages.
#pragma once

#include <string>

#include "platform/window.hpp"

namespace accent {
/// Initialization script that sets the page's "--accent" property.
std::string script();
/// Keeps the window's "--accent" in step with the system.
void follow(platform::Window window);
}  // namespace accent
