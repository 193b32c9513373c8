// What the uninstaller removes and says: the editions, the path list, the
// size text, the dialog texts and the textual rules it applies to paths. No
// function here touches the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uninstall_policy {

struct Edition {
    std::string_view identifier;
    std::string_view name;
};

inline constexpr Edition stable{"com.orvento.clipvane", "Clipvane"};
inline constexpr Edition dev{"com.orvento.clipvane.dev", "Clipvane Dev"};

/// The edition that is not running: Stable when the running identifier is
/// exactly Dev's, Dev for every other identifier.
Edition other_edition(std::string_view running_identifier);

/// The paths to measure, delete and record, in order: 28 when the other
/// edition is present, 44 when it is absent.
std::vector<std::filesystem::path> paths(const std::filesystem::path& home, std::string_view running_identifier,
                                         bool other_present);

/// The total size for the confirmation: "12 GB", "9.9 GB", "0.1 GB", "99 MB",
/// at least "1 MB"; decimal units, plain digits, a full stop, whatever the locale.
std::string size_text(std::uint64_t bytes);

/// The confirmation's message.
std::string confirmation_message(std::string_view name, std::string_view other_name, bool other_present,
                                 std::uint64_t total_bytes);

/// The path's components: a leading "/" as a root component "/", then every
/// name between separators; repeated and trailing separators add nothing,
/// "." is dropped except at the very start of a relative path, ".." stays.
std::vector<std::string_view> components(std::string_view path);

/// True when `path` lies in `folder` or is `folder` itself, comparing whole
/// components (so "/h/.Trash2" is not inside "/h/.Trash").
bool inside(std::string_view path, std::string_view folder);

/// The textual guard of the deletion: true when `path` has no ".." component,
/// lies below the absolute folder `home` and is either exactly three
/// components below it starting with "Library", or the one component
/// "murk-engine-lab". Reads no file-system state.
bool deletable(const std::filesystem::path& home, const std::filesystem::path& path);

/// True when the Spotlight listing `output` names the other edition anywhere
/// but inside one of `ignored` folders (the Trash folders). Lines end at line
/// feeds, a carriage return before one is dropped, empty lines are skipped.
bool spotlight_finds(std::string_view output, const std::vector<std::string>& ignored);

/// The bundle holding `executable`: the executable's path itself or its
/// nearest ancestor whose last component has the extension "app" (after its
/// last dot, case-sensitive).
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

/// Where `scripts/bundle install` puts the bundle, below the data folder.
inline constexpr std::string_view installed_bundle = "clipvane/Clipvane.app";
/// The installer's record of the folders it made, below the data folder.
inline constexpr std::string_view install_record = "clipvane/install-record";

/// The files `scripts/bundle install` adds beside the bundle, by their fixed
/// names below the data folder `data`: the desktop entry and the four icons.
std::vector<std::filesystem::path> installer_files(const std::filesystem::path& data);

/// The folders an install record names (one absolute path a line, in the
/// order they were made) that may go once empty: those strictly below the
/// absolute folder `data`, without a ".." component, as paths relative to
/// `data`, the last made first. Every other line is passed over.
std::vector<std::filesystem::path> recorded_folders(std::string_view record, const std::filesystem::path& data);

/// The candidate names in the Trash for a bundle with `stem`: n = 0 gives
/// "{stem}.app", n = 1 to 99 give "{stem} {n}.app".
std::string trash_name(std::string_view stem, int n);

}  // namespace uninstall_policy
