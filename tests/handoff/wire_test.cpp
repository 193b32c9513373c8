// Reading request objects and writing reply lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <thread>

#include "codec.hpp"
#include "temp_dir.hpp"
#include "tool.hpp"
#include "wire.hpp"

namespace handoff {
namespace {

using json = nlohmann::json;

// Two kinds of text are refused: valid JSON that is not an object ("[]", "5", "1e400"), and text
// that opens like an object but breaks JSON's grammar. "1e400x" and "1e400-1" mark the edge of the
// leniency IntegerRule relies on: a number too large for a double is let through as a member's
// value, but what follows its digits must still be JSON.
TEST(RequestObject, AcceptsOnlyOneValidObject) {
    const char* rejected[] = {
        "",
        " ",
        "[]",
        "[{\"op\":\"status\"}]",
        "\"status\"",
        "5",
        "null",
        "true",
        "{\"op\":\"status\"",
        "{\"op\":\"status\"} {}",
        "{\"op\":\"status\",}",
        "{op:\"status\"}",
        "{\"a\":1e400x}",
        "{\"a\":1e400-1}",
        "1e400",
        "{\"a\":\"\\ud800\"}",
        "{\"a\":\"tab\there\"}",
        "{\"a\":01}",
        "{\"a\":NaN}",
        "\xEF\xBF\xBD",
    };
    for (const char* text : rejected) EXPECT_FALSE(parseRequestObject(text)) << text;
    // A NUL byte is not JSON wherever it stands; the text goes on past it.
    using namespace std::string_literals;
    // The s suffix gives each std::string its full length. As plain C strings the first two would
    // end at the NUL and become valid objects, so the test would no longer cover the bytes after
    // it.
    for (const std::string& text : {"{\"op\":\"claim\",\"record\":\"p1\"}\0junk"s, "{\"op\":\"status\"}\0"s,
                                    "\0{\"op\":\"status\"}"s, "{\"op\":\"status\"\0}"s, "{\"op\":\"sta\0tus\"}"s}) {
        EXPECT_FALSE(parseRequestObject(text)) << text.size();
    }

    // White space may stand on both sides of the object. An object without members is a result
    // that holds an empty map, which differs from the empty result of a refused text.
    auto empty = parseRequestObject(" {} \r\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(RequestObject, KeepsTopLevelMembersWithTheirTypes) {
    auto r = parseRequestObject(
        R"({"op":"send","n":null,"b":false,"a":[1,{"x":2}],"o":{"op":"inner"},"t":"caf\u00e9 \/ \ud83d\ude00"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("op").text, "send");  // a nested "op" does not count
    EXPECT_EQ(r->at("n").type, RequestField::Type::Null);
    EXPECT_EQ(r->at("b").type, RequestField::Type::Boolean);
    EXPECT_EQ(r->at("a").type, RequestField::Type::Array);
    EXPECT_EQ(r->at("o").type, RequestField::Type::Object);
    EXPECT_EQ(r->at("t").text, "caf\xC3\xA9 / \xF0\x9F\x98\x80");
}

// nlohmann's parser settles equal keys the same way, which is why a text with two "doc" members
// can stand among the accepted ones in the long-text test below.
TEST(RequestObject, LaterOfEqualKeysWins) {
    auto r = parseRequestObject(R"({"op":"fetch","op":"status"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("op").text, "status");
}

// The value decides, not the spelling: "2.0" and "3e2" are integers, "2.5" is not. Beyond 64 bits
// the result is none, neither clamped nor wrapped. The limits need exact handling: as doubles,
// 9223372036854775807 and 9223372036854775808 are both 2^63, so a check made on the double alone
// could not accept the first and refuse the second.
TEST(RequestObject, IntegerRule) {
    struct Case {
        const char* number;
        std::optional<std::int64_t> integer;
    };
    const Case cases[] = {
        {"2", 2},
        {"2.0", 2},
        {"-0", 0},
        {"3e2", 300},
        {"-1", -1},
        {"2.5", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"9.3e18", std::nullopt},
        {"1e300", std::nullopt},
        {"1e400", std::nullopt},  // beyond a double: a number all the same, just not an integer
        {"-1E+400", std::nullopt},
        {"1e-400", 0},
    };
    for (const Case& c : cases) {
        auto r = parseRequestObject(std::string("{\"n\":") + c.number + "}");
        ASSERT_TRUE(r) << c.number;
        // Checked for the rows without an integer too: a number out of range stays a valid member
        // of type Number and does not make the request unreadable.
        EXPECT_EQ(r->at("n").type, RequestField::Type::Number);
        EXPECT_EQ(r->at("n").integer, c.integer) << c.number;
    }
}

// Long texts (a request's base64 document) take a faster road to the reader; what it reads must
// be what the JSON reader alone makes of the same text.
TEST(RequestObject, LongTextsReadAsTheJsonReaderReadsThem) {
    // Stepping by 7 through 16 characters visits all of them before repeating, since 7 and 16
    // share no factor, so "+" and "/" occur throughout. None of the characters needs an escape.
    // The first character is set apart so that the three texts differ from their first byte on.
    auto base64 = [](char first, std::size_t size) {
        std::string s(size, 'A');
        for (std::size_t i = 0; i < size; ++i) s[i] = "QUJDZGVmZ2hp+/09"[(i * 7 + first) % 16];
        s[0] = first;
        return s;
    };
    const std::string l1 = base64('a', 2000), l2 = base64('b', 1024), l3 = base64('c', 5000);
    // Long texts stand as value, as key and inside nested values. In the three cases with
    // backslashes, the length of the run before a quote decides whether the quote ends the text:
    // after one it belongs to the text, after two it closes it, and after three it belongs again,
    // with the next quote closing.
    const std::string accepted[] = {
        R"({"op":"send","record":"r","doc":")" + l1 + R"("})",
        R"({")" + l1 + R"(":"x","op":"status"})",
        R"({"a":[")" + l1 + R"(",{")" + l2 + R"(":")" + l3 + R"("}],"doc":")" + l2 + R"("})",
        R"({"doc":")" + l1 + R"(\")" + l2 + R"("})",
        R"({"doc":")" + l1 + R"(\\","x":")" + l2 + R"("})",
        R"({"doc":")" + l1 + R"(\\\"","x":")" + l2 + R"("})",
        R"({"doc":")" + l1 + "\xC3\xA9" + R"("})",
        R"({"a":"s","b":")" + l1 + R"(","c":"t","d":")" + l2 + R"("})",
        R"({"doc":")" + l1 + R"(","doc":")" + l2 + R"("})",
        " {\r\n\"doc\" : \"" + l3 + "\" }\r\n",
    };
    for (const std::string& text : accepted) {
        const auto r = parseRequestObject(text);
        ASSERT_TRUE(r) << text.substr(0, 40);
        const json reference = json::parse(text);
        // Equal sizes rule out extra members, such as a nested key taken for a top-level one; the
        // loop below then finds each expected key.
        EXPECT_EQ(r->size(), reference.size());
        for (const auto& [key, value] : reference.items()) {
            ASSERT_TRUE(r->contains(key));
            // A nested value has no text to compare, so it is enough that it is not reported as
            // Text.
            if (value.is_string()) EXPECT_EQ(r->at(key).text, value.get<std::string>()) << key.substr(0, 20);
            else EXPECT_NE(r->at(key).type, RequestField::Type::Text);
        }
    }

