// The application context: everything fixed at build time that the
// application is built from.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/assets.hpp"
#include "platform/grants.hpp"

namespace platform {

struct AppSettings {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    /// Per-facility settings by facility name; only facilities that need
    /// settings have an entry.
    nlohmann::json plugins = nlohmann::json::object();

    // Application section.
    std::vector<std::string> windows;  ///< declared windows: none, code builds them
    bool tray_icon = false;
    bool macos_private_api = true;
    bool global_script_object = false;
    bool linux_app_id = false;

    // Security section.
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool asset_protocol = false;
    std::vector<std::string> asset_protocol_scope;

    // Build section.
    std::string frontend_dist;
    std::optional<std::string> dev_url;

    // Bundle section.
    bool bundle_active = true;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_bin;
};

/// Package information; `name` is what other modules call the package name.
struct PackageInfo {
    std::string name;
    std::string version;  ///< validated semantic version text
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct AppContext {
    AppSettings config;
    PackageInfo package;
    std::optional<std::vector<unsigned char>> app_icon;
    /// 32 x 32 RGBA, in read-only data, referenced.
    std::span<const unsigned char> default_window_icon;
    GrantTable grants;
    std::unique_ptr<AssetTable> assets;
    std::optional<std::vector<std::string>> global_scripts;
};

}  // namespace platform
