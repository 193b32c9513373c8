#include "text/base64.hpp"

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's six bits, or 0xFF for a byte outside the alphabet; or-ing four of them shows at
// once whether any was outside.
constexpr std::array<std::uint8_t, 256> decode_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 0xFF;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr auto values = decode_table();

std::uint8_t value_of(char c) { return values[static_cast<unsigned char>(c)]; }

DecodeError symbol_error(std::string_view text, std::size_t at) {
    return {DecodeError::Kind::Symbol, at, static_cast<unsigned char>(text[at])};
}

// Three bytes at a time; each symbol goes after a backslash that only a "/" to escape keeps, so
// that no symbol takes a branch.
char* encode_bytewise(const std::uint8_t* data, std::size_t size, char* out, Slash slash) {
    const bool escaped = slash == Slash::Escaped;
    const auto put = [&](std::uint32_t digit) {
        const char c = alphabet[digit];
        *out = '\\';
        out += static_cast<int>(escaped && c == '/');
        *out++ = c;
    };
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        put(v >> 18);
        put((v >> 12) & 63);
        put((v >> 6) & 63);
        put(v & 63);
    }
    if (const std::size_t rest = size - i; rest > 0) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
        put(v >> 18);
        put((v >> 12) & 63);
        if (rest == 2) put((v >> 6) & 63);
        else *out++ = '=';
        *out++ = '=';
    }
    return out;
}

#if defined(__x86_64__)
// Eight symbols written with a backslash before those that the bits of a mask mark: where each
// place takes its symbol from (none, 0x80, for a backslash), the backslashes, and the length.
struct Spread {
    alignas(16) std::array<std::uint8_t, 16> places;
    alignas(16) std::array<std::uint8_t, 16> backslashes;
    std::size_t length;
};

constexpr std::array<Spread, 256> make_spreads() {
    std::array<Spread, 256> spreads{};
    for (std::size_t mask = 0; mask < spreads.size(); ++mask) {
        Spread& s = spreads[mask];
        s.places.fill(0x80);
        for (std::uint8_t symbol = 0; symbol < 8; ++symbol) {
            if ((mask >> symbol) & 1) s.backslashes[s.length++] = '\\';
            s.places[s.length++] = symbol;
        }
    }
    return spreads;
}
constexpr auto spreads = make_spreads();

// Sixteen symbols written with a backslash before each that the bits of `slashes` mark: each half of
// eight spread over up to sixteen places. Without a branch: where the slashes fall is too random to
// guess. Writes up to sixteen bytes past what it returns as the end, which later symbols cover.
__attribute__((target("ssse3"))) inline char* put_escaped(__m128i symbols, unsigned slashes, char* out) {
    for (const auto& [half, mask] :
         {std::pair{symbols, slashes & 0xFF}, std::pair{_mm_srli_si128(symbols, 8), slashes >> 8}}) {
        const Spread& spread = spreads[mask];
        const __m128i places = _mm_load_si128(reinterpret_cast<const __m128i*>(spread.places.data()));
        const __m128i backslashes = _mm_load_si128(reinterpret_cast<const __m128i*>(spread.backslashes.data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(_mm_shuffle_epi8(half, places), backslashes));
        out += spread.length;
    }
    return out;
}

// Twelve bytes to sixteen symbols in one register (Wojciech Muła's method); reads sixteen bytes for
// every twelve it takes. Returns how many bytes were taken, a multiple of twelve; the rest, fewer
// than sixteen, is left to the bytewise encoder.
__attribute__((target("ssse3"))) std::size_t encode_blocks(const std::uint8_t* data, std::size_t size, char*& end,
                                                           Slash slash) {
    // A copy of its own: a char written through `end` itself could change it, so it would be read
    // back from memory after every symbol.
    char* out = end;
    std::size_t i = 0;
    for (; i + 16 <= size; i += 12) {
        __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // Each three bytes into a 32-bit lane as b1 b0 b2 b1, then each six bits into a byte of its own.
        in = _mm_shuffle_epi8(in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        const __m128i sextets = _mm_or_si128(high, low);
        // Each value's range picks what is added to it: 0..25 "A", 26..51 "a" - 26, 52..61 "0" - 52,
        // 62 "+" - 62, 63 "/" - 63.
        __m128i range = _mm_subs_epu8(sextets, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), sextets), _mm_set1_epi8(13)));
        const __m128i offsets = _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                              '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
        const __m128i symbols = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), sextets);
        if (slash == Slash::Plain) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), symbols);
            out += 16;
            continue;
        }
        const auto slashes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(symbols, _mm_set1_epi8('/'))));
        out = put_escaped(symbols, slashes, out);
    }
    end = out;
    return i;
}

