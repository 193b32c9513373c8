// The front end compiled into the shell (the build writes the data).
#pragma once

#include <span>
#include <vector>

#include "platform/assets.hpp"

namespace assets {

/// Every file of the front-end folder, brotli-compressed, keyed "/<path>".
std::vector<platform::Asset> embedded_asset_list();

/// The asset table built from `embedded_asset_list`.
platform::AssetTable embedded_assets();

/// The default window icon: 32 x 32 pixels, 8-bit RGBA (4096 bytes), in
/// read-only data.
std::span<const unsigned char> default_window_icon();

}  // namespace assets
