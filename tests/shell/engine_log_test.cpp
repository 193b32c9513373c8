#include "engine_log.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

/// UTF-8 of one code point.
std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

const std::vector<char32_t> white_space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                           0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                           0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Near neighbours that look like spaces but are not White_Space.
const std::vector<char32_t> not_white_space = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x7F,   0x84,   0x86,
                                               0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027, 0x202A,
                                               0x2060, 0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x1F600};

TEST(EngineLogWhiteSpace, MatchesTheWhiteSpacePropertyExactly) {
    for (char32_t c : white_space) EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    for (char32_t c : not_white_space)
        EXPECT_FALSE(text::is_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
    int count = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) count += text::is_white_space(c);
    EXPECT_EQ(count, static_cast<int>(white_space.size()));
}

TEST(EngineLogRedact, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"no secrets here", "no secrets here"},
        {"token=abc&window=settings", "token=[REDACTED]&window=settings"},
        {"http://127.0.0.1:8765/?token=abc&x=1 ready", "http://127.0.0.1:8765/?token=[REDACTED]&x=1 ready"},
        {"ends with token=", "ends with token=[REDACTED]"},
        {"token=a token=b", "token=[REDACTED] token=[REDACTED]"},
        {"mytoken=abc", "mytoken=[REDACTED]"},
        {"token=token=abc def", "token=[REDACTED] def"},
        {"token==x", "token=[REDACTED]"},
        {"TOKEN=abc", "TOKEN=[REDACTED]"},
        {"token =abc", "token =abc"},
        {"token=\"abc\"", "token=[REDACTED]\"abc\""},
        {"token=a#b", "token=[REDACTED]#b"},
        {"token=a'b", "token=[REDACTED]'b"},
        {"token=a;b", "token=[REDACTED];b"},
        {"token=a<b", "token=[REDACTED]<b"},
        {"token=a>b", "token=[REDACTED]>b"},
        {"token=&token=x", "token=[REDACTED]&token=[REDACTED]"},
        {"token=abc\r\n", "token=[REDACTED]\r\n"},
        {"token=a/b?c=d,e", "token=[REDACTED]"},
        // U+FFFD from a lossy decode is part of the value.
        {"token=a\xEF\xBF\xBD"
         "b c",
         "token=[REDACTED] c"},
        // Ill-formed bytes never end a value, not even a cut-off U+2000.
        {"token=a\xE2\x80 b", "token=[REDACTED] b"},
        {"token=a\xC0\xA0"
         "b",
         "token=[REDACTED]"},
        {"token=a\xFF", "token=[REDACTED]"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(engine_log::redact(in), want) << in;
}

