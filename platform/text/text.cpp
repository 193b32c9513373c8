#include "platform/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace text {

Utf8Step decode_utf8(std::string_view s) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;  // continuation bytes
    char32_t cp;
    unsigned char lo = 0x80;  // allowed range of the first continuation byte
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};  // stray continuation byte, C0, C1, F5..FF
    }

    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= s.size()) return {0, i, false};
        const unsigned char b = byte(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, i, true};
}

namespace {

// Bytes from `pos` on that form well-formed UTF-8, counted up to the first
// ill-formed sequence.
std::size_t valid_prefix(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Long runs of ASCII are the common case: skip them sixteen bytes,
        // then eight at a time.
#if defined(__SSE2__)
        while (pos + 16 <= bytes.size() &&
               _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos))) == 0)
            pos += 16;
#endif
        while (pos + 8 <= bytes.size()) {
            unsigned char any = 0;
            for (std::size_t i = 0; i < 8; ++i) any |= static_cast<unsigned char>(bytes[pos + i]);
            if (any & 0x80) break;
            pos += 8;
        }
        if (pos >= bytes.size()) break;
        const Utf8Step step = decode_utf8(bytes.substr(pos));
        if (!step.valid) break;
        pos += step.length;
    }
    return pos;
}

}  // namespace

bool is_utf8(std::string_view bytes) noexcept { return valid_prefix(bytes) == bytes.size(); }

std::string to_utf8_lossy(std::string_view bytes) {
    // Most text is valid: copy it once, untouched.
    std::size_t pos = valid_prefix(bytes);
    std::string out(bytes.substr(0, pos));
    while (pos < bytes.size()) {
        const Utf8Step step = decode_utf8(bytes.substr(pos));
        if (step.valid) out.append(bytes.substr(pos, step.length));
        else out.append("\xEF\xBF\xBD");
        pos += step.length;
    }
    return out;
}

void append_json_string(std::string& out, std::string_view bytes, Solidus solidus) {
    const auto append = [&out](const char* data, std::size_t size) { out.append(data, size); };
    if (is_utf8(bytes)) write_json_string_utf8(bytes, append, solidus);
    else write_json_string_utf8(to_utf8_lossy(bytes), append, solidus);
}

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_end(std::string_view text) noexcept {
    // An ASCII byte is always a code point of its own, so trailing ASCII can
    // be judged from the back; the usual line ends in it.
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
        if (!is_white_space(static_cast<char32_t>(text.back()))) return text;
        text.remove_suffix(1);
    }
    if (text.empty()) return text;
    // Otherwise find where the trailing run of white space starts by decoding
    // forwards: continuation bytes make a backwards walk ambiguous on
    // ill-formed input.
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Step step = decode_utf8(text.substr(pos));
        pos += step.length;
        if (!(step.valid && is_white_space(step.code_point))) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim(std::string_view text) noexcept {
    text = trim_end(text);
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        if (!(step.valid && is_white_space(step.code_point))) break;
        text.remove_prefix(step.length);
    }
    return text;
}

std::string_view trim_ascii(std::string_view text, std::string_view set) noexcept {
    const auto first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return text.substr(text.size());
    const auto last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

namespace {

constexpr bool is_ascii_letter(char c) noexcept { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

#if defined(__SSE2__)
// Matches one byte of a needle in sixteen bytes of text at once: a letter in
// either case (setting bit 0x20 lowers A to Z and maps nothing else onto a
// lower-case letter), any other byte exactly.
struct ByteMatcher {
    __m128i fold;
    __m128i want;
    explicit ByteMatcher(char c) noexcept
        : fold(_mm_set1_epi8(is_ascii_letter(c) ? 0x20 : 0)), want(_mm_set1_epi8(ascii_lower(c))) {}
    __m128i operator()(const char* p) const noexcept {
        return _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold), want);
    }
};
#endif

#if defined(__x86_64__)
// The block search thirty-two bytes at a time, on processors that can: the
// match, or where too few bytes are left for a block.
struct Found {
    std::size_t at;
    bool found;
};
__attribute__((target("avx2"))) Found ifind_blocks(std::string_view text, std::string_view needle,
                                                   std::size_t from) noexcept {
    const __m256i first_fold = _mm256_set1_epi8(is_ascii_letter(needle.front()) ? 0x20 : 0);
    const __m256i first_want = _mm256_set1_epi8(ascii_lower(needle.front()));
    const __m256i back_fold = _mm256_set1_epi8(is_ascii_letter(needle.back()) ? 0x20 : 0);
    const __m256i back_want = _mm256_set1_epi8(ascii_lower(needle.back()));
    const std::size_t back_at = needle.size() - 1;
    const std::size_t last = text.size() - needle.size();
    for (; from + 32 <= last + 1; from += 32) {
        const char* p = text.data() + from;
        const __m256i a = _mm256_cmpeq_epi8(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), first_fold), first_want);
        const __m256i b = _mm256_cmpeq_epi8(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + back_at)), back_fold), back_want);
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(a, b)));
        while (mask != 0) {
            const std::size_t at = from + static_cast<std::size_t>(__builtin_ctz(mask));
            if (ascii_iequals(text.substr(at, needle.size()), needle)) return {at, true};
            mask &= mask - 1;
        }
    }
    return {from, false};
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::size_t ascii_ifind(std::string_view text, std::string_view needle, std::size_t from) noexcept {
    if (from > text.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    if (needle.size() > text.size() - from) return std::string_view::npos;
    const std::size_t last = text.size() - needle.size();  // the last place it may start
    const char* data = text.data();
#if defined(__x86_64__)
    if (has_avx2) {
        const Found block = ifind_blocks(text, needle, from);
        if (block.found) return block.at;
        from = block.at;
    }
#endif
#if defined(__SSE2__)
    // Candidates are where the needle's first and last bytes both match;
    // only those are compared in full.
    const ByteMatcher first(needle.front());
    const ByteMatcher back(needle.back());
    const std::size_t back_at = needle.size() - 1;
    for (; from + 16 <= last + 1; from += 16) {
        unsigned mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(first(data + from), back(data + from + back_at))));
        while (mask != 0) {
            const std::size_t at = from + static_cast<std::size_t>(__builtin_ctz(mask));
            if (ascii_iequals(text.substr(at, needle.size()), needle)) return at;
            mask &= mask - 1;
        }
    }
#endif
    for (; from <= last; ++from)
        if (ascii_iequals(text.substr(from, needle.size()), needle)) return from;
    return std::string_view::npos;
}

}  // namespace text
