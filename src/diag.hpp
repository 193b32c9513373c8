// Diagnostics: single lines on standard error, each written whole so lines
// from different threads never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace diag {

/// Writes `text` (which carries its own line feed) to standard error in one write.
void write(std::string_view text);

/// Remembers a secret the shell handles (a token, the bearer). From now on
/// every line written has it replaced by "[REDACTED]", whether it appears
/// plain, percent-encoded or JSON-escaped, in any letter case. Secrets
/// shorter than eight bytes cannot be told from ordinary words and are not
/// kept; only the most recent 256 are.
void add_secret(std::string_view secret);

/// Tests capture what the shell writes; null restores standard error.
void set_sink(std::function<void(std::string_view)> sink);

}  // namespace diag
