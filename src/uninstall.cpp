#include "uninstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "diag.hpp"
#include "text/text.hpp"
#include "engine_state.hpp"
#include "json_text.hpp"
#include "platform/fd.hpp"
#include "platform/os.hpp"
#include "platform/tree.hpp"
#include "system_tool.hpp"
#include "uninstall_policy.hpp"

namespace uninstall {

namespace {

namespace fs = std::filesystem;

std::string shown(const fs::path& p) { return text::to_utf8_lossy(p.native()); }

using platform::Fd;

/// The open folder that holds a listed path's entry, and the entry's name.
struct Parent {
    std::string folder;
    Fd fd;
    std::string name;
};

/// The folder holding `path`'s last component, opened as the system resolves
/// it: the folders above a listed entry are the user's own layout, links to
/// other disks included. Only naming it needs no read permission. The errno
/// on failure.
std::expected<Parent, int> open_parent(const fs::path& path) {
    const auto all = uninstall_policy::components(path.native());
    if (all.empty() || all.back() == "/" || all.back() == "..") return std::unexpected(EINVAL);
    std::string folder;
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if (!folder.empty() && folder.back() != '/') folder += '/';
        folder += all[i];
    }
    if (folder.empty()) folder = ".";
    Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return Parent{std::move(folder), std::move(fd), std::string(all.back())};
}

/// The data folder of `scripts/bundle`: XDG_DATA_HOME when absolute, else
/// ".local/share" in `home`.
fs::path data_folder(const fs::path& home) {
    const char* data = std::getenv("XDG_DATA_HOME");
    return data && *data == '/' ? fs::path(data) : home / ".local" / "share";
}

/// True when the running bundle is the one `scripts/bundle install` put in
/// the data folder `data`.
bool placed_by_installer(const platform::App& app, const fs::path& data) {
    const auto& exe = app.paths().executable;
    const auto bundle = exe.empty() ? std::nullopt : uninstall_policy::bundle_of(exe);
    std::error_code ec;
    return bundle && fs::equivalent(*bundle, data / uninstall_policy::installed_bundle, ec);
}

void could_not_delete(const fs::path& path, std::error_code err) {
    diag::write("[uninstall] could not delete " + shown(path) + ": " + err.message() + "\n");
}

/// Removes the file `path` (a link as a link); one that is not there is no
/// failure.
void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        could_not_delete(path, {errno, std::generic_category()});
}

/// The install record's text; empty when it is no plain file or is larger
/// than any record the installer writes.
std::string read_record(const fs::path& record) {
    constexpr std::size_t most = 64 * 1024;
    Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(most)) return {};
    std::string text(most + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A record that grew while it was read is not trusted.
    return got > most ? std::string() : text.substr(0, got);
}

/// Removes the empty folder `rel` below the open folder `data` without
/// following a link on the way; whatever stands in the way keeps it.
void remove_empty_folder(int data, const fs::path& rel) {
    const auto parts = uninstall_policy::components(rel.native());
    Fd held;
    int at = data;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next(::openat(at, std::string(parts[i]).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return;
        held = std::move(next);
        at = held.get();
    }
    if (!parts.empty()) (void)::unlinkat(at, std::string(parts.back()).c_str(), AT_REMOVEDIR);
}

/// Removes what `scripts/bundle install` added beside the bundle, as
/// `scripts/bundle remove` does: the desktop entry and the icons, the
/// record, then the folders it names that are empty, deepest first. Only
/// folders below the data folder are taken from the record, which the user
/// can write.
void remove_installer_files(const fs::path& data) {
    for (const auto& f : uninstall_policy::installer_files(data)) remove_file(f);
    const auto record = data / uninstall_policy::install_record;
    const auto folders = uninstall_policy::recorded_folders(read_record(record), data);
    remove_file(record);
    Fd root(::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return;
    for (const auto& f : folders) remove_empty_folder(root.get(), f);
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
    auto parent = open_parent(path);
    std::error_code err;
    if (parent) {
        auto outcome = platform::tree::remove(parent->fd.get(), parent->name);
        for (const auto& m : outcome.skipped_mounts)
            diag::write("[uninstall] skipped the mount point " + shown(fs::path(parent->folder) / m) + "\n");
        err = outcome.error;
    } else if (parent.error() != ENOENT && parent.error() != ENOTDIR) {
        // ENOENT, ENOTDIR: the folder above is not there, nor is the entry.
        err = {parent.error(), std::generic_category()};
    }
    if (err) could_not_delete(path, err);
}

std::uint64_t size(const fs::path& path) {
    auto parent = open_parent(path);
    return parent ? platform::tree::measure(parent->fd.get(), parent->name) : 0;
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
            const auto body = main_::json_text({{"keepShared", present}});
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

    const auto data = data_folder(*home);
    const bool installed = placed_by_installer(app, data);
    trash_bundle(app, name);
    if (installed) remove_installer_files(data);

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
