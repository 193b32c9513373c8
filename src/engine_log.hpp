// What the shell writes about the engine on standard error: hiding token
// values and finding the engine's start-up link. The UTF-8 and white-space
// rules they follow are the text toolkit's (platform/text.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine_log {

/// A copy of `text` in which the value after every "token=" (also inside a
/// longer word) is replaced by "[REDACTED]". A value ends before the first
/// white-space code point, before one of `"#&';<>`, or at the end of the text;
/// an empty value is replaced too. The search goes on after the hidden value.
/// Bytes that are not valid UTF-8 never end a value.
std::string redact(std::string_view text);
/// `redact(text)` appended to `out`.
void redact_append(std::string& out, std::string_view text);

/// The engine's start-up link in `text`: from the first "http://127.0.0.1:"
/// up to the next white-space code point (or the end), and only when that
/// piece contains "token=". Later occurrences of the prefix are not examined.
std::optional<std::string> find_link(std::string_view text);

/// Writes `line` and a line feed to standard error with a single write, so
/// that lines of different threads never interleave. Errors are ignored.
void write_line(std::string_view line) noexcept;

}  // namespace engine_log
