// The uninstall module: the flow that removes the product and its data, the
// guarded deletion of one listed path and the size of a tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "engine_client.hpp"
#include "platform/app.hpp"
#include "workspace_key.hpp"

namespace uninstall {

/// The paths to delete once more at the final exit.
struct Leftover {
    std::filesystem::path home;
    std::vector<std::filesystem::path> paths;
};

/// What the flow reaches outside the shell. The defaults are the real
/// places; tests point them at stand-ins.
struct Tools {
    std::filesystem::path mdfind{"/usr/bin/mdfind"};
    std::filesystem::path tccutil{"/usr/bin/tccutil"};
    /// The system's Applications folder, where the other edition may lie.
    std::filesystem::path applications{"/Applications"};
    main_::EngineClientOptions client;
    /// Deletes the workspace key from the Keychain.
    std::function<std::expected<void, workspace_key::keychain::Status>()> delete_key = workspace_key::keychain::delete_;
};

struct Uninstalling {
    /// True while a flow runs; one flow at a time. Waiters on the atomic are
    /// woken when it clears.
    std::atomic<bool> in_progress{false};
    std::mutex mutex;
    std::optional<Leftover> leftover;
    Tools tools;
};

/// Starts the flow on a thread of its own and returns at once; a request
/// while a flow runs is dropped.
void start(platform::App app);

/// The flow; runs on the thread that `start` starts.
void run(const platform::App& app);

/// Final-exit sweep: deletes the recorded paths once more.
void sweep(const platform::App& app);

/// Deletes `path` when the textual guard accepts it below `home`, else writes
/// "[uninstall] refused {path}". The folders above the listed entry are
/// resolved as the system resolves them (the user's own layout, links
/// included); from there on no symbolic link is followed, not even one that
/// replaces a folder while the deletion runs: a listed entry that is a link
/// goes as a link. No mount point is entered; each one met is written as
/// "[uninstall] skipped the mount point {path}" and stays with the folders
/// holding it. A path that is not there is skipped quietly; a failure is
/// written as "[uninstall] could not delete {path}: {error}".
void remove(const std::filesystem::path& home, const std::filesystem::path& path);

/// Bytes in `path`, reached as `remove` reaches it: a file's or link's own
/// size, or the sum over a folder's tree (links counted as links, never
/// followed; mount points count nothing). What cannot be read counts 0.
std::uint64_t size(const std::filesystem::path& path);

}  // namespace uninstall
