// Decoding of standard base64 (RFC 4648: its alphabet, "=" padding, no line
// breaks), shared by the updater's signature files and the handoff tool's
// documents. Both refuse everything outside that form; they differ only in
// whether the unused low bits of the last symbol must be zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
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

/// The bytes that `text` encodes, or where it first breaks the form.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Tail tail = Tail::Canonical);

}  // namespace base64
