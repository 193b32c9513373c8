#pragma once
// The engine's secrets: the one-time start-up token, the bearer, the one-time
// window tokens and the page sessions. All are 256-bit random values written
// as 64 lower-case hexadecimal digits, compared in constant time and never
// logged.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace murk {

/// A fresh random secret (64 hexadecimal digits) from the kernel's generator.
/// Ends the process when the generator fails: an engine without secrets
/// would have to serve unauthenticated.
std::string random_secret();

/// Compares two secrets without an early exit on the first differing byte.
bool same_secret(std::string_view a, std::string_view b);

/// A bounded set of live secrets. Issuing beyond the bound forgets the oldest,
/// so a client that mints without end cannot grow the engine's memory.
class SecretSet {
public:
    explicit SecretSet(std::size_t capacity) : capacity_(capacity) {}

    /// Issues a new secret and keeps it.
    std::string issue();
    /// True when `secret` is held; removes it (one use only).
    bool take(std::string_view secret);
    /// True when `secret` is held; keeps it.
    bool holds(std::string_view secret) const;

private:
    // Every held secret is compared, whatever matched, so the time taken does
    // not tell which one matched. Returns its index or -1. Caller holds lock_.
    long find(std::string_view secret) const;

    std::size_t capacity_;
    mutable std::mutex lock_;
    std::deque<std::string> held_;
};

}  // namespace murk