// Secrets in the other shapes an engine (or an error text) may print them in.
TEST(EngineLogRedact, OtherShapesOfTokensAndBearers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"TOKEN=abc def", "TOKEN=[REDACTED] def"},
        {"Token=abc&x=1", "Token=[REDACTED]&x=1"},
        {R"({"token":"abc","x":1})", R"({"token":"[REDACTED]","x":1})"},
        {R"({"Token" : "a\"b\\c", "x":1})", R"({"Token" : "[REDACTED]", "x":1})"},
        {R"({"bearer":"abc"})", R"({"bearer":"[REDACTED]"})"},
        {R"({"token":"abc)", R"({"token":"[REDACTED])"},
        {R"({"token":42})", R"({"token":42})"},
        {"url=http%3A%2F%2F127.0.0.1%3A1%2F%3Ftoken%3Dabc%26x%3D1 y",
         "url=http%3A%2F%2F127.0.0.1%3A1%2F%3Ftoken%3D[REDACTED]%26x%3D1 y"},
        {"token%3dabc def", "token%3d[REDACTED] def"},
        {"Authorization: Bearer abc def", "Authorization: Bearer [REDACTED]"},
        {"authorization:bearer\tabc", "authorization:bearer\t[REDACTED]"},
        {"AUTHORIZATION: abc", "AUTHORIZATION: [REDACTED]"},
        {"bearer=abc&x", "bearer=[REDACTED]&x"},
        {"BEARER=abc", "BEARER=[REDACTED]"},
        {"Bearer abc", "Bearer [REDACTED]"},
        {"no bearer here", "no bearer [REDACTED]"},
        {"the bearer", "the bearer"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(engine_log::redact(in), want) << in;
}

// An Authorization header's value is hidden to the end of its line, whatever
// its scheme and whatever characters it holds; only the scheme word stays.
TEST(EngineLogRedact, AuthorizationValuesOfAnySchemeToTheEndOfTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: Basic [REDACTED]"},
        {"authorization: basic dXNlcjpwYXNzd29yZA== (retry 2)", "authorization: basic [REDACTED]"},
        {"Authorization: Bearer ab\"c#d&e'f;g<h>i j", "Authorization: Bearer [REDACTED]"},
        {R"(Authorization: Digest username="u", response="6629fae4")", "Authorization: Digest [REDACTED]"},
        {"Proxy-Authorization: Negotiate YIIGhgYJKoZI", "Proxy-Authorization: Negotiate [REDACTED]"},
        {"Authorization: dXNlcjpwYXNzd29yZA==", "Authorization: [REDACTED]"},
        {"Authorization: \"quoted secret\"", "Authorization: [REDACTED]"},
        {"Authorization:Basic  abc", "Authorization:Basic  [REDACTED]"},
        {"sent Authorization: Basic abc\nnext token=x", "sent Authorization: Basic [REDACTED]\nnext token=[REDACTED]"},
        {"Authorization: Basic abc\r\n", "Authorization: Basic [REDACTED]\r\n"},
        {"Authorization:", "Authorization:"},
        {"Authorization:  \n", "Authorization:  \n"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(engine_log::redact(in), want) << in;
}

// Keys are looked for in blocks of a line: every shape is found at every
// place (the very end included) behind any text, and bytes that only look
// like a key's first letter to a coarse check change nothing.
TEST(EngineLogRedact, KeysAtEveryPlaceInALine) {
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"ToKeN=abc def", "ToKeN=[REDACTED] def"},
        {"tOkEn=", "tOkEn=[REDACTED]"},
        {"TOKEN%3Dabc%26x", "TOKEN%3D[REDACTED]%26x"},
        {"bEaReR abc", "bEaReR [REDACTED]"},
        {"{\"TOKEN\":\"v w\"}", "{\"TOKEN\":\"[REDACTED]\"}"},
        {"AUTHORIZATION: v w", "AUTHORIZATION: v [REDACTED]"},
        // Invalid UTF-8 right before or after a key.
        {"\xFFtoken=a\xE2\x80 b", "\xFFtoken=[REDACTED] b"},
        {"\xE2\x80"
         "Bearer x",
         "\xE2\x80"
         "Bearer [REDACTED]"},
        // Cut-off keys and look-alikes stay as they are.
        {"token", "token"},
        {"toke=", "toke="},
        {"authorization", "authorization"},
        {"\x02token\":\"v\"", "\x02token\":\"v\""},
        {"\xD4\xCF\xCB\xC5N=v", "\xD4\xCF\xCB\xC5N=v"},
    };
    // Plain text, and text full of near misses ahead of the key, some cut in
    // the middle of a UTF-8 sequence.
    for (const std::string unit : {"x", "tok", "bea\"", "aut\xC3\xA9"}) {
        for (std::size_t length = 0; length < 40; ++length) {
            std::string before;
            while (before.size() < length) before += unit;
            before.resize(length);
            for (const auto& [in, want] : shapes)
                ASSERT_EQ(engine_log::redact(before + in), before + want) << before + in;
        }
    }
}