    // Each text goes wrong only around or after a long run of plain characters: a raw control
    // byte, a byte that is not UTF-8, a missing end, an escaped quote that leaves the text open, a
    // trailing comma, two texts without a comma between them, and a text with no object round it.
    const std::string rejected[] = {
        R"({"doc":")" + l1 + "\x01" + R"("})",
        R"({"doc":")" + l1 + "\x7F\xFF" + R"("})",
        R"({"doc":")" + l1,
        R"({"doc":")" + l1 + R"(\"})",
        R"({"doc":")" + l1 + '"',
        R"({"doc":")" + l1 + R"(",})",
        R"({"doc":")" + l1 + R"(" ")" + l2 + R"("})",
        R"(")" + l1 + R"(")",
    };
    for (const std::string& text : rejected) EXPECT_FALSE(parseRequestObject(text)) << text.substr(text.size() - 8);

    // Beside a number beyond a double, which the JSON reader alone stops at.
    const auto r = parseRequestObject(R"({"n":1e400,"doc":")" + l1 + R"(","m":-1E+400,"t":")" + l2 + R"("})");
    // These members are checked by hand because json::parse throws on 1e400 and cannot supply the
    // reference used above.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("n").type, RequestField::Type::Number);
    EXPECT_EQ(r->at("m").integer, std::nullopt);
    EXPECT_EQ(r->at("doc").text, l1);
    EXPECT_EQ(r->at("t").text, l2);
}

