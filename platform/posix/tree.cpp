// The tree walker: depth first, one folder's names listed at a time, with
// descriptors kept only for the last few levels and the levels above reached
// again through "..", checked against what the walk saw on its way down.
#include "platform/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

#include "platform/fd.hpp"
#include "platform/os.hpp"

namespace platform::tree {
namespace {

using os::FileStatus;

// A folder of the tree is opened to be listed; one reached only to find
// entries by name needs no read permission.
constexpr int list_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int name_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Descriptors kept on the way down besides the starting folder's. A few
// dozen spare most climbs through "..", and stay far below any limit on open
// files.
constexpr std::size_t window = 32;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

bool same_file(const FileStatus& a, const FileStatus& b) {
    if (a.device != b.device || a.inode != b.inode) return false;
    if (a.mount_id != 0 && b.mount_id != 0 && a.mount_id != b.mount_id) return false;
    // An inode number may be given again to a newer folder.
    return !a.has_birth || !b.has_birth ||
           (a.birth_seconds == b.birth_seconds && a.birth_nanoseconds == b.birth_nanoseconds);
}

/// The names in the open folder `fd`, or the failure of the listing.
std::expected<std::vector<std::string>, std::error_code> list(int fd) {
    // The listing reads through a copy, which it closes: `fd` stays open.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        const auto err = last_error();
        if (copy >= 0) ::close(copy);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const auto err = last_error();
    ::closedir(dir);
    if (err) return std::unexpected(err);
    return names;
}

/// What a walk does with what it finds. Each call returns nothing to go on,
/// or the failure that ends the walk.
class Visitor {
public:
    virtual ~Visitor() = default;
    /// An entry that is not a folder, in the open folder `dir`.
    virtual std::error_code entry(int dir, const std::string& name, const FileStatus& st) = 0;
    /// A folder of `parent` whose entries have all gone.
    virtual std::error_code leave(int parent, const std::string& name) = 0;
    /// A folder that could not be opened or listed, or an entry that could
    /// not be looked at.
    virtual std::error_code unreadable(std::error_code err) = 0;
};

class Walk {
public:
    Walk(int parent, const Options& options, Visitor& v) : parent_(parent), options_(options), v_(v) {}

    Outcome run(const std::string& name) {
        auto base = os::file_status(parent_, "");
        if (!base) return fail(errno_code(base.error()));
        base_ = *base;
        auto st = os::file_status(parent_, name.c_str());
        if (!st) return st.error() == ENOENT ? std::move(out_) : fail(v_.unreadable(errno_code(st.error())));
        std::error_code err = visit(parent_, name, *st);
        while (!err && !levels_.empty()) err = step();
        return fail(err);
    }

private:
    struct Level {
        Fd fd;  // closed once the level falls out of the window
        std::string name;
        FileStatus id;  // as the walk came down
        std::vector<std::string> names;
        std::size_t next = 0;
        bool keeps = false;  // holds what stays, so it stays too
    };

    Outcome fail(std::error_code err) {
        out_.error = err;
        return std::move(out_);
    }

    // A mount point, or a file of another file system.
    bool crosses(const FileStatus& st) const {
        return st.mount_root || st.device != base_.device ||
               (st.mount_id != 0 && base_.mount_id != 0 && st.mount_id != base_.mount_id);
    }

    void skip(const std::string& name) {
        std::string path;
        for (const auto& level : levels_) path += level.name + "/";
        out_.skipped_mounts.push_back(path + name);
        if (!levels_.empty()) levels_.back().keeps = true;
    }

    // The next entry of the deepest folder, or that folder itself once empty.
    std::error_code step() {
        Level& level = levels_.back();
        if (level.next == level.names.size()) return climb();
        const std::string name = level.names[level.next++];
        const int at = level.fd.get();
        auto st = os::file_status(at, name.c_str());
        if (!st) return st.error() == ENOENT ? std::error_code() : v_.unreadable(errno_code(st.error()));
        return visit(at, name, *st);
    }

    // The entry `name` of the open folder `at`, seen with `st`.
    std::error_code visit(int at, const std::string& name, const FileStatus& st) {
        if (crosses(st)) {
            skip(name);
            return {};
        }
        return S_ISDIR(st.mode) ? enter(at, name) : v_.entry(at, name, st);
    }

