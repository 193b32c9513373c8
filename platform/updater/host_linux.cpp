// What the updater needs to know of the host, on Linux.
#include <sys/utsname.h>

#include "host.hpp"

namespace platform::updater {

Target Target::host() {
    // The kernel's machine name is the architecture's name in platform keys
    // ("x86_64", "aarch64").
    struct utsname u {};
    std::string arch = uname(&u) == 0 ? u.machine : "unknown";
    return Target{"linux", arch, "app"};
}

namespace detail {

std::expected<std::filesystem::path, std::string> host_executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p;
}

AdminMove host_admin_move() {
    // No administrator prompt here: the installation fails with its text.
    return [](const std::filesystem::path&, const std::filesystem::path&) { return false; };
}

}  // namespace detail
}  // namespace platform::updater