// A reader that recursed or built a value per level could run out of stack or memory on two
// million arrays; here only the outermost type is asked for. The second text has the same depth
// but never closes its brackets, so the levels must be counted and not just skipped.
TEST(RequestObject, DeepNestingIsCountedNotBuilt) {
    const std::size_t depth = 2'000'000;
    std::string text = "{\"op\":\"status\",\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto r = parseRequestObject(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("deep").type, RequestField::Type::Array);
    EXPECT_FALSE(parseRequestObject("{\"deep\":" + std::string(depth, '[') + "}"));
}

TEST(ReplyText, CompactSortedEscapedAsTheProtocolSays) {
    json reply = {{"ok", true},
                  {"projects", json::array({json{{"record", "p/1"}, {"doc", "ab/+="}, {"minReader", -3}}})},
                  {"b", json{{"z", 1}, {"a", json{{"y", 2}, {"x", nullptr}}}}},
                  {"text", "caf\xC3\xA9 \"q\" \\ \n\t\x01\x7F"},
                  {"bad", "a\xFF"}};
    EXPECT_EQ(serializeReply(reply),
              R"({"b":{"a":{"x":null,"y":2},"z":1},"bad":"a)"
              "\xEF\xBF\xBD"
              R"(","ok":true,"projects":[{"doc":"ab\/+=","minReader":-3,"record":"p\/1"}],"text":"caf)"
              "\xC3\xA9"
              R"( \"q\" \\ \n\t\u0001)"
              "\x7F"
              R"("})");
}

// JSON has no form for NaN, infinity or binary data. nlohmann's own dump would write null for the
// first two; here the whole reply fails, at the top level and inside an array alike.
TEST(ReplyText, UnwritableValuesFail) {
    EXPECT_FALSE(serializeReply(json{{"ok", true}, {"x", std::nan("")}}));
    EXPECT_FALSE(serializeReply(json{{"ok", true}, {"x", json::array({INFINITY})}}));
    EXPECT_FALSE(serializeReply(json{{"ok", true}, {"x", json::binary({1, 2})}}));
}

// The projects of a fetch, as written straight from the store's records, against the same reply
// built as one JSON object per project and written the general way.
TEST(ReplyText, ListedProjectsReadExactlyAsTheirJsonObjects) {
    // Every seventh byte is 0xFF, starting with the first. With n = 3 and seed 3 the bytes are FF
    // 22 41, in base64 "/yJB", whose slash must then appear escaped in the reply.
    const auto bytes = [](std::size_t n, int seed) {
        cloud::Bytes b(n);
        // 0xFF... makes "/" and "+" in base64; the seed moves them about.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0xFF : i * 31 + seed);
        return b;
    };
    // Across the encoder's blocks and the writer's chunks at the end.
    const std::vector<cloud::Bytes> docs = {
        bytes(0, 0), bytes(1, 1), bytes(2, 2), bytes(3, 3), bytes(3 * 1024 + 1, 4), bytes(70000, 5)};
    // Together the documents end in each base64 form: lengths 0 and 3 need no padding, 1 needs two
    // "=", 2 needs one, and 3073 and 70000 both leave one byte over. The other fields cover
    // present and absent options, names that need escaping or repair, and both ends of the 64-bit
    // range.
    std::vector<Project> projects = {
        {"p/1", docs[0], "2026-03-01T09:30:00Z", 4},
        {"one byte", docs[1], std::nullopt, std::nullopt},
        {"two \"bytes\"", docs[2], std::nullopt, -7},
        {"bad\xFF name \n", docs[3], "\x01", std::nullopt},
        {"long", docs[4], "t", INT64_MIN},
        {"longer", docs[5], std::nullopt, INT64_MAX},
    };
    json listed = json::array();
    for (const Project& p : projects) {
        json item = {{"record", p.record}, {"doc", encodeBase64(cloud::Bytes(p.doc.begin(), p.doc.end()))}};
        // An absent option leaves its key out altogether; it is not written as null.
        if (p.sentAt) item["sentAt"] = *p.sentAt;
        if (p.minReader) item["minReader"] = *p.minReader;
        listed.push_back(std::move(item));
    }
    // Since keys are sorted, these put "projects" in the middle, at the end, and alone in the
    // object. The third already has a "projects" member, which the list must replace and not
    // repeat.
    const json others[] = {
        {{"ok", true}, {"receiptsCleared", 2}},
        {{"ok", true}},
        {{"a", 1}, {"projects", "replaced"}, {"z", json::array({"/"})}},
        json::object(),
    };
    // Kept in memory, in the file, and in both.
    const cv_testing::TempDir folder;
    const std::size_t memoryBytes[] = {Spool::kMemoryBytes, 0, 3000};
    for (const json& object : others) {
        for (const std::size_t count : {std::size_t{0}, std::size_t{1}, projects.size()}) {
            for (const std::size_t memory : memoryBytes) {
                json expected = object;
                // With a count of 0 this is still an array, so a reply without projects must carry
                // "projects":[].
                expected["projects"] = json(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(count));
                ListedProjects kept(Spool(memory, folder.path().string()));
                // keep stores a project and returns its entry; the entries in order give the
                // sequence in which the projects are written.
                for (std::size_t i = 0; i < count; ++i) kept.order.push_back(kept.keep(projects[i]));
                const Answer answer(object, std::move(kept));
                const auto line = serializeReply(answer);
                ASSERT_TRUE(line);
                EXPECT_EQ(*line, *serializeReply(expected)) << object << " " << count << " " << memory;
                std::string streamed;
                // The pieces joined together, with the given ending added, must equal the line
                // serializeReply builds in one go.
                EXPECT_TRUE(streamReply(
                    answer,
                    [&](std::string_view piece) {
                        streamed += piece;
                        return true;
                    },
                    "\n"));
                EXPECT_EQ(streamed, *line + "\n");
            }
        }
    }
    // Both fail as a whole: an array has no place for a "projects" member, and NaN is no more
    // writable beside a list than without one.
    EXPECT_FALSE(serializeReply(Answer(json::array(), ListedProjects())));
    EXPECT_FALSE(serializeReply(Answer(json{{"ok", true}, {"x", std::nan("")}}, ListedProjects())));
}

