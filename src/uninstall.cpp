#include "uninstall.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "diag.hpp"
#include "platform/text.hpp"
#include "engine_state.hpp"
#include "system_tool.hpp"
#include "uninstall_policy.hpp"

namespace uninstall {

namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(o.fd_, -1);
        }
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

constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// The names in the open folder `fd`, or the errno of a failed listing.
std::expected<std::vector<std::string>, int> list(int fd) {
    // The listing reads through a descriptor of its own, so `fd` stays open.
    const int own = ::openat(fd, ".", dir_flags);
    if (own < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(own);
    if (!dir) {
        const int err = errno;
        ::close(own);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(err);
    return names;
}

/// What a walk does with what it finds; each callback returns 0 to go on or
/// an errno that ends the walk with that error.
struct Visitor {
    /// An entry that is not a folder.
    virtual int entry(int dir, const std::string& name, const struct stat& st) = 0;
    /// A folder whose entries have all been visited.
    virtual int leave(int parent, const std::string& name) = 0;
    /// A folder that could not be opened or listed.
    virtual int unreadable(int err) = 0;
    virtual ~Visitor() = default;
};

/// Depth first below the folder `name` in `parent`, with one descriptor per
/// level and no path: no symbolic link is followed, a folder swapped for a
/// link between its status and its opening is taken as the link, and no
/// folder on another device than `device` is entered. Iterative, so the
/// depth is bounded by descriptors, not by the stack.
int walk(int parent, const std::string& name, dev_t device, Visitor& v) {
    struct Level {
        Fd fd;
        std::string name;
        std::vector<std::string> entries;
        std::size_t next = 0;
    };
    std::vector<Level> stack;

    // Opens `n` in `at` as a folder of the walk; 0 when pushed or handled.
    auto enter = [&](int at, const std::string& n) -> int {
        Fd fd(::openat(at, n.c_str(), dir_flags));
        if (!fd.ok()) {
            const int err = errno;
            if (err == ENOENT) return 0;
            struct stat now;
            if ((err == ENOTDIR || err == ELOOP) && ::fstatat(at, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                !S_ISDIR(now.st_mode))
                return v.entry(at, n, now);
            return v.unreadable(err);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return v.unreadable(errno);
        if (st.st_dev != device) return v.unreadable(EXDEV);
        auto names = list(fd.get());
        if (!names) return v.unreadable(names.error());
        stack.push_back({std::move(fd), n, std::move(*names), 0});
        return 0;
    };

    if (int err = enter(parent, name)) return err;
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            const std::string done = std::move(level.name);
            stack.pop_back();
            if (int err = v.leave(stack.empty() ? parent : stack.back().fd.get(), done)) return err;
            continue;
        }
        const std::string& n = level.entries[level.next++];
        const int at = level.fd.get();
        struct stat st;
        if (::fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            if (int err = v.unreadable(errno)) return err;
            continue;
        }
        const int err = S_ISDIR(st.st_mode) ? enter(at, n) : v.entry(at, n, st);
        if (err) return err;
    }
    return 0;
}

struct Deleter final : Visitor {
    int entry(int dir, const std::string& name, const struct stat&) override {
        return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    int leave(int parent, const std::string& name) override {
        return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
    }
    int unreadable(int err) override { return err; }
};

struct Measurer final : Visitor {
    std::uint64_t total = 0;
    int entry(int, const std::string&, const struct stat& st) override {
        total += static_cast<std::uint64_t>(st.st_size);
        return 0;
    }
    int leave(int, const std::string&) override { return 0; }
    int unreadable(int) override { return 0; }
};

/// The folder below `home` that holds the listed path, opened one component
/// at a time without following links; and the path's last component.
struct Parent {
    Fd fd;
    std::string name;
};

std::optional<Parent> open_parent(const fs::path& home, const fs::path& path) {
    const auto all = uninstall_policy::components(path.native());
    const auto above = uninstall_policy::components(home.native()).size();
    // The home folder is the user's own choice and may be reached through links.
    Fd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return std::nullopt;
    for (std::size_t i = above; i + 1 < all.size(); ++i) {
        Fd next(::openat(dir.get(), std::string(all[i]).c_str(), dir_flags));
        if (!next.ok()) return std::nullopt;
        dir = std::move(next);
    }
    return Parent{std::move(dir), std::string(all.back())};
}

bool present_at(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    // Unset, empty or relative: there is no home folder to compare paths with.
    if (!home || *home != '/') return std::nullopt;
    return fs::path(home);
}

bool other_present(const Tools& tools, const fs::path& home, const platform::Trash* user_trash,
                   const uninstall_policy::Edition& other) {
    const auto query = "kMDItemCFBundleIdentifier == '" + std::string(other.identifier) + "'";
    const auto listing = text::to_utf8_lossy(system_tool::run(tools.mdfind, {query}));
    std::vector<std::string> trash{shown(home / ".Trash")};
    if (const auto folder = user_trash ? user_trash->home_folder() : std::nullopt) trash.push_back(shown(*folder));
    if (uninstall_policy::spotlight_finds(listing, trash)) return true;
    const auto app = std::string(other.name) + ".app";
    return present_at(tools.applications / app) || present_at(home / "Applications" / app);
}

/// Moves `bundle` into the Trash under the first free name; false when it
/// could not be moved.
bool move_to_trash(platform::Trash* trash, const fs::path& bundle) {
    const auto file = bundle.filename().native();
    const auto stem = file.substr(0, file.rfind('.'));
    if (!trash || stem.empty() || !text::is_utf8(stem)) return false;
    for (int n = 0; n <= 99; ++n) {
        const auto r = trash->put(bundle, uninstall_policy::trash_name(stem, n));
        if (r != platform::Trashed::NameTaken) return r == platform::Trashed::Moved;
    }
    return false;
}

void trash_bundle(const platform::App& app, const std::string& name) {
    const auto& exe = app.paths().executable;
    if (exe.empty()) return;
    const auto bundle = uninstall_policy::bundle_of(exe);
    if (!bundle) return;
    const auto& desktop = app.desktop();
    if (move_to_trash(desktop.trash.get(), *bundle)) return;
    if (desktop.files) desktop.files->show_item(bundle->native());
    (void)app.dialogs().blocking_message({"Uninstall " + name,
                                          name + "'s data is deleted. Drag " + name + " to the Trash to finish.",
                                          platform::MessageKind::Info,
                                          {}});
}

}  // namespace

void remove(const fs::path& home, const fs::path& path) {
    if (!uninstall_policy::deletable(home, path)) {
        diag::write("[uninstall] refused " + shown(path) + "\n");
        return;
    }
    auto parent = open_parent(home, path);
    if (!parent) return;
    struct stat st;
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    int err = 0;
    if (S_ISDIR(st.st_mode)) {
        Deleter d;
        err = walk(parent->fd.get(), parent->name, st.st_dev, d);
    } else if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0) {
        err = errno;
    }
    if (err != 0 && err != ENOENT)
        diag::write("[uninstall] could not delete " + shown(path) + ": " + std::system_category().message(err) + "\n");
}

std::uint64_t size(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    const auto parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return 0;
    Measurer m;
    (void)walk(dir.get(), path.filename().empty() ? "." : path.filename().native(), st.st_dev, m);
    return m.total;
}

void run(const platform::App& app) {
    const auto state = app.state<Uninstalling>();
    if (!state) return;
    const auto home = home_folder();
    if (!home) return;
    const Tools& tools = state->tools;
    const auto clock = main_::clock_of(app);

    const std::string running = app.config().identifier;
    const std::string name = app.package_info().name;
    const auto other = uninstall_policy::other_edition(running);
    const bool present = other_present(tools, *home, app.desktop().trash.get(), other);

    const auto paths = uninstall_policy::paths(*home, running, present);
    std::uint64_t total = 0;
    for (const auto& p : paths) total += size(p);

    const bool confirmed =
        app.dialogs().blocking_message({"Uninstall " + name,
                                        uninstall_policy::confirmation_message(name, other.name, present, total),
                                        platform::MessageKind::Warning,
                                        {"Uninstall", "Cancel"}});
    if (!confirmed) return;

    if (auto link = app.state<main_::SettingsLink>(); link) {
        if (auto conn = link->get()) {
            const auto body = nlohmann::json{{"keepShared", present}}.dump();
            auto client = tools.client;
            client.clock = *clock;
            if (!main_::auth_request(conn->base, "/api/uninstall", conn->bearer, body, client))
                diag::write("[uninstall] the engine did not confirm its cleanup\n");
        }
    }

    if (auto engine = app.state<main_::Engine>(); engine) {
        if (auto stopped = engine->stop(*clock); !stopped) {
            (void)app.dialogs().blocking_message(
                {"Uninstall " + name,
                 name + " couldn't stop its engine, so nothing was deleted. " + stopped.error(),
                 platform::MessageKind::Info,
                 {}});
            return;
        }
    }

    for (const auto& p : paths) remove(*home, p);

    if (!present) {
        if (auto deleted = tools.delete_key(); !deleted)
            diag::write("[workspace-key] couldn't delete the key (OSStatus " + std::to_string(deleted.error()) + ")\n");
    }

    (void)system_tool::run(tools.tccutil, {"reset", "All", running});

    trash_bundle(app, name);

    {
        std::lock_guard lock(state->mutex);
        state->leftover = Leftover{*home, paths};
    }
    app.exit(0);
}

void start(platform::App app) {
    const auto state = app.state<Uninstalling>();
    if (!state) return;
    if (state->in_progress.exchange(true, std::memory_order_acq_rel)) return;
    try {
        std::thread([app = std::move(app), state] {
            run(app);
            state->in_progress.store(false, std::memory_order_release);
            state->in_progress.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // No flow runs, so a later request may start one.
        state->in_progress.store(false, std::memory_order_release);
        state->in_progress.notify_all();
        diag::write(std::string("[uninstall] could not start: ") + e.what() + "\n");
    }
}

void sweep(const platform::App& app) {
    const auto state = app.state<Uninstalling>();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    auto record = std::exchange(state->leftover, std::nullopt);
    if (!record) return;
    for (const auto& p : record->paths) remove(record->home, p);
}

}  // namespace uninstall
