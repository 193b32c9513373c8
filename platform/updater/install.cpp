#include "install.hpp"

#include "host.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

extern char** environ;

namespace platform::updater::detail {
namespace fs = std::filesystem;
namespace {

constexpr const char* kMoveFailed = "Failed to move the new app into place";

struct ReadDeleter { void operator()(archive* a) const { archive_read_free(a); } };
struct WriteDeleter { void operator()(archive* a) const { archive_write_free(a); } };

std::string refused(std::string_view name, std::string_view reason) {
    return "The update archive entry `" + std::string(name) + "` was refused: " + std::string(reason);
}

// An entry's path below the extraction folder: checked, first component
// dropped, "." components removed. Empty for the bundle's own folder.
std::expected<fs::path, std::string> entry_path(std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::unexpected(std::string("path is absolute"));
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::unexpected(std::string("path has a `..` component"));
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    fs::path out;
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i] != ".") out /= std::string(parts[i]);
    return out;
}

// An open descriptor, closed with its scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Why a link of the unpacked tree cannot stay, or nothing when the kernel
// resolves it to something that exists below `root` without leaving it on
// the way. Whatever cannot be decided refuses.
std::optional<std::string> link_fault(int root, const std::string& rel) {
    auto fd = host_open_beneath(root, rel, Links::Follow);
    if (fd) {
        ::close(*fd);
        return std::nullopt;
    }
    const std::error_code ec = fd.error();
    if (ec == std::errc::cross_device_link) return "its link target leaves the extraction folder";
    if (ec == std::errc::too_many_symbolic_link_levels) return "its link target is a loop of links";
    // A missing part may be followed by "..": where it would lead is open.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        return "its link target does not exist";
    if (ec == std::errc::filename_too_long) return "its path is too long to be checked";
    return "its link target cannot be checked: " + ec.message();
}

// Checks every link below the open folder `dir` (`rel` below `root`),
// through descriptors, so that neither path lengths nor folder modes hide one.
std::expected<void, std::string> check_links(int root, int dir, const std::string& rel,
                                             const std::map<std::string, std::string>& names) {
    auto shown = [&](const std::string& r) {
        auto it = names.find(r);
        return it != names.end() ? it->second : r;
    };
    int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
        auto ec = last_error();
        if (listing >= 0) ::close(listing);
        return std::unexpected(refused(shown(rel), "it cannot be listed: " + ec.message()));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno) return std::unexpected(refused(shown(rel), "it cannot be listed: " + last_error().message()));
            return {};
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(refused(shown(child), "it cannot be checked: " + last_error().message()));
        if (S_ISLNK(st.st_mode)) {
            if (auto fault = link_fault(root, child)) return std::unexpected(refused(shown(child), *fault));
        } else if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) return std::unexpected(refused(shown(child), "it cannot be checked: " + last_error().message()));
            if (auto r = check_links(root, sub.get(), child, names); !r) return r;
        }
    }
}

std::expected<void, std::string> write_error(archive* w, std::string_view name) {
    const char* e = archive_error_string(w);
    return std::unexpected(refused(name, e ? e : "it could not be written"));
}

std::expected<fs::path, std::string> make_temp_folder(const fs::path& parent, const char* prefix) {
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(templ.data())) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    return fs::path(templ);
}

// Runs "touch <bundle>" found through the search path; its result does not
// matter, its output is discarded.
void touch(const fs::path& bundle) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string arg0 = "touch", arg1 = bundle.string();
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "touch", &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Opens the folder `name` of `dir` to empty it. The archive may have made
// it unreadable or read-only for its owner (us): those bits are given back
// first, since nothing can be removed from it otherwise.
int open_folder(int dir, const char* name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, name, kFlags);
    if (fd < 0 && errno == EACCES) {
        if (::fchmodat(dir, name, S_IRWXU, 0) != 0) return -1;
        fd = ::openat(dir, name, kFlags);  // still a folder, not a link put in its place
    }
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU &&
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Deletes the entry `name` of the open folder `dir` with all it holds; no
// error when there is none. Holds one descriptor at a time, so that no
// depth of folders runs out of them or of path length.
std::error_code remove_tree(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::error_code() : last_error();
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? std::error_code() : last_error();

    std::vector<std::string> down{name};  // the folders from `dir` to `cur`
    Fd cur(open_folder(dir, name.c_str()));
    if (!cur) return last_error();
    while (true) {
        int listing = ::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!d) {
            auto ec = last_error();
            if (listing >= 0) ::close(listing);
            return ec;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
        std::optional<std::string> sub;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            if (::fstatat(cur.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
            if (!S_ISDIR(st.st_mode)) {
                if (::unlinkat(cur.get(), n.c_str(), 0) != 0) return last_error();
            } else if (::unlinkat(cur.get(), n.c_str(), AT_REMOVEDIR) != 0) {
                sub = std::move(n);  // not empty: go down
                break;
            }
        }
        guard.reset();
        if (sub) {
            Fd next(open_folder(cur.get(), sub->c_str()));
            if (!next) return last_error();
            down.push_back(std::move(*sub));
            cur = std::move(next);
            continue;
        }
        // `cur` is empty now: remove it from its parent.
        std::string leaf = std::move(down.back());
        down.pop_back();
        if (down.empty()) {
            cur.reset();
            return ::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0 ? std::error_code() : last_error();
        }
        Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up) return last_error();
        cur = std::move(up);
        if (::unlinkat(cur.get(), leaf.c_str(), AT_REMOVEDIR) != 0) return last_error();
    }
}