// Texts of many sizes, past the file's write and read chunks, one after another.
std::vector<std::string> spoolTexts() {
    std::vector<std::string> texts;
    for (const std::size_t size : {std::size_t{1}, std::size_t{700}, std::size_t{300000}, std::size_t{3}}) {
        texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
    }
    // The leading number keeps texts with the same letter apart: 0 and 26 both use "A", so without
    // it a read that returned the wrong piece could pass unnoticed.
    for (int i = 0; i < 600; ++i)
        texts.push_back(std::to_string(i) + std::string(997, static_cast<char>('A' + i % 26)));
    texts.push_back(std::string(600000, 'z'));
    texts.push_back("last");
    return texts;
}

// Every kept text reads back as it was, read in the order kept and then backwards (each read
// outside the window the one before it left).
void expectReadBack(const Spool& spool, const std::vector<std::string>& texts,
                    const std::vector<Spool::Piece>& pieces) {
    // One window serves all the reads, so whatever an earlier read left in it must not show in a
    // later one.
    Spool::Window window;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // ASSERT_TRUE leaves this helper, not the test that called it; the test goes on with its
        // next statement.
        const auto text = spool.read(pieces[i], window);
        ASSERT_TRUE(text) << i;
        EXPECT_EQ(*text, texts[i]) << i;
    }
    for (std::size_t i = texts.size(); i-- > 0;) {
        const auto text = spool.read(pieces[i], window);
        ASSERT_TRUE(text) << i;
        EXPECT_EQ(*text, texts[i]) << i;
    }
}

TEST(Spool, TextsReadBackAsKeptWhereverTheyWent) {
    const cv_testing::TempDir folder;
    const std::string here = folder.path().string();
    const struct Case {
        const char* what;
        std::size_t memoryBytes;
        std::string folder;
        bool usesFile;
    } cases[] = {
        {"all in memory", std::size_t{1} << 30, here, false},
        {"all in the file", 0, here, true},
        {"the first ones in memory", 5000, here, true},
        {"no folder for the file: memory", 0, here + "/missing", false},
        {"a file for a folder: memory", 0, "/dev/null", false},
        {"a FIFO for a folder: memory, at once", 0, here + "/fifo", false},
    };
    // Opening a FIFO for writing normally waits until somebody reads it, so a spool that simply
    // opened this path could hang here.
    ASSERT_EQ(::mkfifo((here + "/fifo").c_str(), 0600), 0);
    const std::vector<std::string> texts = spoolTexts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Spool spool(c.memoryBytes, c.folder);
        std::vector<Spool::Piece> pieces;
        for (const std::string& t : texts) pieces.push_back(spool.keep(t));
        EXPECT_EQ(spool.usesFile(), c.usesFile);
        expectReadBack(spool, texts, pieces);
        // Moved, it still reads its texts.
        Spool moved = std::move(spool);
        // The pieces were handed out by the spool before the move, so a move must take along both
        // the texts in memory and the file, with the pieces still valid.
        expectReadBack(moved, texts, pieces);
    }
}

