#include "engine_log.hpp"

#include "diag.hpp"
#include "platform/text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace engine_log {
namespace {

constexpr std::string_view token_key = "token=";
constexpr std::string_view link_prefix = "http://127.0.0.1:";
constexpr std::string_view redacted = "[REDACTED]";

/// Length of the value that starts at the front of `s`: up to the first
/// white-space code point or the first character of `stops`.
std::size_t value_length(std::string_view s, std::string_view stops) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char c = s[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (stops.find(c) != std::string_view::npos || text::is_white_space(static_cast<char32_t>(c))) return pos;
            ++pos;
            continue;
        }
        const auto step = text::decode_utf8(s.substr(pos));
        if (step.valid && text::is_white_space(step.code_point)) return pos;
        pos += step.length;
    }
    return pos;
}

}  // namespace

namespace {

constexpr std::string_view value_stops = "\"#&';<>";

/// Length of a percent-encoded value: up to the usual end, or an encoded
/// ampersand or number sign.
std::size_t encoded_value_length(std::string_view s) noexcept {
    const std::size_t plain = value_length(s, value_stops);
    for (std::size_t i = 0; i < plain; ++i)
        if (s[i] == '%' &&
            (text::ascii_istarts_with(s.substr(i), "%26") || text::ascii_istarts_with(s.substr(i), "%23")))
            return i;
    return plain;
}

/// Length of a JSON string's content: up to its closing quotation mark.
std::size_t json_string_length(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i;
    }
    return s.size();
}

std::size_t skip_blanks(std::string_view s, std::size_t i) noexcept {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

/// At the front of `text`, a secret's key in one of its shapes: how many
/// bytes of it to keep and how long the value after them is. Nothing when
/// no shape starts here.
std::optional<std::pair<std::size_t, std::size_t>> secret_at(std::string_view text) {
    for (std::string_view key : {"token", "bearer"}) {
        if (!text::ascii_istarts_with(text, key)) continue;
        const auto after = text.substr(key.size());
        if (text::ascii_istarts_with(after, "=")) {
            const auto keep = key.size() + 1;
            return std::pair{keep, value_length(text.substr(keep), value_stops)};
        }
        if (text::ascii_istarts_with(after, "%3d")) {
            const auto keep = key.size() + 3;
            return std::pair{keep, encoded_value_length(text.substr(keep))};
        }
        if (key == "bearer") {
            // "Bearer abc", as in an Authorization header.
            const auto at = skip_blanks(text, key.size());
            if (at > key.size() && at < text.size()) return std::pair{at, value_length(text.substr(at), value_stops)};
        }
    }
    if (text.starts_with('"')) {
        // A JSON member: "token": "value".
        for (std::string_view key : {"token\"", "bearer\""}) {
            if (!text::ascii_istarts_with(text.substr(1), key)) continue;
            std::size_t at = skip_blanks(text, 1 + key.size());
            if (at >= text.size() || text[at] != ':') continue;
            at = skip_blanks(text, at + 1);
            if (at >= text.size() || text[at] != '"') continue;
            return std::pair{at + 1, json_string_length(text.substr(at + 1))};
        }
    }
    if (text::ascii_istarts_with(text, "authorization:")) {
        // The header's value; a "Bearer" scheme is left to its own shape.
        const auto at = skip_blanks(text, 14);
        if (at < text.size() && !text::ascii_istarts_with(text.substr(at), "bearer"))
            return std::pair{at, value_length(text.substr(at), value_stops)};
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Every shape begins with one of these four bytes, compared with bit 0x20
// set: that bit lowers A to Z, and the other bytes it folds onto them are
// weeded out by `secret_at`. Each shape is at least five bytes long.
constexpr std::array<std::array<char, 4>, 5> shape_heads = {{
    {'t', 'o', 'k', 'e'},
    {'b', 'e', 'a', 'r'},
    {'a', 'u', 't', 'h'},
    {'"', 't', 'o', 'k'},
    {'"', 'b', 'e', 'a'},
}};

constexpr unsigned char folded(char c) noexcept { return static_cast<unsigned char>(c) | 0x20; }

bool may_begin_shape(const char* p) noexcept {
    for (const auto& head : shape_heads)
        if (folded(p[0]) == head[0] && folded(p[1]) == head[1] && folded(p[2]) == head[2] && folded(p[3]) == head[3])
            return true;
    return false;
}

#if defined(__SSE2__)
// Bit k set when a shape may begin at p + k, for k below 16; reads p[0..18].
unsigned heads_in_block(const char* p) noexcept {
    const __m128i bit = _mm_set1_epi8(0x20);
    const __m128i at[4] = {
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bit),
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), bit),
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)), bit),
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3)), bit),
    };
    __m128i any = _mm_setzero_si128();
    for (const auto& head : shape_heads) {
        __m128i all = _mm_cmpeq_epi8(at[0], _mm_set1_epi8(head[0]));
        for (int k = 1; k < 4; ++k) all = _mm_and_si128(all, _mm_cmpeq_epi8(at[k], _mm_set1_epi8(head[k])));
        any = _mm_or_si128(any, all);
    }
    return static_cast<unsigned>(_mm_movemask_epi8(any));
}
#endif

