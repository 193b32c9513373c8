// Host-specific pieces of the updater, one source file per operating system.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/fd.hpp"
#include "updater.hpp"

namespace platform::updater::detail {

/// Path of the running executable, or the system's error text.
std::expected<std::filesystem::path, std::string> host_executable_path();

/// The administrator-rights path of this host (see `AdminMove`).
AdminMove host_admin_move();

/// Exchanges the entries `a` and `b` of the open folder `dir` atomically:
/// each name holds one of the two at every instant. The system's error
/// otherwise (nothing changed).
std::error_code host_exchange(int dir, const std::string& a, const std::string& b);

/// How `host_open_beneath` treats links on the way.
enum class Links { Follow, Refuse };

/// Opens `path`, relative to the open folder `root`, as a handle that only
/// names it (no reading), resolved by the kernel such that the walk never
/// leaves `root`: no ".." above it, no absolute link, and with `Refuse` no
/// link at all. A walk that would leave gives `std::errc::cross_device_link`;
/// otherwise the system's error (a loop of links: `too_many_symbolic_link_levels`).
std::expected<Fd, std::error_code> host_open_beneath(int root, const std::string& path, Links links);

}  // namespace platform::updater::detail
