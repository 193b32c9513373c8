#include "platform/keychain.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::keychain {

// Unlike a plain memset of a buffer about to die, explicit_bzero is not optimised away.
void wipe(void* p, std::size_t n) noexcept {
    if (p && n) explicit_bzero(p, n);
}

namespace {

// Stands in until the entry point installs a real keychain, so a test or
// tool that never asked for one cannot reach the user's own.
class NoKeychain final : public Keychain {
public:
    std::expected<Found, Status> copy_matching(const Dictionary&, Deadline) override {
        return std::unexpected(status::not_available);
    }
    Status add(const Dictionary&, Deadline) override { return status::not_available; }
    Status delete_(const Dictionary&, Deadline) override { return status::not_available; }
    int random_copy_bytes(std::span<std::uint8_t> out) override { return system_random(out); }
    std::chrono::milliseconds time_limit() const override { return std::chrono::milliseconds(0); }
};

std::mutex installed_mutex;
std::shared_ptr<Keychain> installed;

}  // namespace

// Never null. The caller shares ownership, so a keychain that install() replaces meanwhile stays
// alive.
std::shared_ptr<Keychain> current() {
    static const auto none = std::make_shared<NoKeychain>();
    std::lock_guard lock(installed_mutex);
    return installed ? installed : none;
}

std::shared_ptr<Keychain> install(std::shared_ptr<Keychain> k) {
    std::lock_guard lock(installed_mutex);
    installed.swap(k);
    return k;
}

int system_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may fill only part when a signal arrives: 400 bytes can come as 256, then 144.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno ? errno : -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace platform::keychain
