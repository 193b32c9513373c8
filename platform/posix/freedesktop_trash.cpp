#include "freedesktop_trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "platform/calendar.hpp"
#include "platform/os.hpp"

namespace platform::posix {

namespace {

namespace fs = std::filesystem;

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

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

/// Moves `item` into the Trash folder `trash` as `name`, its record first
/// (as readers of the Trash expect), naming `old_place`.
Trashed place(int trash, const fs::path& item, const std::string& name, const std::string& old_place) {
    const Fd files = open_or_make(trash, "files", false);
    const Fd info = open_or_make(trash, "info", false);
    if (!files.ok() || !info.ok()) return Trashed::Failed;
    // Whatever holds the name counts, a link to nowhere included.
    struct stat st;
    if (::fstatat(files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Trashed::NameTaken;
    if (errno != ENOENT) return Trashed::Failed;
    const auto record_name = name + ".trashinfo";
    const Fd record(
        ::openat(info.get(), record_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record.ok()) return errno == EEXIST ? Trashed::NameTaken : Trashed::Failed;
    if (write_all(record.get(), FreedesktopTrash::record(old_place, local_time_now())) &&
        os::rename_no_replace_at(item.c_str(), files.get(), name.c_str()) == 0)
        return Trashed::Moved;
    const int err = errno;
    ::unlinkat(info.get(), record_name.c_str(), 0);
    // The name may have been taken since the test above.
    return err == EEXIST ? Trashed::NameTaken : Trashed::Failed;
}

}  // namespace

Trashed FreedesktopTrash::put(const fs::path& item, const std::string& name) {
    // A name is one entry of the Trash's folders, never a way out of them.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return Trashed::Failed;
    const auto home = home_folder();
    if (!home) return Trashed::Failed;
    const Fd trash = make_folders(*home);
    if (!trash.ok()) return Trashed::Failed;
    return place(trash.get(), item, name, item.native());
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
