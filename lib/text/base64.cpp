#include "text/base64.hpp"

#include <algorithm>
#include <array>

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

}  // namespace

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
