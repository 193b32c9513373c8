// The configuration files, as compiled into the executable.
#pragma once

namespace config_data {
extern const char* const app_json;
extern const char* const grants_json;
}  // namespace config_data
