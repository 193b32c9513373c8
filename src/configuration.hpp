// Builds the application context from the compiled-in configuration.
#pragma once

#include <string>

#include "platform/context.hpp"

namespace main_ {

/// Assembles the application context; throws when a compiled-in value is
/// unusable (which start-up reports and exits on).
platform::AppContext inner(platform::AssetTable assets);

/// "Clipvane 1.0.2801": the compiled-in product name and version, which
/// `murk-engine-app --version` prints (release and bundle tooling read it).
std::string version_line();

/// The grant table resolved from the grant groups of the configuration.
platform::GrantTable resolve_grants(const nlohmann::json& groups_doc);

}  // namespace main_
