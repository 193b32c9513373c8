// The one walker of file trees, for everything that deletes or measures a
// tree the user or a download put together: it starts at an entry of an open
// folder, never follows a symbolic link, never enters a mount point (bind
// mounts of the same file system included) and holds a bounded number of
// descriptors however deep the tree goes.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace platform::tree {

/// Why a walk stopped or left something behind, where the system reported
/// no error.
enum class Error {
    /// A folder reached again through ".." was not the one the walk came
    /// down through: the tree was moved while it ran.
    Moved = 1,
    /// A mount point inside was left alone, so the tree could not go whole.
    MountPointKept,
};

const std::error_category& error_category() noexcept;
std::error_code make_error_code(Error e) noexcept;

struct Options {
    /// Gives a folder that its owner may not list, search or change these
    /// rights back before emptying it (an unpacked archive may make its
    /// folders so); without it such a folder ends the walk.
    bool repair_modes = false;
};

/// How a deletion went.
struct Outcome {
    /// The first failure, which ended the walk; none when it ran through.
    std::error_code error;
    /// The mount points met and not entered, as paths from the open folder
    /// the walk started in ("x/cache/disk"). The folders holding one stay.
    std::vector<std::string> skipped_mounts;
};

/// Deletes the entry `name` of the open folder `parent` (which may be a
/// descriptor that only names it) with everything below it. A link is
/// removed as a link; a folder swapped for a link while the walk runs is
/// taken as the link. Every removal is made relative to a descriptor the
/// walk opened itself or checked on its way back up, so the walk never
/// reaches outside the tree: a moved folder ends it with `Error::Moved`. An
/// entry that is already gone is no failure.
Outcome remove(int parent, const std::string& name, const Options& options = {});

/// The bytes below the entry `name` of the open folder `parent`: a file's or
/// link's own size, or the sum over a folder's tree, walked as `remove`
/// walks it (mount points count nothing). What cannot be read counts 0.
std::uint64_t measure(int parent, const std::string& name);

}  // namespace platform::tree

template <>
struct std::is_error_code_enum<platform::tree::Error> : std::true_type {};
