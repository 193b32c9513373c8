// Diagnostics: single lines on standard error, each written whole so lines
// from different threads never interleave.
#pragma once

#include <functional>
#include <string_view>

namespace diag {

/// Writes `text` (which carries its own line feed) to standard error in one write.
void write(std::string_view text);

/// Tests capture what the shell writes; null restores standard error.
void set_sink(std::function<void(std::string_view)> sink);

}  // namespace diag
