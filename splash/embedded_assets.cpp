/*
 * Wraps the compiled-in asset list in a table, built anew on each call.
 */
#include "embedded_assets.hpp"

namespace assets {

platform::AssetTable embedded_assets() { return platform::AssetTable(embedded_asset_list()); }

}  // namespace assets
