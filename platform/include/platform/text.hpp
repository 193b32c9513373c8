// The text toolkit every part of the tree shares: UTF-8 decoding, checking and
// repair, Unicode white space and trimming, and ASCII case folding. Bytes from
// outside (engine output, paths, store records, signature files) pass here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

/// One step of UTF-8 decoding at the front of a text.
struct Utf8Step {
    char32_t code_point;  ///< meaningless when !valid
    std::size_t length;   ///< bytes taken: the sequence, or its maximal ill-formed prefix (at least 1)
    bool valid;
};

/// Decodes the sequence at the front of `bytes`, which is not empty. Overlong
/// forms, surrogates and values above U+10FFFF are ill-formed.
Utf8Step decode_utf8(std::string_view bytes) noexcept;

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

/// `bytes` as UTF-8 text, each maximal ill-formed subsequence replaced by
/// U+FFFD (the usual "lossy" decoding, as the Unicode standard recommends).
std::string to_utf8_lossy(std::string_view bytes);

/// True for the code points of Unicode's White_Space property: tab, line
/// feed, vertical tab, form feed, carriage return, space, U+0085, U+00A0,
/// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) noexcept;

/// `text` without the white-space code points at its end / at both ends.
/// Ill-formed bytes are never taken for white space.
std::string_view trim_end(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

/// `text` without the bytes of `set` (ASCII) at both ends.
std::string_view trim_ascii(std::string_view text, std::string_view set) noexcept;

/// `c` with A to Z lowered; every other byte as it is (so UTF-8 stays intact).
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
/// `text` with A to Z lowered.
std::string ascii_lower(std::string_view text);
/// True when `a` and `b` differ at most in the case of A to Z.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
/// True when `text` begins with `prefix`, ignoring the case of A to Z.
bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept;
/// Where `needle` first occurs in `text` from `from` on, ignoring the case of
/// A to Z; npos when nowhere (or `from` is past the end). An empty needle is
/// found at `from`.
std::size_t ascii_ifind(std::string_view text, std::string_view needle, std::size_t from = 0) noexcept;

}  // namespace text
