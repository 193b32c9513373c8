// The main bundle's Info dictionary, read the way a macOS tool finds it: when the executable lies
// in "<bundle>/Contents/MacOS/", the bundle's "Contents/Info.plist" (an XML or a binary property
// list). A tool outside a bundle has no Info dictionary and no bundle identifier.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace handoff {

/// The text values among the Info dictionary's top-level keys; values of other types are left out.
using InfoStrings = std::map<std::string, std::string, std::less<>>;

/// The largest Info file read; real ones hold a few kilobytes.
inline constexpr std::size_t kMaxInfoBytes = std::size_t{1} << 20;

/// The text value of `key`, when there is one.
std::optional<std::string> infoString(const InfoStrings& info, std::string_view key);

/// The Info dictionary of the bundle that holds `executable`; empty when it lies in no bundle or the
/// file cannot be read.
InfoStrings bundleInfoForExecutable(const std::filesystem::path& executable);

/// The Info dictionary of the running executable's bundle.
InfoStrings mainBundleInfo();

/// The top-level text values of a property list, XML or binary, whose root is a dictionary. Keys
/// and values are repaired to valid UTF-8. Fails for anything larger than kMaxInfoBytes, and for a
/// binary list whose objects, counted as often as they are referred to, exceed a bound.
std::expected<InfoStrings, std::string> readPlistStrings(std::string_view data);

}  // namespace handoff