    std::error_code enter(int at, const std::string& name) {
        Fd fd = open_folder(at, name);
        if (!fd) {
            const int err = errno;
            if (err == ENOENT) return {};
            // Swapped for something else since its status was taken: it is
            // what it is now, a link removed as a link.
            if (err == ENOTDIR || err == ELOOP) {
                auto now = os::file_status(at, name.c_str());
                if (!now) return now.error() == ENOENT ? std::error_code() : v_.unreadable(errno_code(now.error()));
                if (!S_ISDIR(now->mode)) return visit(at, name, *now);
            }
            return v_.unreadable(errno_code(err));
        }
        // What was opened decides, not what the status said before.
        auto id = os::file_status(fd.get(), "");
        if (!id) return v_.unreadable(errno_code(id.error()));
        if (crosses(*id)) {
            skip(name);
            return {};
        }
        if (options_.repair_modes && (id->mode & S_IRWXU) != S_IRWXU &&
            os::change_mode(fd.get(), (id->mode & 07777) | S_IRWXU) != 0)
            return v_.unreadable(last_error());
        auto names = list(fd.get());
        if (!names) return v_.unreadable(names.error());
        levels_.push_back({std::move(fd), name, *id, std::move(*names)});
        if (levels_.size() > window) levels_[levels_.size() - 1 - window].fd.reset();
        return {};
    }

    // Opens the folder `name` of `at` to list it; errno tells why not.
    Fd open_folder(int at, const std::string& name) {
        Fd fd(::openat(at, name.c_str(), list_flags));
        if (fd || errno != EACCES || !options_.repair_modes) return fd;
        // Its owner may not read it: given that right back through a
        // descriptor that names the folder itself, never a link in its place.
        Fd named(::openat(at, name.c_str(), name_flags));
        if (!named) return named;
        auto st = os::file_status(named.get(), "");
        if (!st || crosses(*st) || os::change_mode(named.get(), (st->mode & 07777) | S_IRWXU) != 0) {
            errno = EACCES;
            return Fd();
        }
        return Fd(::openat(at, name.c_str(), list_flags));
    }

    // Leaves the deepest folder, which has been emptied, for the one above.
    std::error_code climb() {
        Level& done = levels_.back();
        int up = parent_;
        if (levels_.size() > 1) {
            Level& above = levels_[levels_.size() - 2];
            if (!above.fd) {
                Fd dotdot(::openat(done.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (!dotdot) return last_error();
                auto id = os::file_status(dotdot.get(), "");
                if (!id) return errno_code(id.error());
                // Never a path instead: what is not the folder the walk came
                // down through may be anywhere.
                if (!same_file(*id, above.id)) return Error::Moved;
                above.fd = std::move(dotdot);
            }
            up = above.fd.get();
        }
        const std::string name = std::move(done.name);
        const bool keeps = done.keeps;
        levels_.pop_back();
        if (keeps) {
            if (!levels_.empty()) levels_.back().keeps = true;
            return {};
        }
        return v_.leave(up, name);
    }

    int parent_;
    Options options_;
    Visitor& v_;
    FileStatus base_;
    std::vector<Level> levels_;
    Outcome out_;
};

std::error_code removed(int result) { return result == 0 || errno == ENOENT ? std::error_code() : last_error(); }

class Deleter final : public Visitor {
public:
    std::error_code entry(int dir, const std::string& name, const FileStatus&) override {
        return removed(::unlinkat(dir, name.c_str(), 0));
    }
    std::error_code leave(int parent, const std::string& name) override {
        return removed(::unlinkat(parent, name.c_str(), AT_REMOVEDIR));
    }
    std::error_code unreadable(std::error_code err) override { return err; }
};

class Measurer final : public Visitor {
public:
    std::error_code entry(int, const std::string&, const FileStatus& st) override {
        total += st.size;
        return {};
    }
    std::error_code leave(int, const std::string&) override { return {}; }
    std::error_code unreadable(std::error_code) override { return {}; }

    std::uint64_t total = 0;
};

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "tree"; }
    std::string message(int e) const override {
        switch (static_cast<Error>(e)) {
            case Error::Moved: return "a folder was moved while the tree was walked";
            case Error::MountPointKept: return "a mount point inside was left alone";
        }
        return "unknown tree error";
    }
};

}  // namespace

const std::error_category& error_category() noexcept {
    static const Category category;
    return category;
}

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), error_category()}; }

Outcome remove(int parent, const std::string& name, const Options& options) {
    Deleter d;
    return Walk(parent, options, d).run(name);
}

std::uint64_t measure(int parent, const std::string& name) {
    Measurer m;
    (void)Walk(parent, {}, m).run(name);
    return m.total;
}

}  // namespace platform::tree
