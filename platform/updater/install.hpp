// Unpacking the update archive and swapping the new bundle in.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "updater.hpp"

namespace platform::updater::detail {

/// An empty buffer with room for an archive of `expected` bytes, in large
/// pages where the host gives them, so that filling it is not dominated by
/// page faults. It holds the archive once: filling it up to `expected`
/// never moves it.
std::vector<std::uint8_t> archive_buffer(std::size_t expected);

/// The bundle's path for a running executable: its folder, or the ".app"
/// two levels above when that folder lies in "Contents/MacOS".
std::expected<std::filesystem::path, std::string> bundle_path_for(const std::filesystem::path& executable);

/// Unpacks a gzip-compressed tar archive into the existing folder `root`
/// with each entry's first path component dropped, in the calling thread.
/// The archive is outside input: an entry with an absolute path or a ".."
/// component, a device file, FIFO or socket, a set-user-id or set-group-id
/// bit, a symbolic link that resolves outside `root`, a hard link to anything
/// but a file already unpacked, or more than `limits` allow refuses the whole
/// archive ("The update archive entry `x` was refused: ..."). `root` may then
/// hold a partial tree; the caller deletes it.
std::expected<void, std::string> extract_archive(std::span<const std::uint8_t> archive,
                                                 const std::filesystem::path& root, const ExtractLimits& limits);

/// Exchanges the entries `a` and `b` of the open folder `dir` in one step;
/// the default is the host's (`host_exchange`).
using ExchangeFn = std::function<std::error_code(int dir, const std::string& a, const std::string& b)>;

/// Name prefix of the update's folder beside `bundle`: ".{bundle name}.cv-update-".
std::string staging_prefix(const std::filesystem::path& bundle);

/// The whole installation, under a lock on the bundle's folder: leftovers
/// of interrupted installations removed (beside the bundle, and this user's
/// unlocked "cv-update-extract-*" folders in the system's temporary folder),
/// the archive unpacked into a new folder beside the bundle, the two
/// exchanged in one step, the bundle's times set to now, the old bundle
/// removed. When the bundle's folder cannot be written, the archive is
/// unpacked in a folder of the system's temporary folder, locked while in
/// use, and `admin_move` gets it. The new folder takes the installed bundle's
/// mode when that is a folder. On failure the installed bundle is as it was.
std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive,
                                                const std::filesystem::path& bundle, const ExtractLimits& limits,
                                                const AdminMove& admin_move, const ExchangeFn& exchange = {});

}  // namespace platform::updater::detail
