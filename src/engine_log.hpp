// Text helpers for what the shell writes about the engine on standard error:
// hiding token values, finding the engine's start-up link, and the UTF-8
// handling both need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine_log {

/// True for the code points of Unicode's White_Space property: tab, line
/// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
/// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) noexcept;

/// A copy of `text` in which the value after every "token=" (also inside a
/// longer word) is replaced by "[REDACTED]". A value ends before the first
/// white-space code point, before one of `"#&';<>`, or at the end of the text;
/// an empty value is replaced too. The search goes on after the hidden value.
/// Bytes that are not valid UTF-8 never end a value.
std::string redact(std::string_view text);

/// The engine's start-up link in `text`: from the first "http://127.0.0.1:"
/// up to the next white-space code point (or the end), and only when that
/// piece contains "token=". Later occurrences of the prefix are not examined.
std::optional<std::string> find_link(std::string_view text);

/// `text` without the white-space code points at its end / at both ends.
std::string_view trim_end(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

/// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by
/// U+FFFD (the usual "lossy" decoding).
std::string to_utf8_lossy(std::string_view bytes);

/// Writes `line` and a line feed to standard error with a single write, so
/// that lines of different threads never interleave. Errors are ignored.
void write_line(std::string_view line) noexcept;

}  // namespace engine_log
