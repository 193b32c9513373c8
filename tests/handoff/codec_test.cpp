// UTF-8 repair, base64, ISO 8601 dates and the cut to user-perceived characters.
#include <gtest/gtest.h>

#include <cmath>

#include "codec.hpp"

namespace handoff {
namespace {

// What counts here is the number of EF BF BD groups, each one U+FFFD. E2 82 before an "x" is a
// proper beginning of a three-byte sequence, so both bytes give one group. ED A0 80 gives three,
// since A0 may not follow ED and every byte is then ill-formed by itself.
TEST(Utf8Repair, ReplacesEachIllFormedSubpartOnce) {
    struct Case {
        std::string in, out;
    };
    // The text with a NUL is built with its length, because a plain literal would end at the NUL
    // and test "a" alone.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid text stays as it is
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                                     // a truncated sequence is one subpart
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
}

TEST(Base64, DecodesOnlyStrictStandardBase64) {
    struct Case {
        std::string text;
        // No value means the text must be refused; an empty string means success with no bytes.
        std::optional<std::string> bytes;
    };
    // In "YR==" the R is 010001: its upper two bits complete the byte 0x61 and the lower four are
    // dropped, so it reads like "YQ==".
    const Case cases[] = {
        {"", std::string()},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"YQ", std::nullopt},  // padding missing
        {"YQ=", std::nullopt},
        {"Y===", std::nullopt},
        {"====", std::nullopt},
        {"YQ==YWJj", std::nullopt},  // padding inside
        {"YW Jj", std::nullopt},
        {"YWJj\n", std::nullopt},
        {"-_-_", std::nullopt},  // the URL-safe alphabet
        {"YW=j", std::nullopt},
        // Spare bits in the last symbol are ignored, as Foundation's decoder does.
        {"YR==", "a"},
        {"YWJ=", "ab"},
    };
    for (const Case& c : cases) {
        auto decoded = decodeBase64(c.text);
        // Both sides must agree on having a value before either is dereferenced below.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
        if (decoded) { EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text; }
    }
}

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryLength) {
    EXPECT_EQ(encodeBase64({}), "");
    EXPECT_EQ(encodeBase64({'a'}), "YQ==");
    EXPECT_EQ(encodeBase64({0xFB, 0xFF, 0xBF}), "+/+/");
    cloud::Bytes bytes;
    // At the check n is also the length of the bytes, as one byte is appended after it. Lengths 0
    // to 299 pass through all three padding forms again and again.
    for (int n = 0; n < 300; ++n) {
        auto back = decodeBase64(encodeBase64(bytes));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes);
        bytes.push_back(static_cast<std::uint8_t>(n * 37));
    }
}

TEST(Iso8601, WholeSecondsInUtc) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are rounded down, not towards zero: -0.5 belongs to the last second of 1969, where
    // truncation would give 1970.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1772357400, "2026-03-01T09:30:00Z"},
        {1772357400.999, "2026-03-01T09:30:00Z"},  // fractions dropped
        {951782400, "2000-02-29T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-0.5, "1969-12-31T23:59:59Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300799.9, "9999-12-31T23:59:59Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(iso8601(cloud::Date{c.seconds}), c.text) << c.seconds;
}

TEST(Iso8601, ADateTheFormatCannotHoldHasNoText) {
    // The first two values lie just past either end of the years 0000 to 9999; -62167219200.5
    // rounds down into the year before. 9.3e18 is beyond a signed 64-bit integer, so the range has
    // to be checked before any conversion, and NAN fails every comparison.
    const double outside[] = {253402300800, -62167219200.5, 1e300, -1e300, 9.3e18, -9.3e18, INFINITY, -INFINITY, NAN};
    for (double seconds : outside) EXPECT_EQ(iso8601(cloud::Date{seconds}), std::nullopt) << seconds;
}

std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(CharacterCut, CountsExtendedGraphemeClusters) {
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";                // FR: two code points
    const std::string accented = "e\xCC\x81";                                   // e + combining acute
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
    struct Case {
        std::string text;
        std::string cut;
    };
    // The limit counts clusters, not bytes or code points: 80 flags are 640 bytes and 160 code
    // points and stay whole. With CR LF as one character, 79 letters fit after it.
    const Case cases[] = {
        {repeat("a", 80), repeat("a", 80)},
        {repeat("a", 81), repeat("a", 80)},
        {repeat(flag, 80), repeat(flag, 80)},
        {repeat(flag, 81), repeat(flag, 80)},
        {repeat(accented, 100), repeat(accented, 80)},
        {repeat(family, 90), repeat(family, 80)},
        {"\r\n" + repeat("b", 80), "\r\n" + repeat("b", 79)},  // CR LF is one character
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cutToCharacters(c.text, 80), c.cut);
}

}  // namespace
}  // namespace handoff
