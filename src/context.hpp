// Builds the application context from the compiled-in configuration.
#pragma once

#include "platform/context.hpp"

namespace main_ {

/// Assembles the application context; throws when a compiled-in value is
/// unusable (which start-up reports and exits on).
platform::AppContext inner(platform::AssetTable assets);

/// The grant table resolved from the grant groups of the configuration.
platform::GrantTable resolve_grants(const nlohmann::json& groups_doc);

}  // namespace main_
