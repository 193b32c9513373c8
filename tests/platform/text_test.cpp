// The text toolkit's ASCII helpers and its JSON string writer; its UTF-8 and
// white-space rules are tested with the engine log that first needed them (tests/shell).
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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
        EXPECT_EQ(text::ascii_ifind(c.text, c.needle, c.from), c.at)
            << c.text << " / " << c.needle << " from " << c.from;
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

// The one JSON string writer must give the very bytes nlohmann's dump gives
// (ensure_ascii off, "replace" handler), which the shell's JSON text and the
// handoff tool's replies both promised before they shared it.
TEST(TextJsonString, WritesNlohmannsBytesForHostileText) {
    using namespace std::string_literals;
    const std::string cases[] = {
        ""s,
        "plain ascii"s,
        "\0"s,
        "a\0b\0"s,
        "\x01\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f\x20"s,
        "\"quoted\" \\back\\slash\\ \\\" \"\\"s,
        "/ and </script>"s,
        "\x7f DEL"s,
        "\xe2\x80\xa8 line separator \xe2\x80\xa9"s,
        "\xf0\x9f\x8e\xac non-BMP \xf4\x8f\xbf\xbf"s,
        "caf\xc3\xa9 \xef\xbf\xbd"s,
        "\xff lone \x80 bytes \xfe"s,
        "\xe2\x82 cut before ASCII"s,
        "cut at the end \xf0\x9f\x8e"s,
        "\xc0\x80 overlong \xe0\x80\xaf"s,
        "\xed\xa0\x80 surrogate \xed\xbf\xbf"s,
        "\xf4\x90\x80\x80 beyond U+10FFFF"s,
        "\xe2\"\n bad byte then escapes"s,
        "\xc3\x01 lead byte then a control"s,
    };
    for (const auto& raw : cases) {
        const std::string expected = nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string plain;
        text::append_json_string(plain, raw);
        EXPECT_EQ(plain, expected) << testing::PrintToString(raw);

        // The escaped solidus differs in that alone.
        std::string slashed = expected;
        for (std::size_t at = slashed.find('/'); at != std::string::npos; at = slashed.find('/', at + 2))
            slashed.insert(at, 1, '\\');
        std::string escaped = "prefix";
        text::append_json_string(escaped, raw, text::Solidus::Escaped);
        EXPECT_EQ(escaped, "prefix" + slashed) << testing::PrintToString(raw);
    }
}

TEST(TextJsonString, EveryByteValueAloneAndAfterALeadByte) {
    // Each single byte, and each after a three-byte lead, so that every
    // control, every escape and every way a sequence can break is met once.
    for (int b = 0; b < 256; ++b) {
        for (const std::string& raw :
             {std::string(1, static_cast<char>(b)), "\xe2\x82" + std::string(1, static_cast<char>(b))}) {
            std::string out;
            text::append_json_string(out, raw);
            EXPECT_EQ(out, nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << b;
        }
    }
}
