// What the updater needs to know of the host, on Linux.
#include <fcntl.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host.hpp"
#include "platform/os.hpp"

namespace platform::updater {

Target Target::host() {
    // The kernel's machine name is the architecture's name in platform keys
    // ("x86_64", "aarch64").
    struct utsname u {};
    std::string arch = uname(&u) == 0 ? u.machine : "unknown";
    return Target{"linux", arch, "app"};
}

namespace detail {

std::expected<std::filesystem::path, std::string> host_executable_path() { return os::executable_path(); }

AdminMove host_admin_move() {
    // No administrator prompt here: the installation fails with its text.
    return [](const std::filesystem::path&, const std::filesystem::path&) { return false; };
}

std::error_code host_exchange(int dir, const std::string& a, const std::string& b) {
    if (::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    return {errno, std::generic_category()};
}

std::expected<Fd, std::error_code> host_open_beneath(int root, const std::string& path, Links links) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == Links::Refuse ? RESOLVE_NO_SYMLINKS : 0);
    // EAGAIN: a rename elsewhere raced the walk; the kernel asks to retry.
    for (int attempt = 0; attempt < 16; ++attempt) {
        long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno != EAGAIN && errno != EINTR) break;
    }
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace detail
}  // namespace platform::updater