TEST(EngineLogRedact, EveryWhiteSpaceCodePointEndsAValue) {
    for (char32_t c : white_space) {
        const std::string in = "token=ab" + utf8(c) + "cd";
        EXPECT_EQ(engine_log::redact(in), "token=[REDACTED]" + utf8(c) + "cd")
            << std::hex << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : not_white_space) {
        const std::string in = "token=ab" + utf8(c) + "cd";
        EXPECT_EQ(engine_log::redact(in), "token=[REDACTED]") << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(EngineLogFindLink, Table) {
    const std::string link = "http://127.0.0.1:8765/?token=abc";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {"murk ready", std::nullopt},
        {"Open " + link + "\n", link},
        {link, link},
        {link + "&x=1 and more", link + "&x=1"},
        // Only white space ends a link; quotes and angle brackets stay in it.
        {"\"" + link + "\"", link + "\""},
        {"<" + link + ">;", link + ">;"},
        {"http://127.0.0.1:8765/?a=1 only", std::nullopt},
        // The first link decides, even when a later one has a token.
        {"http://127.0.0.1:1/?a=1 " + link, std::nullopt},
        {link + " http://127.0.0.1:2/?token=zzz", link},
        {"http://localhost:8765/?token=abc", std::nullopt},
        {"https://127.0.0.1:8765/?token=abc", std::nullopt},
        {"http://127.0.0.1:8765/?mytoken=abc", "http://127.0.0.1:8765/?mytoken=abc"},
        {"http://127.0.0.1:8765/a\xEF\xBF\xBD?token=x y", "http://127.0.0.1:8765/a\xEF\xBF\xBD?token=x"},
        {"xhttp://127.0.0.1:9/?token=t", "http://127.0.0.1:9/?token=t"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(engine_log::find_link(in), want) << in;
}

TEST(EngineLogFindLink, EveryWhiteSpaceCodePointEndsALink) {
    const std::string link = "http://127.0.0.1:8765/?token=abc";
    for (char32_t c : white_space)
        EXPECT_EQ(engine_log::find_link(link + utf8(c) + "tail"), link) << std::hex << static_cast<std::uint32_t>(c);
    // A white-space character before "token=" cuts it off the link.
    EXPECT_EQ(engine_log::find_link("http://127.0.0.1:8765/\xE3\x80\x80?token=abc"), std::nullopt);
    for (char32_t c : not_white_space) {
        const std::string in = link + utf8(c) + "tail";
        EXPECT_EQ(engine_log::find_link(in), in) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(EngineLogTrim, RemovesUnicodeWhiteSpaceOnly) {
    const std::string text =
        " \t\xE3\x80\x80"
        "clipvane:choose-video\xC2\xA0\r\n";
    EXPECT_EQ(text::trim(text), "clipvane:choose-video");
    EXPECT_EQ(text::trim_end(text),
              " \t\xE3\x80\x80"
              "clipvane:choose-video");
    EXPECT_EQ(text::trim(" \n "), "");
    EXPECT_EQ(text::trim("a\xE2\x80\x8B"), "a\xE2\x80\x8B");  // zero-width space stays
    // A broken sequence whose last byte looks like the end of U+00A0 stays.
    EXPECT_EQ(text::trim_end("a\xE2\xA0"), "a\xE2\xA0");
    // Plain white space after a broken sequence goes; the broken bytes stay.
    EXPECT_EQ(text::trim_end("a\xE2 \t\r\n"), "a\xE2");
    EXPECT_EQ(text::trim_end("\xC2\xA0 \n"), "");
}

TEST(EngineLogUtf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\xE2\x9C", fffd},  // cut-off sequence: one replacement
        {"\xE2\x9C"
         "a",
         fffd + "a"},
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x98", fffd},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(text::to_utf8_lossy(in), want) << in;
        EXPECT_EQ(text::is_utf8(in), in == want) << in;
    }
    // The ASCII fast path must still see a bad byte after a long clean run.
    EXPECT_FALSE(text::is_utf8(std::string(1000, 'a') + "\x80" + std::string(7, 'b')));
    EXPECT_TRUE(text::is_utf8(std::string(1001, 'a')));
    // ASCII is skipped a block at a time: a sequence, whole or broken, is
    // judged at every place of a text, the very end included.
    for (std::size_t length = 0; length < 80; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            std::string text(length, 'a');
            ASSERT_TRUE(text::is_utf8(text.substr(0, at) + "\xE2\x9C\x93" + text.substr(at))) << length << " " << at;
            ASSERT_FALSE(text::is_utf8(text.substr(0, at) + "\xE2\x9C" + text.substr(at) + "b")) << length << " " << at;
            ASSERT_FALSE(text::is_utf8(text.substr(0, at) + "\xFF" + text.substr(at))) << length << " " << at;
        }
    }
}

}  // namespace

#include "diag.hpp"

namespace {

// Secrets the shell handled never reach a line it writes, in whatever case
// or encoding they come back.
TEST(DiagSecrets, KnownSecretsAreHiddenInEveryLine) {
    std::string seen;
    diag::set_sink([&](std::string_view t) { seen.append(t); });
    diag::add_secret("Sk3-Bearer/+\"x\\y");
    diag::add_secret("tok-9f8e7d6c5b");
    diag::add_secret("short");  // too short to be told from ordinary words: not kept
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[engine] got Sk3-Bearer/+\"x\\y!\n", "[engine] got [REDACTED]!\n"},
        {"[engine] SK3-BEARER/+\"X\\Y\n", "[engine] [REDACTED]\n"},
        {"[engine] Sk3-Bearer%2F%2B%22x%5Cy\n", "[engine] [REDACTED]\n"},
        {"[engine] sk3-bearer%2f%2b%22x%5cy\n", "[engine] [REDACTED]\n"},
        {"[engine] {\"b\":\"Sk3-Bearer/+\\\"x\\\\y\"}\n", "[engine] {\"b\":\"[REDACTED]\"}\n"},
        {"[engine] {\"b\":\"Sk3-Bearer\\/+\\\"x\\\\y\"}\n", "[engine] {\"b\":\"[REDACTED]\"}\n"},
        {"[shell] /api/auth/window: bad tok-9f8e7d6c5b and tok-9f8e7d6c5b\n",
         "[shell] /api/auth/window: bad [REDACTED] and [REDACTED]\n"},
        {"[engine] tok-9f8e7d6c5\n", "[engine] tok-9f8e7d6c5\n"},
        {"[engine] a short word\n", "[engine] a short word\n"},
    };
    for (const auto& [in, want] : cases) {
        seen.clear();
        diag::write(in);
        EXPECT_EQ(seen, want) << in;
    }
    diag::set_sink(nullptr);
}

// An engine that has the shell mint hundreds of window links never pushes
// the start-up token or the bearer out of the list.
TEST(DiagSecrets, TheStartupTokenAndTheBearerOutlastManyWindowTokens) {
    std::string seen;
    diag::set_sink([&](std::string_view t) { seen.append(t); });
    const std::string start = "Zq7dK2vX9pLm4NwR8tYb3HcJ6sFg1AeU", bearer = "bearer-5f0c9e2a7d314b6f8e1a2c3d4e5f6a7b";
    diag::add_secret(start);
    diag::add_secret(bearer);
    std::vector<std::string> secrets = {start, bearer};
    for (int i = 0; i < 300; ++i) {
        secrets.push_back("win-" + std::to_string(100000 + i) + "-Qm8vT3xK7pN2rW9yB4cD");
        diag::add_window_secret(secrets.back());
    }
    for (const auto& secret : secrets) {
        seen.clear();
        diag::write("[engine] x " + secret + " y\n");
        EXPECT_EQ(seen, "[engine] x [REDACTED] y\n") << secret;
        EXPECT_EQ(engine_log::redact("x " + secret + " y"), "x [REDACTED] y") << secret;
    }
    diag::set_sink(nullptr);
}

// Window tokens past the bound on their memory: the oldest go first, the
// secrets kept for good stay, and so does the newest window token however
// large.
TEST(DiagSecrets, WindowTokensBeyondTheirBoundGoOldestFirst) {
    std::string seen;
    diag::set_sink([&](std::string_view t) { seen.append(t); });
    auto hidden = [&](const std::string& secret) {
        seen.clear();
        diag::write("x " + secret + " y\n");
        return seen == "x [REDACTED] y\n";
    };
    const std::string start = "start-token-0123", bearer = "the-bearer-4567";
    auto window = [](int i) { return "w" + std::to_string(1000 + i) + std::string(1019, 'k'); };  // 1 KiB
    diag::add_window_secret(window(0));
    diag::add_secret(start);
    diag::add_window_secret(bearer);
    diag::add_secret(bearer);  // once a window token, now held for good
    const int fit = static_cast<int>(diag::window_secret_bytes / 1024);
    for (int i = 1; i < fit + 4; ++i) diag::add_window_secret(window(i));
    EXPECT_TRUE(hidden(start));
    EXPECT_TRUE(hidden(bearer));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(hidden(window(i))) << i;
    for (int i = 4; i < fit + 4; ++i) EXPECT_TRUE(hidden(window(i))) << i;
    const std::string huge(2 * diag::window_secret_bytes, 'h');
    diag::add_window_secret(huge);
    EXPECT_TRUE(hidden(huge));
    EXPECT_FALSE(hidden(window(fit + 3)));
    EXPECT_TRUE(hidden(start));
    EXPECT_TRUE(hidden(bearer));
    diag::set_sink(nullptr);
}

// Known secrets are hidden before any key's value is measured: a secret
// holding a character that ends a value, or running into or over a key, is
// hidden whole; secrets that overlap are hidden as one.
TEST(EngineLogRedact, KnownSecretsAreHiddenBeforeAnyKeyIsJudged) {
    diag::add_secret("ab;cdefgh");
    diag::add_secret(";secretXYZ");
    diag::add_secret("mytoken=abcdef1");
    diag::add_secret("ken=qrstuvwx");
    diag::add_secret("AAAAsecretONE");
    diag::add_secret("secretONEtail-2");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"token=ab;cdefgh&x=1", "token=[REDACTED]&x=1"},
        {"Bearer ab;cdefgh tail", "Bearer [REDACTED] tail"},
        {"Authorization: Basic ab;cdefgh", "Authorization: Basic [REDACTED]"},
        {R"({"token":"AB;CDEFGH","x":1})", R"({"token":"[REDACTED]","x":1})"},
        {"token=abc;secretXYZ tail", "token=[REDACTED] tail"},
        {"token=abc; ;secretXYZ", "token=[REDACTED]; [REDACTED]"},
        {"see mytoken=abcdef1 rest", "see [REDACTED] rest"},
        {"token=qrstuvwx y", "to[REDACTED] y"},
        {"xAAAAsecretONEtail-2y", "x[REDACTED]y"},
        {"secretONEtail-2AAAAsecretONE", "[REDACTED][REDACTED]"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(engine_log::redact(in), want) << in;
}

}  // namespace
