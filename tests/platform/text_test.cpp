// The text toolkit's ASCII helpers; its UTF-8 and white-space rules are
// tested with the engine log that first needed them (tests/shell).
#include "platform/text.hpp"

#include <gtest/gtest.h>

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