// "<text>; <what> could not be removed: <why>" when cleaning up failed too.
std::string with_cleanup(std::string text, const fs::path& what, std::error_code ec) {
    if (ec) text += "; the update's folder " + what.string() + " could not be removed: " + ec.message();
    return text;
}

}  // namespace

std::vector<std::uint8_t> archive_buffer(std::size_t expected) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(expected);
    host_prefer_large_pages(bytes.data(), bytes.capacity());
    return bytes;
}

std::expected<fs::path, std::string> bundle_path_for(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    if (folder.empty() || !executable.has_filename())
        return std::unexpected(std::string("Failed to determine updater package extract path."));
    // ".../Name.app/Contents/MacOS/exe": the bundle is the ".app".
    std::vector<fs::path> parts(folder.begin(), folder.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        if (parts[i] == "Contents" && parts[i + 1] == "MacOS") return folder.parent_path().parent_path();
    return folder;
}

std::expected<void, std::string> extract_archive(std::span<const std::uint8_t> bytes, const fs::path& root,
                                                 const ExtractLimits& limits) {
    std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
    if (!in || !out) return std::unexpected(std::string("out of memory"));
    archive* a = in.get();
    archive* w = out.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    // No owner, ACL, extended attribute or flag is taken from the archive;
    // permissions follow the process's umask.
    archive_write_disk_set_options(w, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) return std::unexpected(last_error().message());
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        const char* e = archive_error_string(a);
        return std::unexpected(std::string(e ? e : "unreadable archive"));
    }

    std::uint64_t entries = 0, unpacked = 0;
    // Each link's archive name by its path below `root`, for refusals.
    std::map<std::string, std::string> link_names;
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            const char* e = archive_error_string(a);
            return std::unexpected(std::string(e ? e : "unreadable archive"));
        }
        if (++entries > limits.max_entries)
            return std::unexpected("The update archive has more than " + std::to_string(limits.max_entries) +
                                   " entries");
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return std::unexpected(refused("?", "its path cannot be read"));
        std::string name = raw;
        auto rel = entry_path(name);
        if (!rel) return std::unexpected(refused(name, "its " + rel.error()));
        if (rel->empty()) continue;  // the bundle's own folder
        fs::path target = root / *rel;

        const auto mode = archive_entry_mode(entry);
        if (mode & (S_ISUID | S_ISGID))
            return std::unexpected(refused(name, "it has the set-user-id or set-group-id bit"));

        if (const char* link = archive_entry_hardlink(entry)) {
            auto link_rel = entry_path(link);
            if (!link_rel) return std::unexpected(refused(name, "its hard link target " + link_rel.error()));
            fs::path link_target = root / *link_rel;
            // Only a file unpacked before, reached without passing a link.
            bool file = false;
            if (!link_rel->empty()) {
                if (auto fd = host_open_beneath(root_fd.get(), link_rel->string(), Links::Refuse)) {
                    struct stat st {};
                    file = ::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode);
                    ::close(*fd);
                }
            }
            if (!file) return std::unexpected(refused(name, "its hard link target is not a file unpacked before it"));
            archive_entry_set_hardlink(entry, link_target.c_str());
        } else {
            switch (archive_entry_filetype(entry)) {
                case AE_IFREG:
                case AE_IFDIR:
                    break;
                case AE_IFLNK: {
                    const char* to = archive_entry_symlink(entry);
                    if (!to || !*to) return std::unexpected(refused(name, "its link target is empty"));
                    if (*to == '/') return std::unexpected(refused(name, "its link target is an absolute path"));
                    // Where it leads is known once every entry is there.
                    link_names[rel->string()] = name;
                    break;
                }
                default:
                    return std::unexpected(refused(name, "it is a device file, FIFO or socket"));
            }
        }

        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
            if (size > limits.max_unpacked_bytes - unpacked)
                return std::unexpected("The update archive unpacks to more than " +
                                       std::to_string(limits.max_unpacked_bytes) + " bytes");
        }
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(w, entry) < ARCHIVE_WARN) return write_error(w, name);

        std::uint64_t written_end = 0;
        while (true) {
            const void* buf = nullptr;
            size_t len = 0;
            la_int64_t offset = 0;
            r = archive_read_data_block(a, &buf, &len, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                const char* e = archive_error_string(a);
                return std::unexpected(std::string(e ? e : "unreadable archive"));
            }
            // Count holes of sparse entries too: they make the file that long.
            std::uint64_t end = static_cast<std::uint64_t>(offset) + len;
            if (end > written_end) {
                std::uint64_t grow = end - written_end;
                if (grow > limits.max_unpacked_bytes - unpacked)
                    return std::unexpected("The update archive unpacks to more than " +
                                           std::to_string(limits.max_unpacked_bytes) + " bytes");
                unpacked += grow;
                written_end = end;
            }
            if (archive_write_data_block(w, buf, len, offset) < ARCHIVE_WARN) return write_error(w, name);
        }
        if (archive_write_finish_entry(w) < ARCHIVE_WARN) return write_error(w, name);
    }
    // Checked before the archive's folder modes are applied (the writer
    // defers them to its close): a folder the archive makes unsearchable is
    // still open to us here.
    if (auto r = check_links(root_fd.get(), root_fd.get(), "", link_names); !r) return r;
    if (archive_write_close(w) < ARCHIVE_WARN) {
        const char* e = archive_error_string(w);
        return std::unexpected(std::string(e ? e : "the archive could not be unpacked"));
    }

    return {};
}

