#include "launch.hpp"

namespace launch {

// The markers arrive with their own module; until then every launch is an
// ordinary one.
std::string take(const platform::App&) { return ""; }
void mark_updated(const platform::App&) {}

}  // namespace launch
