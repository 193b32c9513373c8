// The text toolkit's ASCII helpers; its UTF-8 and white-space rules are
// tested with the engine log that first needed them (tests/shell).
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

TEST(TextAscii, CaseFoldingTouchesOnlyAToZ) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"LOCALHOST", "localhost", true},
        {"", "", true},
        {"mov", "mo", false},
        // Bytes outside ASCII are never folded: "Ä" and "ä" differ, and no
        // byte of a UTF-8 sequence can pass for a letter.
        {"\xC3\x84", "\xC3\xA4", false},
        {"@[`{", "@[`{", true},
        {"@", "`", false},
        {"[", "{", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::ascii_iequals(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
        EXPECT_EQ(text::ascii_lower(c.a) == text::ascii_lower(c.b), c.equal) << c.a << " ~ " << c.b;
    }
    EXPECT_TRUE(text::ascii_istarts_with("Bearer abc", "bearer"));
    EXPECT_FALSE(text::ascii_istarts_with("Bear", "bearer"));
}

TEST(TextAscii, CaseBlindSearch) {
    constexpr auto npos = std::string_view::npos;
    struct Case {
        std::string_view text;
        std::string_view needle;
        std::size_t from;
        std::size_t at;
    } cases[] = {
        {"a Secret-Key here", "secret-key", 0, 2},
        {"SECRET-KEY", "secret-key", 0, 0},
        {"secret-kez secret-key", "secret-key", 0, 11},
        {"secret-key secret-key", "secret-key", 1, 11},
        {"secret-ke", "secret-key", 0, npos},
        {"abc", "abc", 3, npos},
        {"abc", "abc", 4, npos},
        {"abc", "", 1, 1},
        {"abc", "", 4, npos},
        // Only A to Z fold: "@" is not "`", "[" is not "{", and no byte of a
        // UTF-8 sequence matches a letter.
        {"`x`", "@x@", 0, npos},
        {"{x{", "[x[", 0, npos},
        {"\xC4\x81", "\xE4\xA1", 0, npos},
        {"\xC4\x81", "\xC4\x81", 0, 0},
        // First and last bytes match, the middle does not.
        {"tokXn tokEn", "token", 0, 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::ascii_ifind(c.text, c.needle, c.from), c.at) << c.text << " / " << c.needle << " from " << c.from;
}

// Long texts are searched in blocks: a match is found at every place, the
// very end included, and a near miss at a block's edge is no match.
TEST(TextAscii, CaseBlindSearchAtEveryOffset) {
    const std::string needle = "q7-Secret";
    for (std::size_t length = needle.size(); length < 72; ++length) {
        for (std::size_t at = 0; at + needle.size() <= length; ++at) {
            std::string text(length, 'q');
            text.replace(at, needle.size(), "Q7-SECRET");
            ASSERT_EQ(text::ascii_ifind(text, needle), at) << text;
            ASSERT_EQ(text::ascii_ifind(text, needle, at + 1), std::string_view::npos) << text;
            text[at + needle.size() - 1] = 'u';
            ASSERT_EQ(text::ascii_ifind(text, needle), std::string_view::npos) << text;
        }
    }
}

TEST(TextAscii, TrimTakesOnlyTheSetFromBothEnds) {
    struct Case {
        const char* in;
        const char* set;
        const char* out;
    } cases[] = {
        {" \tRWQ=\t ", " \t", "RWQ="},
        {"a b", " ", "a b"},
        {"   ", " ", ""},
        {"", " ", ""},
        {"\n x \n", " \t", "\n x \n"},
        {"\xC2\xA0x\xC2\xA0", " ", "\xC2\xA0x\xC2\xA0"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::trim_ascii(c.in, c.set), c.out) << '"' << c.in << '"';
}
