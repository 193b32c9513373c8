// The configuration files, as compiled into the executable.
#pragma once

namespace config_data {
extern const char* const app_json;
extern const char* const grants_json;
/// PEM file of certificate authorities trusted for the update server besides
/// the system's; empty: none.
extern const char* const update_extra_ca;
}  // namespace config_data