// The bundle's folder cannot take the new bundle: unpack it in the system's
// temporary folder and hand it to the administrator-rights path.
std::expected<void, std::string> install_by_administrator(std::span<const std::uint8_t> archive,
                                                          const fs::path& bundle, const ExtractLimits& limits,
                                                          const AdminMove& admin_move) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    // Resolved, so that no link lies on the way to what we unpack.
    if (!ec) tmp = fs::canonical(tmp, ec);
    if (ec) return std::unexpected("Could not find the temporary folder: " + ec.message());
    auto extract = make_temp_folder(tmp, "cv-update-extract-");
    if (!extract) return std::unexpected("Could not create the update's temporary folder: " + extract.error());
    Fd tmp_dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string leaf = extract->filename().string();
    auto cleanup = [&] { return tmp_dir ? remove_tree(tmp_dir.get(), leaf) : last_error(); };

    if (auto r = extract_archive(archive, *extract, limits); !r)
        return std::unexpected(with_cleanup(r.error(), *extract, cleanup()));
    if (auto st = fs::status(bundle, ec); !ec) fs::permissions(*extract, st.permissions(), ec);
    if (!admin_move || !admin_move(bundle, *extract))
        return std::unexpected(with_cleanup(kMoveFailed, *extract, cleanup()));
    (void)cleanup();
    touch(bundle);
    return {};
}

std::string staging_prefix(const fs::path& bundle) { return "." + bundle.filename().string() + ".cv-update-"; }

std::expected<void, std::string> install_bundle(std::span<const std::uint8_t> archive, const fs::path& bundle,
                                                const ExtractLimits& limits, const AdminMove& admin_move,
                                                const ExchangeFn& exchange_fn) {
    const ExchangeFn exchange = exchange_fn ? exchange_fn : host_exchange;
    const fs::path parent = bundle.parent_path();
    const std::string name = bundle.filename().string();
    const std::string prefix = staging_prefix(bundle);

    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected("Could not open the application's folder " + parent.string() + ": " +
                                     last_error().message());
    // One installation at a time per folder; under the lock, a folder with
    // our prefix is what an interrupted installation left behind. The lock
    // goes with the descriptor, also when the process is killed.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(errno == EWOULDBLOCK ? std::string("Another installation of an update is running")
                                                    : "Could not lock the application's folder " + parent.string() +
                                                          ": " + last_error().message());
    std::vector<std::string> leftovers;
    if (DIR* d = ::fdopendir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        while (dirent* e = ::readdir(d))
            if (std::string_view(e->d_name).starts_with(prefix)) leftovers.emplace_back(e->d_name);
        ::closedir(d);
    }
    // One that cannot go now is tried again by the next installation.
    for (const auto& l : leftovers) (void)remove_tree(dir.get(), l);

    // The new bundle is unpacked beside the installed one, on its file
    // system, so that one exchange of two names puts it in place: the
    // bundle's path holds a complete bundle, old or new, at every instant.
    std::string staging_path = (parent / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(staging_path.data())) {
        auto ec = last_error();
        if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted &&
            ec != std::errc::read_only_file_system)
            return std::unexpected("Could not create the update's folder beside " + bundle.string() + ": " +
                                   ec.message());
        return install_by_administrator(archive, bundle, limits, admin_move);
    }
    const fs::path staging = staging_path;
    const std::string staged = staging.filename().string();
    auto fail = [&](std::string text) {
        return std::unexpected(with_cleanup(std::move(text), staging, remove_tree(dir.get(), staged)));
    };

    if (auto r = extract_archive(archive, staging, limits); !r) return fail(r.error());
    // The new bundle's folder gets the installed one's permissions instead of
    // the private mode of a temporary folder.
    if (struct stat st {}; ::fstatat(dir.get(), name.c_str(), &st, 0) == 0)
        ::fchmodat(dir.get(), staged.c_str(), st.st_mode & 07777, 0);

    if (std::error_code ec = exchange(dir.get(), staged, name)) {
        if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted) return fail(ec.message());
        bool moved = admin_move && admin_move(bundle, staging);
        if (!moved) return fail(kMoveFailed);
    }
    touch(bundle);
    // The old bundle now sits in the update's folder; one that cannot go now
    // is a leftover for the next installation.
    (void)remove_tree(dir.get(), staged);
    return {};
}

}  // namespace platform::updater::detail
