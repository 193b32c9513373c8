// Host-specific pieces of the updater, one source file per operating system.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "updater.hpp"

namespace platform::updater::detail {

/// Path of the running executable, or the system's error text.
std::expected<std::filesystem::path, std::string> host_executable_path();

/// The administrator-rights path of this host (see `AdminMove`).
AdminMove host_admin_move();

}  // namespace platform::updater::detail
