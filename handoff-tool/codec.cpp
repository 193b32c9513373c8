#include "codec.hpp"

#include "text/base64.hpp"
#include "text/calendar.hpp"
#include "text/text.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace handoff {
std::string toValidUtf8(std::string_view text) { return text::to_utf8_lossy(text); }

bool isValidUtf8(std::string_view text) { return text::is_utf8(text); }

std::string encodeBase64(const cloud::Bytes& bytes) { return base64::encoded(bytes); }

std::optional<cloud::Bytes> decodeBase64(std::string_view text) {
    // Foundation's decoder, which the documents' senders write for, ignores the last symbol's
    // spare bits.
    auto bytes = base64::decode(text, base64::Tail::AnyBits);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::optional<std::string> iso8601(cloud::Date date) {
    // Only the conversion to whole seconds needs guarding here (written so that NaN fails it too);
    // the calendar refuses the years that four digits cannot hold.
    constexpr double kLimit = 9.0e18;
    if (!(date.secondsSince1970 > -kLimit && date.secondsSince1970 < kLimit)) return std::nullopt;
    const auto seconds = static_cast<std::int64_t>(std::floor(date.secondsSince1970));
    return calendar::utc_text(std::chrono::sys_seconds{std::chrono::seconds{seconds}});
}

std::string cutToCharacters(std::string_view text, std::size_t limit) {
    // Every character takes at least one byte.
    if (text.size() <= limit) return std::string(text);
    if (text.size() > INT32_MAX) text = text.substr(0, INT32_MAX);
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
    std::size_t end = text.size();
    if (U_SUCCESS(status)) {
        end = 0;
        ubrk_first(bi);
        for (std::size_t n = 0; n < limit; ++n) {
            const int32_t boundary = ubrk_next(bi);
            if (boundary == UBRK_DONE) break;
            end = static_cast<std::size_t>(boundary);
        }
    } else {
        // Without ICU's data count code points, the closest cut that can still be made.
        std::size_t points = 0;
        for (end = 0; end < text.size(); ++end) {
            if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && points++ == limit) break;
        }
    }
    if (bi) ubrk_close(bi);
    if (ut) utext_close(ut);
    return std::string(text.substr(0, end));
}

}  // namespace handoff
