// The text toolkit every part of the tree shares: UTF-8 decoding, checking and
// repair, Unicode white space and trimming, ASCII case folding and searching,
// and the one writer of JSON strings. Bytes from outside (engine output, paths, store
// records, signature files) pass here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// Several needles looked for at once, ignoring the case of A to Z: one pass
/// over a text finds where the first of them begins, however many there are.
/// Made once for a set of needles, then searched any number of times, from
/// any number of threads.
class NeedleSet {
public:
    /// A set that finds nothing.
    NeedleSet() = default;
    /// The needles in the order given; empty ones are never found.
    explicit NeedleSet(std::vector<std::string> needles);

    struct Match {
        std::size_t at;      ///< where in the text the needle begins
        std::size_t needle;  ///< its place in the order given
    };
    /// The first place from `from` on where a needle begins, with the first
    /// needle in the order given that begins there; nothing when none does
    /// (or `from` is past the end).
    std::optional<Match> find(std::string_view text, std::size_t from = 0) const noexcept;

    std::size_t size() const noexcept { return needles_.size(); }
    /// Needle `i`, with A to Z lowered.
    std::string_view operator[](std::size_t i) const noexcept { return needles_[i]; }

    /// Bytes of a needle's beginning that pick out where it may begin.
    static constexpr std::size_t head_size = 3;

    /// What picks out the places where a needle may begin (see needle_set.cpp).
    struct Filter {
        // The needles fall into eight groups (a bit each); bit g of
        // `groups[k][b]` is set when byte b may stand at offset k of a needle
        // of group g. `low` and `high` hold the same by the byte's low and
        // high four bits, sixteen entries twice over, for a block search.
        std::array<std::array<std::uint8_t, 256>, head_size> groups{};
        std::array<std::array<std::uint8_t, 32>, head_size> low{};
        std::array<std::array<std::uint8_t, 32>, head_size> high{};
        // A set of one needle looks for two of its bytes instead, far apart:
        // each with the bit that folds a letter's case (0 for other bytes).
        bool pair = false;
        std::size_t second_at = 0;
        std::uint8_t first = 0, first_fold = 0, second = 0, second_fold = 0;
    };

private:
    std::optional<Match> match_at(std::string_view text, std::size_t at) const noexcept;

    std::vector<std::string> needles_;
    Filter filter_;
    // Needles of `head_size` bytes or more by their lowered head, then by
    // their place; the shorter ones by place.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_head_;
    std::vector<std::uint32_t> short_;
};

/// How a JSON string writes the solidus "/": as it is, as most writers do, or
/// as "\/" (the handoff tool's replies, whose readers expect it so).
enum class Solidus { Plain, Escaped };

namespace detail {
// Bytes that stand for themselves inside a JSON string: everything from U+0020
// up but the quotation mark and the reverse solidus (and the solidus when it
// is escaped). Bytes from 0x80 up are well-formed UTF-8 by the time they come.
constexpr std::array<bool, 256> json_plain_bytes(bool solidus_plain) {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\' && (solidus_plain || c != '/');
    return t;
}
inline constexpr auto json_plain = json_plain_bytes(true);
inline constexpr auto json_plain_but_solidus = json_plain_bytes(false);
}  // namespace detail

/// Hands `utf8`, which must be well-formed UTF-8 (see `is_utf8`), to `sink`
/// as one JSON string with its quotation marks, in pieces: `sink(const char*,
/// std::size_t)`. The escapes are the two-character ones for quotation mark,
/// reverse solidus, backspace, form feed, line feed, carriage return and tab,
/// "\u00xx" in lower-case hex for every other byte below 0x20, and "\/" when
/// `solidus` says so; everything else (DEL, U+2028, characters outside the
/// BMP) is written as it is. Runs without an escape go to `sink` whole, from
/// where they stand in `utf8`.
template <class Sink>
void write_json_string_utf8(std::string_view utf8, Sink&& sink, Solidus solidus = Solidus::Plain) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto& plain = solidus == Solidus::Plain ? detail::json_plain : detail::json_plain_but_solidus;
    sink("\"", 1);
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t run = i;
        while (run < utf8.size() && plain[static_cast<unsigned char>(utf8[run])]) ++run;
        if (run > i) sink(utf8.data() + i, run - i);
        if (run == utf8.size()) break;
        const unsigned char c = static_cast<unsigned char>(utf8[run]);
        char escaped[6] = {'\\', static_cast<char>(c), 0, 0, 0, 0};
        std::size_t length = 2;
        switch (c) {
            case '"':
            case '\\':
            case '/': break;
            case '\b': escaped[1] = 'b'; break;
            case '\f': escaped[1] = 'f'; break;
            case '\n': escaped[1] = 'n'; break;
            case '\r': escaped[1] = 'r'; break;
            case '\t': escaped[1] = 't'; break;
            default:
                escaped[1] = 'u';
                escaped[2] = escaped[3] = '0';
                escaped[4] = hex[c >> 4];
                escaped[5] = hex[c & 15];
                length = 6;
        }
        sink(escaped, length);
        i = run + 1;
    }
    sink("\"", 1);
}

/// Appends `bytes` to `out` as one JSON string (see `write_json_string_utf8`),
/// each maximal ill-formed UTF-8 subsequence replaced by U+FFFD first: with
/// `Solidus::Plain`, the bytes that nlohmann::json's dump writes with
/// ensure_ascii off and its "replace" error handler.
void append_json_string(std::string& out, std::string_view bytes, Solidus solidus = Solidus::Plain);

}  // namespace text
