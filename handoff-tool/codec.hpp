// Text and byte encodings of the handoff tool's protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"

namespace handoff {

/// Whether `text` is well-formed UTF-8 throughout.
bool isValidUtf8(std::string_view text);

/// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal ill-formed
/// subpart, as decoders that follow the Unicode recommendation do).
std::string toValidUtf8(std::string_view text);

/// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string encodeBase64(const cloud::Bytes& bytes);

/// Decodes standard base64 with its padding; none when any character is outside the alphabet, the
/// padding is missing or misplaced, or the length is not a multiple of four. The last symbol's
/// spare bits may be anything ("YR==" is "a").
std::optional<cloud::Bytes> decodeBase64(std::string_view text);

/// Internet date and time in UTC with whole seconds, e.g. "2026-03-01T09:30:00Z" (fractions are
/// dropped, not rounded); none for a date outside the years 0000 to 9999, or not a number.
std::optional<std::string> iso8601(cloud::Date date);

/// The first `limit` user-perceived characters (extended grapheme clusters) of UTF-8 `text`.
std::string cutToCharacters(std::string_view text, std::size_t limit);

}  // namespace handoff
