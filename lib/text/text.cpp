#include "text/text.hpp"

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

#if defined(__x86_64__)
// The first byte from `pos` on that is not ASCII, thirty-two bytes at a time;
// where fewer are left, the first of them.
__attribute__((target("avx2"))) std::size_t ascii_blocks_end(const char* p, std::size_t pos, std::size_t n) noexcept {
    for (; pos + 32 <= n; pos += 32) {
        const auto mask =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + pos))));
        if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return pos;
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

// Where the run of ASCII bytes from `pos` on ends. Long runs are the common
// case: they are skipped a block at a time.
std::size_t ascii_end(std::string_view bytes, std::size_t pos) noexcept {
    const std::size_t n = bytes.size();
#if defined(__x86_64__)
    if (has_avx2) {
        pos = ascii_blocks_end(bytes.data(), pos, n);
        if (pos + 32 <= n) return pos;
    }
#endif
#if defined(__SSE2__)
    for (; pos + 16 <= n; pos += 16) {
        const auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + pos))));
        if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    while (pos < n && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    return pos;
}

// Bytes from `pos` on that form well-formed UTF-8, counted up to the first
// ill-formed sequence.
std::size_t valid_prefix(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        pos = ascii_end(bytes, pos);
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

}  // namespace text
