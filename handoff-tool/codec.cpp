#include "codec.hpp"

#include "platform/text.hpp"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace handoff {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = decodeTable();

}  // namespace

std::string toValidUtf8(std::string_view text) { return text::to_utf8_lossy(text); }

bool isValidUtf8(std::string_view text) { return text::is_utf8(text); }

void encodeBase64(const std::uint8_t* data, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    const std::uint32_t v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

std::string encodeBase64(const cloud::Bytes& bytes) {
  std::string out(base64Length(bytes.size()), '\0');
  encodeBase64(bytes.data(), bytes.size(), out.data());
  return out;
}

std::optional<cloud::Bytes> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  cloud::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t d = 0;
      if (k < digits) {
        d = kDecode[static_cast<unsigned char>(text[i + k])];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (digits > 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (digits > 3) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::optional<std::string> iso8601(cloud::Date date) {
  // The years the format can write, 0000 to 9999. Written so that NaN fails it too; the range
  // also keeps the infinities and values beyond the integer conversion below out.
  constexpr double kFirst = -62167219200.0;   // 0000-01-01T00:00:00Z
  constexpr double kEnd = 253402300800.0;     // 10000-01-01T00:00:00Z
  if (!(date.secondsSince1970 >= kFirst && date.secondsSince1970 < kEnd)) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(std::floor(date.secondsSince1970));
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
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
