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

}  // namespace

Trashed FreedesktopTrash::put(const fs::path& item, const std::string& name) {
    // A name is one entry of the Trash's folders, never a way out of them.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return Trashed::Failed;
    const auto trash = home_folder();
    if (!trash) return Trashed::Failed;
    std::error_code ec;
    for (const char* sub : {"files", "info"}) {
        fs::create_directories(*trash / sub, ec);
        if (ec) return Trashed::Failed;
    }
    // Whatever holds the name counts, a link to nowhere included.
    struct stat st;
    if (::lstat((*trash / "files" / name).c_str(), &st) == 0) return Trashed::NameTaken;
    if (errno != ENOENT) return Trashed::Failed;
    // The record comes first, as readers of the Trash expect.
    const auto info = *trash / "info" / (name + ".trashinfo");
    const Fd record(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!record.ok()) return errno == EEXIST ? Trashed::NameTaken : Trashed::Failed;
    const auto dest = *trash / "files" / name;
    if (write_all(record.get(), FreedesktopTrash::record(item.native(), local_time_now())) &&
        os::rename_no_replace(item.c_str(), dest.c_str()) == 0)
        return Trashed::Moved;
    const int err = errno;
    ::unlink(info.c_str());
    // The name may have been taken since the test above.
    return err == EEXIST ? Trashed::NameTaken : Trashed::Failed;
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
