// The one base64 decoder: the first fault it reports, and the spare bits of the last symbol, which
// the signature files must leave zero and the handoff documents may not.
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Kind = base64::DecodeError::Kind;

struct Fault {
    Kind kind;
    std::size_t offset;
};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64Decode, ReportsTheFirstFault) {
    struct Case {
        std::string in;
        std::optional<std::string> bytes;
        std::optional<Fault> fault;
    } cases[] = {
        {"", "", {}},
        {"YQ==", "a", {}},
        {"YWI=", "ab", {}},
        {"YWJj", "abc", {}},
        {"aGVsbG8gd29ybGQ=", "hello world", {}},
        {"+/+/", "\xFB\xFF\xBF", {}},
        // A bad symbol in a whole group of four, and one in the last, shorter group.
        {"YWJjYW-j", {}, Fault{Kind::Symbol, 6}},
        {"YWJjY\x80==", {}, Fault{Kind::Symbol, 5}},
        {"-_-_", {}, Fault{Kind::Symbol, 0}},
        {"YWJj\n", {}, Fault{Kind::Symbol, 4}},
        // A bad symbol comes before a bad length.
        {"Y W", {}, Fault{Kind::Symbol, 1}},
        // Padding inside: reported at the first "=".
        {"YQ==YWJj", {}, Fault{Kind::Symbol, 2}},
        {"YW=j", {}, Fault{Kind::Symbol, 2}},
        {"Y===", {}, Fault{Kind::Length, 1}},
        {"YWJjY", {}, Fault{Kind::Length, 5}},
        {"YQ", {}, Fault{Kind::Padding, 0}},
        {"YQ=", {}, Fault{Kind::Padding, 0}},
        {"YWI==", {}, Fault{Kind::Padding, 0}},
        {"====", {}, Fault{Kind::Padding, 0}},
    };
    for (const auto& c : cases) {
        for (const auto tail : {base64::Tail::Canonical, base64::Tail::AnyBits}) {
            const auto r = base64::decode(c.in, tail);
            ASSERT_EQ(r.has_value(), c.bytes.has_value()) << c.in;
            if (r) {
                EXPECT_EQ(text_of(*r), *c.bytes) << c.in;
                continue;
            }
            EXPECT_EQ(r.error().kind, c.fault->kind) << c.in;
            EXPECT_EQ(r.error().offset, c.fault->offset) << c.in;
        }
    }
}

TEST(Base64Decode, SpareBitsOfTheLastSymbolOnlyCountWhenCanonical) {
    struct Case {
        const char* in;
        const char* bytes;
        std::size_t last;
    } cases[] = {
        {"YR==", "a", 1},   // four spare bits
        {"YWJ=", "ab", 2},  // two spare bits
    };
    for (const auto& c : cases) {
        const auto strict = base64::decode(c.in, base64::Tail::Canonical);
        ASSERT_FALSE(strict) << c.in;
        EXPECT_EQ(strict.error().kind, Kind::LastSymbol) << c.in;
        EXPECT_EQ(strict.error().offset, c.last) << c.in;
        EXPECT_EQ(strict.error().byte, static_cast<unsigned char>(c.in[c.last])) << c.in;
        const auto lenient = base64::decode(c.in, base64::Tail::AnyBits);
        ASSERT_TRUE(lenient) << c.in;
        EXPECT_EQ(text_of(*lenient), c.bytes) << c.in;
    }
}

}  // namespace
