// The one base64 decoder: the first fault it reports, and the spare bits of the last symbol, which
// the signature files must leave zero and the handoff documents may not. The encoder, against a
// plain one symbol at a time, with and without its slashes escaped.
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// One symbol at a time, straight from the definition.
std::string reference_encoding(const std::vector<std::uint8_t>& bytes, base64::Slash slash) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? bytes[i + k] : 0);
        for (std::size_t k = 0; k < 4; ++k) {
            if (k > n) {
                out += '=';
                continue;
            }
            const char c = alphabet[(v >> (18 - 6 * k)) & 63];
            if (c == '/' && slash == base64::Slash::Escaped) out += '\\';
            out += c;
        }
    }
    return out;
}

// What encode writes, checking that it stays within the room it is promised.
std::string encoding(const std::vector<std::uint8_t>& bytes, base64::Slash slash) {
    const std::size_t room = base64::encoded_size(bytes.size()) * (slash == base64::Slash::Escaped ? 2 : 1);
    constexpr std::size_t guard = 32;
    std::string buffer(room + guard, '#');
    const char* end = base64::encode(bytes.data(), bytes.size(), buffer.data(), slash);
    EXPECT_LE(end, buffer.data() + room);
    EXPECT_EQ(buffer.substr(room), std::string(guard, '#')) << "written past its room";
    return buffer.substr(0, static_cast<std::size_t>(end - buffer.data()));
}

TEST(Base64Encode, KnownTexts) {
    struct Case {
        std::string in;
        const char* plain;
        const char* escaped;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg=="},
        {"fo", "Zm8=", "Zm8="},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/", "+\\/+\\/"},
        // Sixteen bytes and more go a block at a time: slashes in a block, and after it.
        {std::string(16, '\xFF'),
         "/////////////////////w==", "\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/w=="},
        {"abcdefghijklmnop?\xFF", "YWJjZGVmZ2hpamtsbW5vcD//", "YWJjZGVmZ2hpamtsbW5vcD\\/\\/"},
    };
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
        EXPECT_EQ(encoding(bytes, base64::Slash::Plain), c.plain) << c.plain;
        EXPECT_EQ(encoding(bytes, base64::Slash::Escaped), c.escaped) << c.plain;
        EXPECT_EQ(base64::encoded(c.in), c.plain);
    }
}

TEST(Base64Encode, AgreesWithTheDefinitionAndDecodesBack) {
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> inputs;
    const auto random_bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> b(n);
        for (auto& v : b) v = static_cast<std::uint8_t>(random());
        return b;
    };
    // Every length around the blocks and the bytes left after them; then longer texts. Random bytes,
    // and bytes that make "/" or "+" at every place.
    for (std::size_t n = 0; n <= 200; ++n) {
        inputs.push_back(random_bytes(n));
        inputs.emplace_back(n, 0xFF);
        inputs.emplace_back(n, 0xFB);
    }
    for (const std::size_t n : {std::size_t{1000}, std::size_t{3 * 1024 + 1}, std::size_t{65537}}) {
        inputs.push_back(random_bytes(n));
    }
    for (const auto& bytes : inputs) {
        for (const auto slash : {base64::Slash::Plain, base64::Slash::Escaped}) {
            EXPECT_EQ(encoding(bytes, slash), reference_encoding(bytes, slash))
                << bytes.size() << " bytes, escaped " << (slash == base64::Slash::Escaped);
        }
        const auto back = base64::decode(encoding(bytes, base64::Slash::Plain));
        ASSERT_TRUE(back) << bytes.size();
        EXPECT_EQ(*back, bytes);
    }
}

}  // namespace
