// The release description served by the update server, and the preparation
// of endpoint URLs.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "semver.hpp"
#include "updater.hpp"

namespace platform::updater::detail {

/// Archive URL and signature text of one platform.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

/// A description that passed every check of `read_description`.
struct Description {
    std::string version_text;  ///< as announced, leading "v" characters removed
    semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    /// Present when the description has "platforms" (then `url` and
    /// `signature` are not used).
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<PlatformEntry> single;  ///< top-level "url" and "signature"
};

/// Reads a JSON value as a release description; the error texts are the
/// user-facing ones ("missing field `version`", ...).
std::expected<Description, std::string> read_description(const nlohmann::json& value);

/// Checks the form of an RFC 3339 date and time ("2024-02-29T12:30:00Z",
/// fraction and offset optional in form, not in presence of the offset).
std::expected<void, std::string> check_rfc3339(std::string_view text);

/// The entry for the first of `keys` that the description has, else
/// "None of the fallback platforms `["a", "b"]` were found in the response
/// `platforms` object". Without "platforms", the top-level pair.
std::expected<PlatformEntry, std::string> choose_platform(const Description& d, const std::vector<std::string>& keys);

/// Fills the templates of an endpoint ("{{current_version}}", "{{target}}",
/// "{{arch}}", "{{bundle_type}}", also percent-encoded) and checks that the
/// result is still a URL (else the URL parser's text).
std::expected<std::string, std::string> prepare_endpoint(std::string endpoint, const semver::Version& current,
                                                         const Target& target);

/// Parses an absolute URL; the error is the URL parser's text.
std::expected<void, std::string> check_url(std::string_view text);

/// "invalid type: integer `5`, expected a string" for a JSON value.
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

}  // namespace platform::updater::detail