// Forty-eight bytes to sixty-four symbols in three instructions (Wojciech Muła and Daniel Lemire's
// method with AVX-512 VBMI); reads sixty-four bytes for every forty-eight it takes. Returns how
// many bytes were taken, a multiple of forty-eight; the rest, fewer than sixty-four, is left to the
// narrower encoders.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_wide_blocks(const std::uint8_t* data,
                                                                                      std::size_t size, char*& end,
                                                                                      Slash slash) {
    char* out = end;
    // Each three bytes into a 32-bit lane as b1 b0 b2 b1; each 64-bit lane's eight six-bit fields
    // are then picked out by their bit offsets.
    const __m512i spread_bytes = _mm512_setr_epi32(
        0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10, 0x13141213, 0x16171516, 0x191a1819,
        0x1c1d1b1c, 0x1f201e1f, 0x22232122, 0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
    const __m512i offsets = _mm512_set1_epi64(0x3036242a1016040a);
    const __m512i symbols_of = _mm512_loadu_si512(alphabet.data());
    // The masked forms with every lane set: the unmasked ones start from an undefined register,
    // which GCC 12 warns of.
    constexpr __mmask64 all = ~__mmask64{0};
    std::size_t i = 0;
    for (; i + 64 <= size; i += 48) {
        const __m512i in = _mm512_maskz_permutexvar_epi8(all, spread_bytes, _mm512_loadu_si512(data + i));
        const __m512i symbols =
            _mm512_maskz_permutexvar_epi8(all, _mm512_maskz_multishift_epi64_epi8(all, offsets, in), symbols_of);
        const std::uint64_t slashes =
            slash == Slash::Escaped ? _mm512_cmpeq_epi8_mask(symbols, _mm512_set1_epi8('/')) : 0;
        if (slashes == 0) {
            _mm512_storeu_si512(out, symbols);
            out += 64;
            continue;
        }
        out =
            put_escaped(_mm512_maskz_extracti32x4_epi32(0xF, symbols, 0), static_cast<unsigned>(slashes) & 0xFFFF, out);
        out = put_escaped(_mm512_maskz_extracti32x4_epi32(0xF, symbols, 1),
                          static_cast<unsigned>(slashes >> 16) & 0xFFFF, out);
        out = put_escaped(_mm512_maskz_extracti32x4_epi32(0xF, symbols, 2),
                          static_cast<unsigned>(slashes >> 32) & 0xFFFF, out);
        out = put_escaped(_mm512_maskz_extracti32x4_epi32(0xF, symbols, 3), static_cast<unsigned>(slashes >> 48), out);
    }
    end = out;
    return i;
}
#endif

}  // namespace

char* encode(const std::uint8_t* data, std::size_t size, char* out, Slash slash) {
#if defined(__x86_64__)
    static const bool wide = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw");
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (wide) {
        const std::size_t taken = encode_wide_blocks(data, size, out, slash);
        data += taken;
        size -= taken;
    }
    if (ssse3) {
        const std::size_t taken = encode_blocks(data, size, out, slash);
        data += taken;
        size -= taken;
    }
#endif
    return encode_bytewise(data, size, out, slash);
}

std::string encoded(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize_and_overwrite(encoded_size(bytes.size()), [&](char* to, std::size_t) {
        return static_cast<std::size_t>(encode(bytes.data(), bytes.size(), to) - to);
    });
    return out;
}

std::string encoded(std::string_view bytes) {
    return encoded(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Tail tail) {
    const std::size_t symbols = std::min(text.find('='), text.size());
    const std::size_t whole = symbols / 4 * 4;
    std::vector<std::uint8_t> out(whole / 4 * 3 + (symbols % 4 > 1 ? symbols % 4 - 1 : 0));
    std::uint8_t* to = out.data();
    const char* from = text.data();
    for (std::size_t i = 0; i < whole; i += 4, to += 3) {
        const std::uint8_t a = value_of(from[i]), b = value_of(from[i + 1]), c = value_of(from[i + 2]),
                           d = value_of(from[i + 3]);
        if ((a | b | c | d) & 0x80) {
            std::size_t bad = i;
            while (value_of(from[bad]) != 0xFF) ++bad;
            return std::unexpected(symbol_error(text, bad));
        }
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        to[0] = static_cast<std::uint8_t>(v >> 16);
        to[1] = static_cast<std::uint8_t>(v >> 8);
        to[2] = static_cast<std::uint8_t>(v);
    }
    // The last symbols, fewer than four, before the padding.
    std::uint32_t v = 0;
    for (std::size_t i = whole; i < symbols; ++i) {
        const std::uint8_t d = value_of(from[i]);
        if (d == 0xFF) return std::unexpected(symbol_error(text, i));
        v = (v << 6) | d;
    }
    for (std::size_t i = symbols; i < text.size(); ++i) {
        // Padding followed by more: the padding is out of place.
        if (text[i] != '=') return std::unexpected(DecodeError{DecodeError::Kind::Symbol, symbols, '='});
    }
    const std::size_t rest = symbols % 4;
    if (rest == 1) return std::unexpected(DecodeError{DecodeError::Kind::Length, symbols, 0});
    if (text.size() - symbols != (4 - rest) % 4) return std::unexpected(DecodeError{DecodeError::Kind::Padding, 0, 0});
    if (rest == 0) return out;
    // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits.
    const unsigned spare = rest == 2 ? 4 : 2;
    if (tail == Tail::Canonical && (v & ((1U << spare) - 1)) != 0) {
        return std::unexpected(
            DecodeError{DecodeError::Kind::LastSymbol, symbols - 1, static_cast<unsigned char>(text[symbols - 1])});
    }
    v >>= spare;
    if (rest == 3) *to++ = static_cast<std::uint8_t>(v >> 8);
    *to = static_cast<std::uint8_t>(v);
    return out;
}

}  // namespace base64