TEST(Spool, AFileThatStopsTakingTextsLeavesTheRestInMemory) {
    // Writes past 600 KB fail as on a full disk (with EFBIG instead of ENOSPC, and no signal): the
    // first texts are in the file, the ones of the failed write wait in memory, and so do the rest.
    const cv_testing::TempDir folder;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the
    // spool can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit is lowered, so the old value can be set again without privileges. Laid
    // end to end, the first four texts take 300,704 bytes and the numbered ones through 298 bring
    // that to 599,594, so the limit falls well inside the list.
    small.rlim_cur = 600000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::vector<std::string> texts = spoolTexts();
    Spool spool(0, folder.path().string());
    std::vector<Spool::Piece> pieces;
    for (const std::string& t : texts) pieces.push_back(spool.keep(t));
    // The limit holds for the whole process, so it is lifted before the checks and before other
    // tests write files.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(spool.usesFile());
    // Together with usesFile this shows that the limit was met midway: the file was in use, and
    // yet some pieces are in memory.
    EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(), [](const Spool::Piece& p) { return p.memory; }));
    expectReadBack(spool, texts, pieces);
}

// Write and read happen one after the other in one thread, so this suits short replies only: a
// line larger than the pipe's buffer would wait for a reader that starts after writeReply returns.
// The write end must be closed before the loop, or read would never report the end.
std::string writtenLine(const json& reply) {
    int fds[2];
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
    // in a function that returns a string.
    EXPECT_EQ(::pipe(fds), 0);
    writeReply(reply, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return out;
}

// A reply that cannot be serialised still gives the caller one complete line to read,
// {"ok":false}.
TEST(ReplyText, WriterEndsTheLineAndFallsBackWhenSerialisationFails) {
    EXPECT_EQ(writtenLine(json{{"ok", true}}), "{\"ok\":true}\n");
    EXPECT_EQ(writtenLine(json{{"ok", true}, {"x", std::nan("")}}), "{\"ok\":false}\n");
}

// A reply of `n` documents of `size` bytes; `odd` puts an ill-formed byte into the last one.
json manyDocuments(int n, std::size_t size, bool odd) {
    json projects = json::array();
    for (int i = 0; i < n; ++i) {
        std::string doc(size, static_cast<char>('a' + i % 26));
        // The slash moves one place per document, and each grows to two bytes when escaped, so the
        // escapes fall at shifting positions in the line. size must not be 0.
        doc[i % size] = '/';
        // The ill-formed byte sits in the middle of the last document, after all the others have
        // been passed.
        if (odd && i == n - 1) doc[size / 2] = '\xFF';
        projects.push_back(json{{"record", "p" + std::to_string(i)}, {"doc", std::move(doc)}});
    }
    return json{{"ok", true}, {"projects", std::move(projects)}};
}

TEST(ReplyText, LongRepliesAreWrittenWholeWhileTheCallerReads) {
    // Far beyond a pipe's buffer: the writer must hand the line on in pieces as the reader takes it.
    for (const bool odd : {false, true}) {
        const json reply = manyDocuments(300, 4000, odd);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The writer needs its own thread: 300 documents of 4000 bytes make about 1.2 MB, so
        // writeReply blocks until the loop below drains the pipe. The thread also closes the write
        // end, which is what ends that loop.
        std::thread writer([&] {
            writeReply(reply, fds[1]);
            ::close(fds[1]);
        });
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        writer.join();
        EXPECT_EQ(out, *serializeReply(reply) + "\n") << "ill-formed text: " << odd;
        // 0xFF occurs nowhere in valid UTF-8, so finding it would mean the byte got through
        // unreplaced.
        EXPECT_EQ(out.find("\xFF"), std::string::npos);
    }
}

TEST(ReplyText, ACallerThatLeavesMidReplyDoesNotHoldTheWriter) {
    const json reply = manyDocuments(300, 4000, false);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Without this, writing to a pipe with no reader would end the whole test process through
    // SIGPIPE; ignored, the write fails with EPIPE.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    char buf[1000];
    std::thread writer([&] { writeReply(reply, fds[1]); });
    // Having received some bytes proves that the reply has begun, and up to 1000 of about 1.2 MB
    // leaves the writer far from done when the read end closes.
    ASSERT_GT(::read(fds[0], buf, sizeof buf), 0);
    ::close(fds[0]);
    writer.join();  // returns: the write fails with the reader gone
    ::close(fds[1]);
    std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace handoff
