// Strict semantic versions: parsing, printing and ordering.
//
// Used by the updater (release versions, signed versions) and by the shell's
// package information. Parsing is strict: MAJOR.MINOR.PATCH without leading
// zeros, then an optional pre-release after "-" and build metadata after "+".
// Nothing is trimmed or guessed; callers that accept a leading "v" strip it
// themselves with `strip_leading_v`.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace semver {

/// One semantic version. `pre` and `build` hold the identifiers joined by
/// "." without their "-" / "+" markers; empty means absent.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    /// Parses a strict semantic version; the error names what is wrong and
    /// where, e.g. "invalid leading zero in minor version number".
    static std::expected<Version, std::string> parse(std::string_view text);

    /// "MAJOR.MINOR.PATCH[-pre][+build]".
    std::string to_string() const;

    /// Semantic Versioning 2.0.0 precedence (build metadata ignored).
    std::strong_ordering precedence(const Version& other) const;

    /// Total order: precedence, then build metadata identifier by identifier
    /// (numeric below alphanumeric, numbers by value, text by bytes, a shorter
    /// list below a longer one it starts). Consistent with `==`.
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version&, const Version&) = default;
};

/// `text` without any number of leading "v" characters.
std::string_view strip_leading_v(std::string_view text);

}  // namespace semver
