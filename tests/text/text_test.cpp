// The text toolkit's ASCII helpers and its JSON string writer; its UTF-8 and
// white-space rules are tested with the engine log that first needed them (tests/shell).
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

namespace {

using Match = std::optional<std::pair<std::size_t, std::size_t>>;  // where, which needle

Match find(const text::NeedleSet& set, std::string_view text, std::size_t from = 0) {
    const auto found = set.find(text, from);
    if (!found) return std::nullopt;
    return std::pair{found->at, found->needle};
}

// The same answer the slow way: every place, every needle in order.
Match find_slowly(const std::vector<std::string>& needles, std::string_view text, std::size_t from) {
    for (std::size_t at = from; at < text.size(); ++at)
        for (std::size_t i = 0; i < needles.size(); ++i)
            if (!needles[i].empty() && text::ascii_istarts_with(text.substr(at), needles[i])) return std::pair{at, i};
    return std::nullopt;
}

}  // namespace

TEST(TextNeedleSet, FindsTheFirstPlaceAndTheFirstNeedleThere) {
    struct Case {
        std::string_view text;
        std::vector<std::string> needles;
        std::size_t from;
        Match want;
    } cases[] = {
        {"a Secret-Key here", {"secret-key"}, 0, std::pair{2, 0}},
        {"SECRET-KEY", {"Secret-Key"}, 0, std::pair{0, 0}},
        {"secret-kez secret-key", {"secret-key"}, 0, std::pair{11, 0}},
        {"secret-key secret-key", {"secret-key"}, 1, std::pair{11, 0}},
        {"secret-ke", {"secret-key"}, 0, std::nullopt},
        {"abc", {"abc"}, 3, std::nullopt},
        {"abc", {"abc"}, 4, std::nullopt},
        {"abc", {}, 0, std::nullopt},
        {"abc", {"", "c"}, 0, std::pair{2, 1}},  // an empty needle is never found
        // The earliest place wins over the order; at one place, the order.
        {"xx bearer token", {"token", "bearer"}, 0, std::pair{3, 1}},
        {"tokens", {"token", "tokens"}, 0, std::pair{0, 0}},
        {"tokens", {"tokens", "token"}, 0, std::pair{0, 0}},
        {"token", {"tokens", "token"}, 0, std::pair{0, 1}},
        // Needles shorter than a head, up to the very end.
        {"xyz", {"z"}, 0, std::pair{2, 0}},
        {"xyz", {"yz", "xyzw"}, 0, std::pair{1, 0}},
        {"xyZ", {"xyzw", "Z"}, 1, std::pair{2, 1}},
        // Only A to Z fold: "@" is not "`", "[" is not "{", and no byte of a
        // UTF-8 sequence matches a letter.
        {"`x`", {"@x@"}, 0, std::nullopt},
        {"{x{", {"[x["}, 0, std::nullopt},
        {"\xC4\x81", {"\xE4\xA1"}, 0, std::nullopt},
        {"\xC4\x81", {"\xC4\x81"}, 0, std::pair{0, 0}},
        {"caf\xC3\xA9 CAF\xC3\x89", {"caf\xC3\x89"}, 0, std::pair{6, 0}},
        // First and last bytes match, the middle does not.
        {"tokXn tokEn", {"token"}, 0, std::pair{6, 0}},
    };
    for (const auto& c : cases) {
        const text::NeedleSet set(c.needles);
        EXPECT_EQ(find(set, c.text, c.from), c.want) << c.text << " from " << c.from;
    }
}

// Long texts are searched in blocks: a needle is found at every place, the
// very end included, with more needles than the search tells apart at once,
// and a near miss at a block's edge is no match.
TEST(TextNeedleSet, FindsEachNeedleAtEveryOffset) {
    std::vector<std::string> needles = {"q7-Secret", "token", "Bearer", "\xE2\x80\xA8x", "\"tok", "ab"};
    for (int i = 0; i < 20; ++i) needles.push_back("Win-" + std::to_string(1000 + i) + "-tok");
    const text::NeedleSet set(needles);
    for (std::size_t i = 0; i < needles.size(); ++i) {
        std::string upper = needles[i];
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (std::size_t length = needles[i].size(); length < 72; ++length) {
            for (std::size_t at = 0; at + needles[i].size() <= length; ++at) {
                std::string text(length, 'q');
                text.replace(at, needles[i].size(), upper);
                ASSERT_EQ(find(set, text), (std::pair{at, i})) << text;
                ASSERT_EQ(find(set, text, at + 1), std::nullopt) << text;
                text[at + needles[i].size() - 1] = '!';
                ASSERT_EQ(find(set, text), std::nullopt) << text;
            }
        }
    }
}

// Sets from one to hundreds of needles over texts that hold many near misses:
// the same answer as trying every needle at every place.
TEST(TextNeedleSet, AgreesWithTryingEveryNeedleEverywhere) {
    std::mt19937 rng(29);
    const std::string alphabet = "abAB-\"\xC3\xA9\x80";
    auto word = [&](std::size_t max) {
        std::string w(1 + rng() % max, ' ');
        for (char& c : w) c = alphabet[rng() % alphabet.size()];
        return w;
    };
    for (std::size_t count : {1, 3, 8, 9, 40, 300}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::string> needles;
            for (std::size_t i = 0; i < count; ++i) needles.push_back(word(i % 3 == 0 ? 3 : 12));
            const text::NeedleSet set(needles);
            const std::string text = word(200);
            for (std::size_t from = 0; from <= text.size(); from += 1 + rng() % 7)
                ASSERT_EQ(find(set, text, from), find_slowly(needles, text, from))
                    << count << " needles, from " << from << " in " << text;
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
