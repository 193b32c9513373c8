/*
 * Turns the compiled-in JSON documents into the application context and the version line. `inner`
 * parses the application document, copies its values into the configuration and package records,
 * and adds the assets, the window icon and the grants that `resolve_grants` makes from a second
 * document. Values are read with `at` and `get`, which throw on a missing key or a wrong type, so
 * a faulty document stops the build of the context instead of yielding defaults.
 */
#include "configuration.hpp"

#include <stdexcept>

#include "config_data.hpp"
#include "embedded_assets.hpp"
#include "semver.hpp"

namespace main_ {

namespace {

// A missing key and an explicit null both mean "not set"; any other value that is not a string
// throws.
std::optional<std::string> opt_string(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    return j.at(key).get<std::string>();
}

// Gives back the parsed version written out again, not the input text, and throws when it does not
// parse.
std::string checked_version(const std::string& text) {
    auto v = semver::Version::parse(text);
    if (!v) throw std::runtime_error("version \"" + text + "\" is not a semantic version: " + v.error());
    return v->to_string();
}

}  // namespace

// Works group by group: every command of a group gets one grant per origin, each with the group's
// full window list. With `local` true, one remote pattern and module "window" with commands "show"
// and "hide", the keys "plugin:window|show" and "plugin:window|hide" get two grants each.
platform::GrantTable resolve_grants(const nlohmann::json& doc) {
    platform::GrantTable table;
    for (const auto& group : doc.at("groups")) {
        auto windows = group.at("windows").get<std::vector<std::string>>();
        std::vector<std::optional<std::string>> origins;
        // An origin without a value stands for the application's local content; remote ones carry
        // their pattern.
        if (group.at("local").get<bool>()) origins.emplace_back(std::nullopt);
        for (const auto& pattern : group.at("remote")) {
            auto p = pattern.get<std::string>();
            // Only the presence of "://" is checked here; the pattern is otherwise stored as
            // written.
            if (p.find("://") == std::string::npos)
                throw std::runtime_error("grant pattern \"" + p + "\" is not a URL pattern");
            origins.emplace_back(std::move(p));
        }
        for (const auto& [module, commands] : group.at("commands").items()) {
            for (const auto& command : commands) {
                auto key = "plugin:" + module + "|" + command.get<std::string>();
                // Grants are appended, so a command named in several groups collects the grants of
                // all of them.
                auto& grants = table.commands[key];
                for (const auto& origin : origins) grants.push_back({origin, windows, {}});
            }
        }
    }
    return table;
}

// Reads only the application document, so it needs neither assets nor grants.
std::string version_line() {
    auto doc = nlohmann::json::parse(config_data::app_json);
    return doc.at("productName").get<std::string>() + " " + checked_version(doc.at("version").get<std::string>());
}

platform::AppContext inner(platform::AssetTable assets) {
    auto doc = nlohmann::json::parse(config_data::app_json);
    platform::AppContext ctx;

    auto& s = ctx.config;
    s.product_name = doc.at("productName").get<std::string>();
    s.version = doc.at("version").get<std::string>();
    s.identifier = doc.at("identifier").get<std::string>();
    s.main_binary_name = opt_string(doc, "mainBinaryName");
    s.plugins = doc.at("plugins");

    const auto& app = doc.at("app");
    s.windows = app.at("windows").get<std::vector<std::string>>();
    // The key must be present even without a tray icon: null says there is none, a missing key
    // throws.
    s.tray_icon = !app.at("trayIcon").is_null();
    s.macos_private_api = app.at("macOSPrivateApi").get<bool>();
    s.global_script_object = app.at("withGlobalScriptObject").get<bool>();
    s.linux_app_id = app.at("enableGTKAppId").get<bool>();
    const auto& sec = app.at("security");
    s.csp = opt_string(sec, "csp");
    s.dev_csp = opt_string(sec, "devCsp");
    s.freeze_prototype = sec.at("freezePrototype").get<bool>();
    s.asset_protocol = sec.at("assetProtocol").at("enable").get<bool>();
    s.asset_protocol_scope = sec.at("assetProtocol").at("scope").get<std::vector<std::string>>();

    const auto& build = doc.at("build");
    s.frontend_dist = build.at("frontendDist").get<std::string>();
    s.dev_url = opt_string(build, "devUrl");

    const auto& bundle = doc.at("bundle");
    s.bundle_active = bundle.at("active").get<bool>();
    s.bundle_icons = bundle.at("icon").get<std::vector<std::string>>();
    s.external_bin = bundle.at("externalBin").get<std::vector<std::string>>();

    ctx.assets = std::make_unique<platform::AssetTable>(std::move(assets));

    const auto& pkg = doc.at("package");
    ctx.package.name = pkg.at("name").get<std::string>();
    // The configuration keeps the version as written; the package record gets the checked form,
    // and a bad version throws here.
    ctx.package.version = checked_version(s.version);
    ctx.package.authors = pkg.at("authors").get<std::string>();
    ctx.package.description = pkg.at("description").get<std::string>();
    ctx.package.crate_name = pkg.at("crateName").get<std::string>();

    ctx.default_window_icon = assets::default_window_icon();
    ctx.grants = resolve_grants(nlohmann::json::parse(config_data::grants_json));
    return ctx;
}

}  // namespace main_
