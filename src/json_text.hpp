// The one writer of the shell's own JSON text: request bodies for the engine,
// DOM event details and values placed in page scripts.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace main_ {

/// `value` as compact JSON text: no white space, object members in ascending
/// byte order of their keys, strings with the two-character escapes for
/// quotation mark, reverse solidus, backspace, form feed, line feed, carriage
/// return and tab, "\u00xx" (lower-case hex) for every other character below
/// U+0020, and everything else ("/" and non-ASCII included) unescaped UTF-8.
/// Each invalid UTF-8 sequence in a string becomes U+FFFD. Never throws.
std::string json_text(const nlohmann::json& value);

}  // namespace main_
