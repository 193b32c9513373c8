// The freedesktop.org Trash: the user's own in "$XDG_DATA_HOME/Trash" (else
// "$HOME/.local/share/Trash") for items of its file system, the top folder's
// Trash of every other mount, each with "files" and a ".trashinfo" record in
// "info" per item.
#pragma once

#include "platform/trash.hpp"

namespace platform::posix {

class FreedesktopTrash final : public Trash {
public:
    /// Folders the Trash makes are private to the user (0700); folders that
    /// exist keep their modes. A top folder's Trash is "$topdir/.Trash/$uid"
    /// when ".Trash" is a sticky folder, else "$topdir/.Trash-$uid"; either
    /// is used only as a folder of the user's own, never through a link.
    Trashed put(const std::filesystem::path& item, const std::string& name) override;
    /// From the environment at each call: XDG_DATA_HOME when absolute, else
    /// HOME when absolute.
    std::optional<std::filesystem::path> home_folder() const override;

    /// The record of an item whose old place was `path` (absolute, or
    /// relative to the top folder of the Trash), deleted at `deletion_date`
    /// ("YYYY-MM-DDThh:mm:ss", local time): the path percent-encoded as a
    /// URI path, its "/" kept.
    static std::string record(const std::string& path, std::string_view deletion_date);
};

}  // namespace platform::posix
