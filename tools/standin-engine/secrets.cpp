/*
 * Draws random bytes from the kernel, spells them as hex text, and keeps a first-in, first-out
 * queue of the results. Issuing appends at the back and trims from the front; taking and checking
 * both go through one scan of the queue. The queue is shared between threads, so each public
 * method locks before touching it.
 */
#include "secrets.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

#include "output.hpp"

namespace murk {

std::string random_secret() {
    std::array<unsigned char, 32> bytes{};
    std::size_t done = 0;
    while (done < bytes.size()) {
        // May return fewer bytes than asked, so `done` marks where the next call resumes.
        ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            log("the system's random generator failed");
            std::_Exit(70);
        }
        done += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first: 0xa7 becomes "a7".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

bool same_secret(std::string_view a, std::string_view b) {
    // Lengths are not secret (every secret has 64 digits); the bytes are.
    if (a.size() != b.size()) return false;
    // Collects differing bits from all positions; it stays 0 only if every byte matches.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) { diff |= static_cast<unsigned char>(a[i] ^ b[i]); }
    return diff == 0;
}

std::string SecretSet::issue() {
    std::string secret = random_secret();
    std::lock_guard guard(lock_);
    held_.push_back(secret);
    while (held_.size() > capacity_) held_.pop_front();
    return secret;
}

long SecretSet::find(std::string_view secret) const {
    long found = -1;
    for (std::size_t i = 0; i < held_.size(); ++i) {
        if (same_secret(held_[i], secret)) found = static_cast<long>(i);
    }
    return found;
}

bool SecretSet::take(std::string_view secret) {
    // Held across search and erase, so two simultaneous takes of one secret cannot both succeed.
    std::lock_guard guard(lock_);
    long i = find(secret);
    if (i < 0) return false;
    held_.erase(held_.begin() + i);
    return true;
}

bool SecretSet::holds(std::string_view secret) const {
    std::lock_guard guard(lock_);
    return find(secret) >= 0;
}

}  // namespace murk
