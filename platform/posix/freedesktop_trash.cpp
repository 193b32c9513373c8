#include "freedesktop_trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "text/calendar.hpp"
#include "platform/fd.hpp"
#include "platform/os.hpp"

namespace platform::posix {

namespace {

namespace fs = std::filesystem;

// The Trash's folders are only named relative to, never listed, so they are
// opened for their place alone: no read permission is needed.
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

/// The folder `name` in `dir`, made private to the user when missing; a link
/// there is followed only when `follow` says so.
Fd open_or_make(int dir, const char* name, bool follow) {
    const int flags = folder_flags | (follow ? 0 : O_NOFOLLOW);
    Fd fd(::openat(dir, name, flags));
    if (fd.ok() || errno != ENOENT) return fd;
    if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) return Fd();
    return Fd(::openat(dir, name, flags));
}

/// The folder `path` with its missing parents made. The user's own Trash
/// may lie behind links of the user's layout, so they are followed.
Fd make_folders(const fs::path& path) {
    Fd dir(::open("/", folder_flags));
    for (const auto& part : path.relative_path()) {
        if (part.empty() || !dir.ok()) continue;
        dir = open_or_make(dir.get(), part.c_str(), true);
    }
    return dir;
}

bool own_folder(int fd, uid_t uid) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

/// The user's Trash in the top folder `top` of a mount: "$top/.Trash/$uid"
/// when ".Trash" is a sticky folder the administrator made for every user,
/// else "$top/.Trash-$uid".
Fd top_trash(int top, uid_t uid) {
    const auto id = std::to_string(uid);
    if (Fd shared(::openat(top, ".Trash", folder_flags | O_NOFOLLOW)); shared.ok()) {
        struct stat st;
        if (::fstat(shared.get(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
            if (Fd own = open_or_make(shared.get(), id.c_str(), false); own.ok() && own_folder(own.get(), uid))
                return own;
        }
    }
    Fd own = open_or_make(top, (".Trash-" + id).c_str(), false);
    return own.ok() && own_folder(own.get(), uid) ? std::move(own) : Fd();
}

/// Whether `path`, or its nearest ancestor that exists, lies on `device`.
bool on_device(dev_t device, fs::path path) {
    for (;;) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) return st.st_dev == device;
        if (errno != ENOENT || path == path.parent_path()) return false;
        path = path.parent_path();
    }
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string local_time_now() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return calendar::local_date_time_text(now).value_or("");
}

/// Where an item went, with a rename that can only fail for being on
/// another mount than the Trash as a case of its own.
enum class Placed { Moved, Taken, Failed, OtherMount };

/// Moves `item` into the Trash folder `trash` as `name`, its record first
/// (as readers of the Trash expect), naming `old_place`.
Placed place(int trash, const fs::path& item, const std::string& name, const std::string& old_place) {
    const Fd files = open_or_make(trash, "files", false);
    const Fd info = open_or_make(trash, "info", false);
    if (!files.ok() || !info.ok()) return Placed::Failed;
    // Whatever holds the name counts, a link to nowhere included.
    struct stat st;
    if (::fstatat(files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Placed::Taken;
    if (errno != ENOENT) return Placed::Failed;
    const auto record_name = name + ".trashinfo";
    const Fd record(
        ::openat(info.get(), record_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record.ok()) return errno == EEXIST ? Placed::Taken : Placed::Failed;
    if (write_all(record.get(), FreedesktopTrash::record(old_place, local_time_now())) &&
        os::rename_no_replace_at(item.c_str(), files.get(), name.c_str()) == 0)
        return Placed::Moved;
    const int err = errno;
    ::unlinkat(info.get(), record_name.c_str(), 0);
    // The name may have been taken since the test above.
    if (err == EEXIST) return Placed::Taken;
    return err == EXDEV ? Placed::OtherMount : Placed::Failed;
}

Trashed trashed(Placed p) {
    if (p == Placed::Moved) return Trashed::Moved;
    return p == Placed::Taken ? Trashed::NameTaken : Trashed::Failed;
}

/// Moves `item` into the Trash of the top folder of the mount that holds it.
Trashed put_on_its_mount(const fs::path& item, const std::string& name) {
    std::error_code ec;
    const auto parent = fs::canonical(fs::absolute(item, ec).parent_path(), ec);
    if (ec) return Trashed::Failed;
    for (auto top = parent;; top = top.parent_path()) {
        Fd dir(::open(top.c_str(), folder_flags | O_NOFOLLOW));
        if (!dir.ok()) return Trashed::Failed;
        const auto root = os::mount_root(dir.get());
        if (!root) return Trashed::Failed;
        if (!*root && top != top.parent_path()) continue;
        const Fd trash = top_trash(dir.get(), ::geteuid());
        if (!trash.ok()) return Trashed::Failed;
        // Such a Trash names its items relative to its top folder.
        const auto relative = (parent.lexically_relative(top) / item.filename()).lexically_normal();
        return trashed(place(trash.get(), item, name, relative.native()));
    }
}

}  // namespace

Trashed FreedesktopTrash::put(const fs::path& item, const std::string& name) {
    // A name is one entry of the Trash's folders, never a way out of them.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        return Trashed::Failed;
    struct stat st;
    if (item.filename().empty() || ::lstat(item.c_str(), &st) != 0) return Trashed::Failed;
    if (const auto home = home_folder(); home && on_device(st.st_dev, *home)) {
        const Fd trash = make_folders(*home);
        std::error_code ec;
        const auto absolute = fs::absolute(item, ec);
        if (!trash.ok() || ec) return Trashed::Failed;
        // A bind mount of the same file system takes the other way.
        if (const auto p = place(trash.get(), item, name, absolute.native()); p != Placed::OtherMount)
            return trashed(p);
    }
    return put_on_its_mount(item, name);
}

std::optional<fs::path> FreedesktopTrash::home_folder() const {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return fs::path(data) / "Trash";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return fs::path(home) / ".local" / "share" / "Trash";
    return std::nullopt;
}

std::string FreedesktopTrash::record(const std::string& path, std::string_view deletion_date) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("/-_.~").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 15]);
        }
    }
    return "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + std::string(deletion_date) + "\n";
}

}  // namespace platform::posix
