// Diagnostics: single lines on standard error, each written whole so lines
// from different threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "text/text.hpp"

namespace diag {

/// What a hidden secret becomes in a line.
inline constexpr std::string_view redacted = "[REDACTED]";

/// Writes `text` (which carries its own line feed) to standard error in one
/// write, with every known secret (below) replaced by `redacted`.
void write(std::string_view text);

/// Remembers a secret the shell holds for as long as it runs (the engine's
/// start-up token, the bearer): it never leaves the list. From now on every
/// line written has it replaced by `redacted`, whether it appears plain,
/// percent-encoded or JSON-escaped, in any letter case. Secrets shorter than
/// eight bytes cannot be told from ordinary words and are not kept.
void add_secret(std::string_view secret);

/// Remembers a window link's token the same way. Window tokens share a bound
/// on memory (`window_secret_bytes` of shapes): past it the oldest go first,
/// never the newest one and never a secret of `add_secret`.
void add_window_secret(std::string_view secret);
inline constexpr std::size_t window_secret_bytes = 256 * 1024;

/// The known secrets at one moment; a new list is made for each change.
struct KnownSecrets {
    std::uint64_t generation = 0;  ///< of the change that made this list
    /// Every secret in each shape it may come back in, lower-cased, the
    /// longer first.
    text::NeedleSet shapes;
};
/// The list as it is now.
std::shared_ptr<const KnownSecrets> known_secrets();
/// The generation of the list as it is now: a quick check whether a list
/// in hand is still the latest.
std::uint64_t secrets_generation() noexcept;

/// Where the secrets that cover `text` from `at` end, when the needles of
/// `set` before `secret_count` are secrets and one of them covers `at` up to
/// `end`: one past the last byte of the run that it and every secret
/// beginning inside the run cover, so that overlapping secrets are hidden as
/// one.
std::size_t secrets_end(std::string_view text, std::size_t at, std::size_t end, const text::NeedleSet& set,
                        std::size_t secret_count) noexcept;

/// Writes `text` like `write`, where the secrets of `hidden` are hidden
/// already: it is searched again only when the list has changed since.
void write(std::string_view text, const KnownSecrets& hidden);

/// Tests capture what the shell writes; null restores standard error.
void set_sink(std::function<void(std::string_view)> sink);

}  // namespace diag
