// The user's Trash, where an item goes with a record of where it came from,
// so the desktop's Trash can show it and put it back. Faked in tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

/// What became of an item handed to the Trash.
enum class Trashed {
    Moved,      ///< it is in the Trash under the name asked for
    NameTaken,  ///< something of that name is in the Trash already; nothing moved
    Failed,     ///< no Trash took it; it stays where it was
};

class Trash {
public:
    virtual ~Trash() = default;
    /// Moves `item` (a link as the link itself) into the Trash that serves
    /// its file system, named `name`, with the record of its old place.
    /// NameTaken asks the caller for another name; Failed means no name will do.
    virtual Trashed put(const std::filesystem::path& item, const std::string& name) = 0;
    /// The user's own Trash, where items of the home folder's file system
    /// go; nothing when the environment names none. Reads no file.
    virtual std::optional<std::filesystem::path> home_folder() const = 0;
};

}  // namespace platform