#if defined(__x86_64__)
// The same thirty-two bytes at a time, on processors that can: from `from`,
// the first block that may hold a head (its bit mask), or where too few
// bytes are left for a block (a zero mask).
struct Block {
    std::size_t at;
    unsigned mask;
};
__attribute__((target("avx2"))) Block first_block_with_head(const char* p, std::size_t from, std::size_t n) noexcept {
    const __m256i bit = _mm256_set1_epi8(0x20);
    for (; from + 35 <= n; from += 32) {
        __m256i at[4];
        for (int k = 0; k < 4; ++k)
            at[k] = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from + k)), bit);
        __m256i any = _mm256_setzero_si256();
        for (const auto& head : shape_heads) {
            __m256i all = _mm256_cmpeq_epi8(at[0], _mm256_set1_epi8(head[0]));
            for (int k = 1; k < 4; ++k)
                all = _mm256_and_si256(all, _mm256_cmpeq_epi8(at[k], _mm256_set1_epi8(head[k])));
            any = _mm256_or_si256(any, all);
        }
        if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(any))) return {from, mask};
    }
    return {from, 0};
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

// The first position from `from` on where a shape may begin; npos when none
// can. Ordinary text is skipped sixteen or thirty-two bytes at a time.
std::size_t next_head(std::string_view text, std::size_t from) noexcept {
    const std::size_t n = text.size();
    if (n < 4) return std::string_view::npos;
#if defined(__x86_64__)
    if (has_avx2) {
        const Block block = first_block_with_head(text.data(), from, n);
        if (block.mask != 0) return block.at + static_cast<std::size_t>(__builtin_ctz(block.mask));
        from = block.at;
    }
#endif
#if defined(__SSE2__)
    for (; from + 19 <= n; from += 16)
        if (const unsigned mask = heads_in_block(text.data() + from))
            return from + static_cast<std::size_t>(__builtin_ctz(mask));
#endif
    for (; from + 4 <= n; ++from)
        if (may_begin_shape(text.data() + from)) return from;
    return std::string_view::npos;
}

}  // namespace

void redact_append(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t copied = 0;  // text before this is in `out`
    for (std::size_t i = next_head(text, 0); i != std::string_view::npos;) {
        const auto found = secret_at(text.substr(i));
        if (!found) {
            i = next_head(text, i + 1);
            continue;
        }
        const auto [keep, value] = *found;
        out.append(text.substr(copied, i + keep - copied));
        out.append(redacted);
        copied = i + keep + value;
        i = next_head(text, copied);
    }
    out.append(text.substr(copied));
}

std::string redact(std::string_view text) {
    std::string out;
    redact_append(out, text);
    return out;
}

std::optional<std::string> find_link(std::string_view text) {
    const auto at = text.find(link_prefix);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at);
    const auto link = text.substr(0, value_length(text, {}));
    if (link.find(token_key) == std::string_view::npos) return std::nullopt;
    return std::string(link);
}

void write_line(std::string_view line) noexcept {
    try {
        std::string buf;
        buf.reserve(line.size() + 1);
        buf.append(line);
        buf.push_back('\n');
        diag::write(buf);
    } catch (...) {
        // Out of memory while logging: nothing sensible is left to do.
    }
}

}  // namespace engine_log
