// Standard base64 (RFC 4648: its alphabet, "=" padding, no line breaks).
// Decoding is shared by the updater's signature files and the handoff tool's
// documents. Both refuse everything outside that form; they differ only in
// whether the unused low bits of the last symbol must be zero. Encoding writes
// the handoff tool's documents, inside JSON texts too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

/// Why a text is not base64, at the first place that shows it.
struct DecodeError {
    enum class Kind {
        /// A byte outside the alphabet (or "=" followed by anything else) at `offset`.
        Symbol,
        /// The symbols before the padding, `offset` of them, leave a single one over.
        Length,
        /// The padding is missing, short or too long.
        Padding,
        /// The last symbol, at `offset`, has unused bits set (canonical decoding only).
        LastSymbol,
    };
    Kind kind;
    std::size_t offset;
    /// The byte at `offset` for Symbol and LastSymbol ("=" when padding is followed by more).
    unsigned char byte;
};

/// Whether the bits of the last symbol beyond the last whole byte must be zero, as an encoder
/// leaves them ("YQ==" but not "YR=="), or may be anything.
enum class Tail { Canonical, AnyBits };

/// How many symbols the base64 of `size` bytes takes, its padding included.
constexpr std::size_t encoded_size(std::size_t size) { return (size + 2) / 3 * 4; }

/// Whether "/" is written as it is, or as "\/" the way a JSON text may hold it.
enum class Slash { Plain, Escaped };

/// The base64 of `size` bytes at `data`, with its padding, written to `out`, which has room for
/// encoded_size(size) characters (twice as many with Slash::Escaped); returns the end of what was
/// written. When `size` is a multiple of three, the text is a piece of a longer one.
char* encode(const std::uint8_t* data, std::size_t size, char* out, Slash slash = Slash::Plain);

/// The base64 of `bytes`, with its padding.
std::string encoded(std::span<const std::uint8_t> bytes);
std::string encoded(std::string_view bytes);

/// The bytes that `text` encodes, or where it first breaks the form.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Tail tail = Tail::Canonical);

}  // namespace base64
