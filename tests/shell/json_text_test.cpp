// The shell's JSON text: exact bytes for escapes, key order and bytes that
// are not UTF-8.
#include <gtest/gtest.h>

#include "json_text.hpp"

using nlohmann::json;

// Each row pairs a value with the complete text expected for it. The comparison is byte for byte,
// so an added space or another key order fails the row, and its name is printed.
TEST(JsonText, WritesTheExactBytes) {
    struct Case {
        const char* name;
        json value;
        // A cut sequence gives one U+FFFD (ef bf bd) for its valid start: e2 82 before "A" becomes
        // one. Bytes that can't form a sequence are replaced singly, so ed a0 80 becomes three.
        std::string text;
    } cases[] = {
        {"keys ascending, no white space",
         json{{"errors", json::array({"a", "b"})}, {"added", 2}, {"Z", nullptr}, {"a b", true}},
         R"({"Z":null,"a b":true,"added":2,"errors":["a","b"]})"},
        {"nested objects sorted too", json{{"b", json{{"y", 1}, {"x", json::object()}}}, {"a", json::array()}},
         R"({"a":[],"b":{"x":{},"y":1}})"},
        {"two-character escapes", json("\" \\ \b \f \n \r \t"), R"("\" \\ \b \f \n \r \t")"},
        {"other controls in lower-case hex", json(std::string("\x00\x01\x1b\x1f", 4)), R"("\u0000\u0001\u001b\u001f")"},
        {"solidus, DEL and non-ASCII unescaped", json("/a/</script>\x7f \xc3\xbc \xe2\x80\xa8 \xf0\x9f\x8e\xac"),
         "\"/a/</script>\x7f \xc3\xbc \xe2\x80\xa8 \xf0\x9f\x8e\xac\""},
        {"escapes in keys", json{{"k\"\n", "v"}}, R"({"k\"\n":"v"})"},
        {"lone bad bytes",
         json("a\xff"
              "b\x80"),
         "\"a\xef\xbf\xbd"
         "b\xef\xbf\xbd\""},
        {"cut sequence before ASCII is one replacement",
         json("\xe2\x82"
              "A"),
         "\"\xef\xbf\xbd"
         "A\""},
        {"cut sequence at the end", json("x\xf0\x9f\x8e"), "\"x\xef\xbf\xbd\""},
        {"overlong form", json("\xc0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"surrogate half", json("\xed\xa0\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"beyond U+10FFFF", json("\xf4\x90\x80\x80"), "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"bad byte then a quote stays escaped", json("\xe2\"\n"), "\"\xef\xbf\xbd\\\"\\n\""},
        {"numbers", json{{"n", -3}, {"u", 18446744073709551615u}}, R"({"n":-3,"u":18446744073709551615})"},
    };
    for (const auto& c : cases) EXPECT_EQ(main_::json_text(c.value), c.text) << c.name;
}

TEST(JsonText, LongTextsWithBadBytesEverywhereStayValidJson) {
    // The library writes through a fixed buffer; replacements and escapes
    // must come out right across its edges too.
    std::string raw, expected = "\"";
    // One round is 6 raw bytes and 13 expected ones, so the text is 39002 bytes with its quotes.
    // As 13 is prime, the edges of a buffer whose size is not a multiple of 13 fall on every
    // position within a round.
    for (int i = 0; i < 3000; ++i) {
        raw += "\xe2\x82\"\x01\xc3\xbc";
        expected += "\xef\xbf\xbd\\\"\\u0001\xc3\xbc";
    }
    expected += '"';
    auto text = main_::json_text(json(raw));
    EXPECT_EQ(text, expected);
    // With exceptions off, bad JSON comes back as a discarded value, so it fails this check
    // instead of throwing.
    EXPECT_FALSE(json::parse(text, nullptr, false).is_discarded());
}
