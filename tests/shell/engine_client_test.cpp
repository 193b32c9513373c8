/*
 * Runs the engine's HTTP client against a scripted loopback server and compares exact bytes and
 * error texts. The lower tests cover one exchange: the request text, the choice of port, the
 * connect retries, and how a raw reply becomes JSON or an error. On top of that, auth_request adds
 * a line on standard error for a failure, and mint_window accepts a link only after the origin and
 * query rules, which have tables of their own. Retry pauses run on a test clock and take no real
 * time, while read timeouts are real. Tests that check standard error redirect descriptor 2 for
 * the whole process.
 */
#include "engine_client.hpp"
#include "test_clock.hpp"

#include "support/raw_server.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace main_ {

namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

// value() throws if the text does not parse, so a mistyped address fails its test at once. The
// result owns its text, so temporaries may be passed.
urls::url url(std::string_view s) { return urls::url(urls::parse_uri(s).value()); }

/// Options whose pauses pass at once on a clock that keeps them.
struct Recorded {
    // The client waits on this clock and pauses() reads the same clock afterwards, so keep the
    // Recorded alive until the call with its options has returned.
    TestClock clock;
    EngineClientOptions options() {
        EngineClientOptions o;
        o.io_timeout = 10s;
        o.clock = clock;
        return o;
    }
    std::vector<std::chrono::milliseconds> pauses() const { return clock.waits(); }
};

// The defaults make a valid request, so tests about replies and faults need to name only what they
// vary.
EngineReply post(const RawServer& server, std::string_view body = "{}", std::optional<std::string_view> bearer = "b",
                 EngineClientOptions options = {}) {
    return engine_post(url(server.base_url()), "/api/test", bearer, body, options);
}

// No Content-Length is sent, so the body ends where the connection closes. The body is a view with
// a length, which lets it carry NUL bytes.
std::string ok_reply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

/// Everything written to file descriptor 2 while it lives.
class StderrCapture {
public:
    // Flush first: text still buffered from before would otherwise end up in the capture. The
    // descriptor is swapped rather than the stream, so output that bypasses stdio is caught as
    // well.
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so anything written after this call goes to the real
    // standard error.
    std::string text() {
        restore();
        std::string out;
        // Descriptor 2 shared its file offset with file_, which therefore stands at the end of
        // what was written. Without the rewind the loop would read nothing.
        std::rewind(file_);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    // Runs from text() and again from the destructor; the -1 left in saved_ turns the second run
    // into a no-op. The flush must come before the swap, or buffered text would miss the file.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    // The real standard error while capturing, -1 once it has been put back.
    int saved_;
};

// --- The request ------------------------------------------------------------

TEST(EnginePostRequest, ExactTextHeaderOrderAndBearerForms) {
    struct Case {
        const char* name;
        std::string path;
        // No value leaves the Authorization header out; an empty string still sends it, with
        // nothing after "Bearer ".
        std::optional<std::string> bearer;
        std::string body;
        std::string headers;  // between Host and Content-Type
    };
    const std::vector<Case> cases = {
        {"bearer", "/api/auth/window", "s3cret", "{}", "Authorization: Bearer s3cret\r\n"},
        {"no bearer", "/api/auth/bootstrap", std::nullopt, R"({"token":"abc"})", ""},
        {"empty bearer", "/api/imports", "", R"({"path":"/v.mov"})", "Authorization: Bearer \r\n"},
        {"path sent unchanged", "/api/x y?z=%41", std::nullopt, "{}", ""},
        // Content-Length counts bytes: "é" is two, "✓" three.
        {"non-ASCII body", "/api/imports", "b", "{\"path\":\"/caf\xC3\xA9 \xE2\x9C\x93.mov\"}",
         "Authorization: Bearer b\r\n"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so requests() holds just this case's request.
        RawServer server(RawServer::reply(ok_reply("{}")));
        const auto bearer = c.bearer ? std::optional<std::string_view>(*c.bearer) : std::nullopt;
        const auto reply = engine_post(url(server.base_url()), c.path, bearer, c.body);
        ASSERT_TRUE(reply) << c.name << ": " << reply.error();
        const std::string port = std::to_string(server.port());
        // The whole request is compared, so a reordered or extra header fails. In the non-ASCII
        // case the body has 22 characters but 25 bytes, as "é" adds one and "✓" two, and
        // Content-Length must say 25.
        const std::string want = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + c.headers +
                                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + c.body;
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0], want) << c.name;
    }
}

TEST(EnginePostRequest, ConnectsTo127001WhateverTheBaseHostIs) {
    RawServer server(RawServer::reply(ok_reply(R"({"ok":true})")));
    const std::string port = std::to_string(server.port());
    // Only the port of the base counts. Its host, path and query must not reach the request, and a
    // ws scheme does not change how the engine is spoken to.
    for (const std::string& base : {"http://localhost:" + port + "/x?token=t", "ws://[::1]:" + port}) {
        const auto reply = engine_post(url(base), "/api/test", std::nullopt, "{}");
        ASSERT_TRUE(reply) << base << ": " << reply.error();
        EXPECT_EQ((*reply)["ok"], true);
    }
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& r : server.requests())
        EXPECT_NE(r.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos);
}

TEST(EnginePostRequest, PortOfTheBase) {
    // An explicit port wins, even with a scheme the client does not know. A missing or empty one
    // falls back to the scheme's default, and without a default there is no port. Cut to 16 bits,
    // 65536 would become 0 and 99999 would become 34463, a port that may belong to another
    // program.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"http://127.0.0.1:8765/", 8765},
        {"http://127.0.0.1/", 80},
        {"http://127.0.0.1:/", 80},
        {"ws://127.0.0.1", 80},
        {"https://127.0.0.1", 443},
        {"wss://127.0.0.1", 443},
        {"ftp://127.0.0.1", 21},
        {"HTTP://127.0.0.1", 80},
        {"murk://127.0.0.1:9/", 9},
        {"file:///tmp/x", std::nullopt},
        {"murk://127.0.0.1/", std::nullopt},
        {"mailto:x@y", std::nullopt},
        {"http://127.0.0.1:65535", 65535},
        {"http://127.0.0.1:0008765", 8765},
        // Too large for a port: never connect to a wrapped-around number.
        {"http://127.0.0.1:65536", std::nullopt},
        {"http://127.0.0.1:99999", std::nullopt},
    };
    for (const auto& [base, want] : cases) EXPECT_EQ(engine_port(url(base)), want) << base;
}

TEST(EnginePostRequest, NoEnginePortMakesNoAttempt) {
    for (const char* base : {"file:///tmp/engine", "murk://127.0.0.1/"}) {
        Recorded rec;
        const auto reply = engine_post(url(base), "/api/test", std::nullopt, "{}", rec.options());
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), "no engine port");
        // A failed attempt is followed by a pause, so an empty list shows that the call gave up
        // before trying to connect.
        EXPECT_TRUE(rec.pauses().empty());
    }
}

// --- Connecting ---------------------------------------------------------------

TEST(EnginePostConnect, GivesUpAfterFortyAttemptsEachFollowedByAPause) {
    Recorded rec;
    // Nothing listens on this port, so each attempt is refused instead of hanging.
    const auto base = url("http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/");
    const auto reply = engine_post(base, "/api/test", std::nullopt, "{}", rec.options());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "could not connect to the engine");
    // The pause follows the last attempt too: 40 attempts give 40 pauses, not 39. That is 10 s of
    // patience, spent on the test clock only.
    EXPECT_EQ(rec.pauses(), std::vector<std::chrono::milliseconds>(40, 250ms));
}

TEST(EnginePostConnect, AnEngineThatStartsListeningLateIsReached) {
    const std::uint16_t port = unused_loopback_port();
    std::unique_ptr<RawServer> server;
    // In manual mode a pause lasts until the test advances the clock, so the test decides between
    // which attempts the server appears.
    TestClock clock(TestClock::Mode::Manual);
    EngineClientOptions options;
    options.clock = clock;
    // Starts as an error so that a client that never ran cannot pass for a success.
    EngineReply reply = std::unexpected(std::string("not run"));
    // engine_post blocks in its pauses, so it needs a thread of its own while this one moves the
    // clock.
    std::thread client([&] {
        reply = engine_post(url("http://127.0.0.1:" + std::to_string(port)), "/", std::nullopt, "{}", options);
    });
    // The engine starts listening during the third pause.
    for (std::size_t pause = 1; pause <= 3; ++pause) {
        // Make sure the client has entered this pause before the clock moves. The server must be
        // up before the third advance, as the fourth attempt follows at once and has to find it.
        ASSERT_TRUE(clock.await_waits(pause));
        if (pause == 3) server = std::make_unique<RawServer>(RawServer::reply(ok_reply("[1]")), port);
        clock.advance(engine_connect_pause);
    }
    // The client thread writes reply without a lock; it may be read only after the join.
    client.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, nlohmann::json::array({1}));
    EXPECT_EQ(clock.waits().size(), 3u);
    EXPECT_EQ(server->connections(), 1u);
}

TEST(EnginePostConnect, HttpWithoutPortTriesPort80) {
    // Port 80 is only probed, never bound; the test needs it closed.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True if some program accepts on port 80. The attempts below would then reach it and the
    // expected error would not appear.
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (open) GTEST_SKIP() << "something listens on 127.0.0.1:80";
    Recorded rec;
    // The address has no port and the scheme supplies 80. The error must be the one for a failed
    // connection, not "no engine port", which shows that a port was found.
    const auto reply = engine_post(url("http://127.0.0.1/"), "/api/test", std::nullopt, "{}", rec.options());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "could not connect to the engine");
    EXPECT_EQ(rec.pauses().size(), 40u);
}

// --- The reply ----------------------------------------------------------------

TEST(EnginePostReply, Table) {
    struct Case {
        std::string raw;
        std::expected<nlohmann::json, std::string> want;
    };
    // Wraps a text as the error side, so that a case cannot be mistaken for a JSON string with the
    // same text.
    const auto err = [](std::string s) { return std::unexpected(std::move(s)); };
    // The first CRLF CRLF parts head from body; without one the reply is malformed. " 200 " in the
    // first line means success and the body must be one JSON value. Otherwise a non-empty string
    // under "error" is reported, and failing that the first line itself, which ends at LF but not
    // at a lone CR. Bytes that are not UTF-8 fail the reply in head and body alike. Texts with a
    // NUL inside are given with their length, since a plain literal would end at the NUL: 7 + 1 +
    // 7 = 15 bytes for the two objects.
    const std::vector<Case> cases = {
        {ok_reply(R"({"bearer":"b1"})"), nlohmann::json{{"bearer", "b1"}}},
        {ok_reply(" \t\r\n{\"a\":[1,2]}\r\n "), nlohmann::json{{"a", {1, 2}}}},
        {"HTTP/1.1 200 OK\r\n\r\n\"text\"", nlohmann::json("text")},
        {"HTTP/1.0 200 Fine\r\n\r\nnull", nlohmann::json(nullptr)},
        // A later duplicate key wins.
        {ok_reply(R"({"a":1,"a":2})"), nlohmann::json{{"a", 2}}},
        // Only the first blank line splits; the rest is body.
        {ok_reply("{\"a\":\"x\"}\r\n\r\n"), nlohmann::json{{"a", "x"}}},
        {ok_reply("{\"s\":\"\xEF\xBF\xBD\"}"), nlohmann::json{{"s", "\xEF\xBF\xBD"}}},
        {ok_reply(""), err("response was not JSON")},
        {ok_reply("{} {}"), err("response was not JSON")},
        {ok_reply("{\"a\":1"), err("response was not JSON")},
        {ok_reply("\xC2\xA0{}"), err("response was not JSON")},  // not JSON white space
        // Only white space may stand around the value: no byte-order mark, nothing after a NUL.
        {ok_reply("\xEF\xBB\xBF{\"a\":1}"), err("response was not JSON")},
        {ok_reply(std::string_view("{\"a\":1}\0{\"b\":2}", 15)), err("response was not JSON")},
        {ok_reply(std::string_view("{\"a\":1}\0", 8)), err("response was not JSON")},
        {std::string("HTTP/1.1 401 No\r\n\r\n{\"error\":\"e\"}\0trailer", 40), err("engine replied HTTP/1.1 401 No")},
        {ok_reply(R"({"s":"\ud800"})"), err("response was not JSON")},
        // Transfer encodings are not interpreted.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", err("response was not JSON")},
        // " 200 " needs the space after it.
        {"HTTP/1.1 200\r\n\r\n{\"error\":\"no reason phrase\"}", err("no reason phrase")},
        {"HTTP/1.1 200\r\n\r\n{}", err("engine replied HTTP/1.1 200")},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"bad bearer\"}", err("bad bearer")},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":401}", err("engine replied HTTP/1.1 401 Unauthorized")},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"\"}", err("engine replied HTTP/1.1 401 Unauthorized")},
        {"HTTP/1.1 401 Unauthorized\r\n\r\nnope", err("engine replied HTTP/1.1 401 Unauthorized")},
        {"HTTP/1.1 500 Oops\r\n\r\n[\"error\"]", err("engine replied HTTP/1.1 500 Oops")},
        {"HTTP/1.1 404 Not Found\nX-Bare-LF: 1\r\n\r\n", err("engine replied HTTP/1.1 404 Not Found")},
        {"HTTP/1.1 500 A\rB\r\n\r\n", err("engine replied HTTP/1.1 500 A\rB")},
        {"\r\n\r\n{\"error\":\"headless\"}", err("headless")},
        {"\r\n\r\n{}", err("engine replied ")},
        {"HTTP/1.1 200 OK\n\n{}", err("malformed response")},
        {"HTTP/1.1 200 OK\r\n", err("malformed response")},
        {"", err("malformed response")},
        {ok_reply("{\"a\":\"\xFF\"}"), err("read failed: stream did not contain valid UTF-8")},
        {"HTTP/1.1 200 \xC0\xAF\r\n\r\n{}", err("read failed: stream did not contain valid UTF-8")},
    };
    for (const auto& c : cases) {
        // The reply is sent byte for byte as written in the table, so ill-formed heads reach the
        // client too.
        RawServer server(RawServer::reply(c.raw));
        EXPECT_EQ(post(server), c.want) << c.raw;
    }
}

TEST(EnginePostReply, FiftyMegabyteReply) {
    // Must fit under the default reply limit, as no options are passed here.
    const std::string data(50'000'000, 'x');
    RawServer server(RawServer::reply(ok_reply(R"({"data":")" + data + "\"}")));
    const auto reply = post(server);
    ASSERT_TRUE(reply) << reply.error();
    // Only the sizes are compared, by reference: this avoids another copy of the text and keeps a
    // failure from printing 50 MB.
    EXPECT_EQ((*reply)["data"].get_ref<const std::string&>().size(), data.size());
}

TEST(EnginePostReply, ReplyOverTheSizeLimitFails) {
    EngineClientOptions options;
    options.max_reply_bytes = 1000;
    {
        // The head made by ok_reply is 51 bytes. With 902 bytes of body the reply is 953 bytes and
        // fits under 1000; the next one, with 1002, comes to 1053 and does not.
        RawServer server(RawServer::reply(ok_reply("\"" + std::string(900, 'x') + "\"")));
        ASSERT_TRUE(post(server, "{}", "b", options));
    }
    {
        RawServer server(RawServer::reply(ok_reply("\"" + std::string(1000, 'x') + "\"")));
        EXPECT_EQ(post(server, "{}", "b", options),
                  std::unexpected(std::string("read failed: reply larger than 1000 bytes")));
    }
    // A stream that never ends: memory stays bounded, the call returns.
    options.max_reply_bytes = 4 << 20;
    RawServer endless([](RawConnection& c) {
        c.read_request();
        // The loop ends when send() reports false, after the client has hung up. If the client
        // went on reading past its limit, neither side would stop.
        const std::string chunk(64 * 1024, 'x');
        while (c.send(chunk)) {}
    });
    EXPECT_EQ(post(endless, "{}", "b", options),
              std::unexpected("read failed: reply larger than " + std::to_string(4 << 20) + " bytes"));
}

TEST(EnginePostFaults, ResetMidReply) {
    RawServer server([](RawConnection& c) {
        c.read_request();
        // The head is complete and says 200, but the body is cut off. The lost connection must be
        // reported, not a body that fails to parse.
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":");
        c.reset();
    });
    EXPECT_EQ(post(server), std::unexpected("read failed: " + std::system_category().message(ECONNRESET)));
}

TEST(EnginePostFaults, SilentOrUnendingReplyTimesOutPerRead) {
    EngineClientOptions options;
    // This timeout passes in real time, so it is kept short.
    options.io_timeout = 100ms;
    // A read that runs into the socket's receive timeout fails with EAGAIN, which is where this
    // text comes from.
    const std::string timed_out = "read failed: " + std::system_category().message(EAGAIN);
    RawServer silent([](RawConnection& c) {
        c.read_request();
        // Holding the connection open leaves the client with neither data nor an end of stream, so
        // only the timeout can finish the read.
        c.wait_for_close();
    });
    EXPECT_EQ(post(silent, "{}", "b", options), std::unexpected(timed_out));
    RawServer unending([](RawConnection& c) {
        c.read_request();
        // Part of a good reply arrives before the silence. The result must still be the timeout,
        // not a verdict on the half body.
        c.send("HTTP/1.1 200 OK\r\n\r\n{\"a\":");
        c.wait_for_close();
    });
    EXPECT_EQ(post(unending, "{}", "b", options), std::unexpected(timed_out));
}

TEST(EnginePostFaults, EngineClosingBeforeReadingTheRequestIsAWriteFailure) {
    // The body is far larger than the socket buffers, so the engine's close
    // (a reset, with the request unread) lands while we are still sending.
    RawServer server([](RawConnection& c) { c.reset(); });
    // 64 MiB between two quotes, valid JSON, so nothing but its size is unusual.
    const std::string body = "\"" + std::string(64 << 20, 'x') + "\"";
    const auto reply = post(server, body);
    ASSERT_FALSE(reply);
    // Which error appears depends on whether the reset is noticed by the failing write itself or
    // was noted before it. EPIPE can come back as an error only if SIGPIPE does not end the
    // process first.
    EXPECT_TRUE(reply.error() == "write failed: " + std::system_category().message(EPIPE) ||
                reply.error() == "write failed: " + std::system_category().message(ECONNRESET))
        << reply.error();
    // A failed write must not lead to a second attempt: the engine may already have acted on the
    // request.
    EXPECT_EQ(server.connections(), 1u);
}

TEST(EnginePostFaults, EngineDroppingAnAcceptedConnectionIsNotRetried) {
    // Whether the reset lands before or after our request went out, the
    // connection was made: one connection, and the error of the step it hit.
    RawServer server([](RawConnection& c) { c.reset(); });
    // The outcome is a race between the reset and the client's write, so one round would show only
    // one of the ways it can end.
    for (int i = 0; i < 20; ++i) {
        Recorded rec;
        const auto reply = post(server, "{}", "b", rec.options());
        ASSERT_FALSE(reply);
        const std::string reset = std::system_category().message(ECONNRESET);
        EXPECT_TRUE(reply.error() == "write failed: " + reset || reply.error() == "read failed: " + reset ||
                    reply.error() == "write failed: " + std::system_category().message(EPIPE))
            << reply.error();
        // Pauses belong to failed connects. None here, together with 20 connections for 20 calls,
        // shows that no call was retried.
        EXPECT_TRUE(rec.pauses().empty());
    }
    EXPECT_EQ(server.connections(), 20u);
}

// --- auth_request ---------------------------------------------------------------

TEST(AuthRequest, ReportsFailuresOnStandardErrorWithTokensHidden) {
    // The engine's error repeats the token from the request, which is how a secret could get into
    // the log.
    RawServer server(RawServer::reply("HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unknown token=abc123 given\"}"));
    StderrCapture capture;
    const auto reply =
        auth_request(url(server.base_url()), "/api/auth/bootstrap", std::nullopt, R"({"token":"abc123"})");
    // Fails before any connection is made, and is reported in the same form as an error from the
    // engine.
    const auto nothing = auth_request(url("file:///x"), "/api/uninstall", "b", "{}");
    // Take the text before the checks, so that standard error is back in place when they run.
    const std::string err = capture.text();
    EXPECT_FALSE(reply);
    EXPECT_FALSE(nothing);
    EXPECT_EQ(err,
              "[shell] /api/auth/bootstrap: unknown token=[REDACTED] given\n"
              "[shell] /api/uninstall: no engine port\n");
}

TEST(AuthRequest, SuccessWritesNothing) {
    RawServer server(RawServer::reply(ok_reply(R"({"bearer":"b"})")));
    StderrCapture capture;
    const auto reply = auth_request(url(server.base_url()), "/api/auth/bootstrap", std::nullopt, "{}");
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(reply, (nlohmann::json{{"bearer", "b"}}));
}

TEST(AuthRequest, LinesOfConcurrentCallersNeverInterleave) {
    // The 3000-character error makes a long line; if a line were written in pieces, another
    // thread's text could land between them.
    RawServer server(RawServer::reply("HTTP/1.1 500 Oops\r\n\r\n{\"error\":\"" + std::string(3000, 'e') + "\"}"));
    const auto base = url(server.base_url());
    StderrCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // One letter per thread keeps the text before the error at 16 characters: "[shell] "
            // is 8, "/api/a" 6 and ": " 2. The length checks below rely on it.
            const std::string path = "/api/" + std::string(1, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i) {
                auth_request(base, path, std::nullopt, "{}");
                // Fails without touching the network, so short lines are written while other
                // threads are still producing long ones.
                auth_request(url("file:///"), path, std::nullopt, "{}");
            }
        });
    for (auto& th : threads) th.join();
    std::istringstream lines(capture.text());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Length and ending together pin down a whole line: 16 + 3000 for the engine's error, 16 +
        // 14 for "no engine port". Two mixed lines would fail one or the other.
        const bool long_line = line.size() == 16 + 3000 && line.ends_with(": " + std::string(3000, 'e'));
        const bool short_line = line.size() == 16 + 14 && line.ends_with(": no engine port");
        EXPECT_TRUE(line.starts_with("[shell] /api/") && (long_line || short_line)) << line.substr(0, 80);
    }
    // Four threads, 50 rounds and two failures a round give 400 lines; fewer would mean lost or
    // merged ones.
    EXPECT_EQ(count, 4 * 50 * 2);
}

// --- mint_window and the origin rule -----------------------------------------

TEST(MintWindow, AcceptsOnlyALinkOnTheEnginesOrigin) {
    struct Case {
        std::string reply_body;  // "{port}" is replaced by the server's port
        bool accepted;
    };
    // A link passes if it has the engine's scheme, host and port and a "token" pair in its query,
    // with or without a value. A token in the fragment does not count, nor does "localhost" in
    // place of 127.0.0.1. Replies of another shape, such as a number, an array or a relative
    // address, give no link.
    const std::vector<Case> cases = {
        {R"({"url":"http://127.0.0.1:{port}/?token=w1"})", true},
        {R"({"url":"http://127.0.0.1:{port}/app/x?token=w1#frag","other":1})", true},
        {R"({"url":"HTTP://127.0.0.1:{port}/?token=w1"})", true},
        {R"({"url":"http://127.0.0.1:{port}/?token"})", true},
        // Characters the web view leaves raw in a query or fragment.
        {R"({"url":"http://127.0.0.1:{port}/?token=w1&x=[1]{}|^`#a|b"})", true},
        {R"({"url":"http://127.0.0.1:{port}/?q=%zz&token=w1"})", true},
        // Without a "token" pair the link would only lead back to the bare root.
        {R"({"url":"HTTP://127.0.0.1:{port}/"})", false},
        {R"({"url":"http://127.0.0.1:{port}/?window=settings"})", false},
        {R"({"url":"http://127.0.0.1:{port}/?mytoken=w1#token=w2"})", false},
        {R"({"url":"http://localhost:{port}/?token=w1"})", false},
        {R"({"url":"http://127.0.0.1:1/?token=w1"})", false},
        {R"({"url":"https://127.0.0.1:{port}/?token=w1"})", false},
        {R"({"url":"ws://127.0.0.1:{port}/"})", false},
        {R"({"url":"http://127.0.0.1:{port}.evil.example/?token=w1"})", false},
        {R"({"url":"/?token=w1"})", false},
        {R"x({"url":"javascript:alert(1)"})x", false},
        {R"({"url":"not a url"})", false},
        {R"({"url":""})", false},
        {R"({"url":5})", false},
        {R"({"link":"http://127.0.0.1:{port}/"})", false},
        {R"(["http://127.0.0.1:{port}/"])", false},
    };
    for (const auto& c : cases) {
        // The port is known only when the server runs, so the placeholder is filled in while
        // answering. The work is done on a copy because the check below needs the text with its
        // placeholder.
        RawServer engine([&c](RawConnection& conn) {
            std::string body = c.reply_body;
            for (std::size_t at; (at = body.find("{port}")) != std::string::npos;)
                body.replace(at, 6, std::to_string(conn.port()));
            conn.read_request();
            conn.send(ok_reply(body));
        });
        const std::string port = std::to_string(engine.port());
        StderrCapture capture;
        const auto link = mint_window(url(engine.base_url() + "/"), "bearer-1");
        // A refused link is dropped silently; only a failed request writes a line.
        EXPECT_EQ(capture.text(), "") << c.reply_body;
        EXPECT_EQ(link.has_value(), c.accepted) << c.reply_body;
        if (link) {
            std::string want = nlohmann::json::parse(c.reply_body)["url"];
            want.replace(want.find("{port}"), 6, port);
            // Characters left raw come back percent-encoded, as the same address.
            for (auto [raw, escaped] :
                 {std::pair{"[1]{}|^`#a|b", "%5B1%5D%7B%7D%7C%5E%60#a%7Cb"}, std::pair{"%zz", "%25zz"}})
                if (auto at = want.find(raw); at != std::string::npos) want.replace(at, std::strlen(raw), escaped);
            EXPECT_EQ(link->buffer(), want);
        }
        // The link is judged after the reply, so refused cases make their one request as well.
        ASSERT_EQ(engine.requests().size(), 1u);
        EXPECT_TRUE(engine.requests()[0].starts_with("POST /api/auth/window HTTP/1.1\r\n"));
        EXPECT_NE(engine.requests()[0].find("\r\nAuthorization: Bearer bearer-1\r\n"), std::string::npos);
        EXPECT_TRUE(engine.requests()[0].ends_with("\r\n\r\n{}"));
    }
}

TEST(MintWindow, ExplicitDefaultPortMatchesAnAbsentOne) {
    // Port 80 cannot be bound here, so check the rule mint_window applies.
    EXPECT_TRUE(same_origin(url("http://127.0.0.1/?token=w"), url("http://127.0.0.1:80")));
}

TEST(MintWindow, FailedRequestGivesNoLinkAndOneLine) {
    RawServer server(RawServer::reply("HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"stale bearer\"}"));
    StderrCapture capture;
    EXPECT_FALSE(mint_window(url(server.base_url()), "b"));
    // The one line comes from auth_request; mint_window must not add a second.
    EXPECT_EQ(capture.text(), "[shell] /api/auth/window: stale bearer\n");
}

TEST(SameOrigin, Table) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Scheme, host and port must agree, with a default port filled in. Letter case,
    // percent-encoding and the spelling of an IPv6 address do not matter, nor do user info, path,
    // query and fragment. Some addresses are not even of the same origin as themselves: those
    // without a host, with a port above 65535, or with a scheme like "murk", even though
    // engine_port takes an explicit port from it.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8765/a", "http://127.0.0.1:8765/b?x=1#f", true},
        {"http://127.0.0.1:80/", "http://127.0.0.1/", true},
        {"http://127.0.0.1:/", "http://127.0.0.1", true},
        {"https://h:443/", "https://h/", true},
        {"ws://h", "ws://h:80", true},
        {"wss://h", "wss://h:443", true},
        {"ftp://h", "ftp://h:21", true},
        {"HTTP://127.0.0.1:1", "http://127.0.0.1:1", true},
        {"http://LocalHost:1", "http://localhost:1", true},
        {"http://%6Cocalhost:1", "http://localhost:1", true},
        {"http://[::1]:1", "http://[0:0::1]:1", true},
        {"http://u:p@127.0.0.1:1", "http://127.0.0.1:1", true},
        {"http://127.0.0.1:1", "http://localhost:1", false},
        {"http://127.0.0.1:1", "http://127.0.0.1:2", false},
        {"http://127.0.0.1:443", "https://127.0.0.1:443", false},
        {"http://h", "ws://h", false},
        {"http://127.0.0.1:1", "http://[::1]:1", false},
        {"http://127.0.0.1:99999", "http://127.0.0.1:99999", false},
        {"http:h", "http:h", false},
        // Boost.URL takes the digits as the port and the rest as a path.
        {"http://127.0.0.1:1.evil.example/", "http://127.0.0.1:1", false},
        {"http://127.0.0.1.evil.example/", "http://127.0.0.1", false},
        {"http:///x", "http:///x", false},
        {"file:///x", "file:///x", false},
        {"murk://h:1/", "murk://h:1/", false},
        {"blob:http://h/1", "blob:http://h/1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_origin(url(c.a), url(c.b)), c.same) << c.a << " vs " << c.b;
        // The rule has to be symmetric, so each pair is tried both ways round.
        EXPECT_EQ(same_origin(url(c.b), url(c.a)), c.same) << c.b << " vs " << c.a;
    }
}

// --- Form-encoded query pairs --------------------------------------------------

TEST(QueryPairs, ValueOfTheFirstPairWithTheName) {
    // No value means no such pair, while "" means a pair with an empty value or without "=". Names
    // are decoded before comparing: "tok%65n" matches, and "token+" does not because it ends in a
    // space. The first match wins, so "x%20y+z" is read as "x y z" and the later "2" is ignored.
    // Decoded bytes that are not UTF-8 become U+FFFD.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"http://h/", std::nullopt},
        {"http://h/?", std::nullopt},
        {"http://h/?#x", std::nullopt},
        {"http://h/?#", std::nullopt},
        {"http://h/?&#x", std::nullopt},
        {"http://h/?token#x", ""},
        {"http://h/?token=abc", "abc"},
        {"http://h/?a=1&token=x%20y+z&token=2", "x y z"},
        {"http://h/?tok%65n=1", "1"},
        {"http://h/?token", ""},
        {"http://h/?token=", ""},
        {"http://h/?mytoken=1&token_x=2", std::nullopt},
        {"http://h/?window=settings", std::nullopt},
        {"http://h/?token+=1", std::nullopt},
        {"http://h/?token=%E2%9C%93", "\xE2\x9C\x93"},
        {"http://h/?token=%FF", "\xEF\xBF\xBD"},
        {"http://h/#token=1", std::nullopt},
    };
    for (const auto& [u, want] : cases) {
        EXPECT_EQ(query_value(url(u), "token"), want) << u;
        // Presence must not depend on the value: a bare "?token" counts as a pair.
        EXPECT_EQ(has_query_pair(url(u), "token"), want.has_value()) << u;
    }
}

TEST(QueryPairs, AppendFormEncodesAfterExistingPairs) {
    struct Case {
        const char* base;
        const char* name;
        const char* value;
        const char* want;
    };
    // The new pair goes before the fragment, and an empty query gets no stray "&". In the last
    // case a space becomes "+", so a real "+" must become %2B; "*", "-", "." and "_" stay, but "~"
    // is encoded.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:1/", "window", "settings", "http://127.0.0.1:1/?window=settings"},
        {"http://127.0.0.1:1/?", "window", "settings", "http://127.0.0.1:1/?window=settings"},
        {"http://127.0.0.1:1/?token=w1", "window", "settings", "http://127.0.0.1:1/?token=w1&window=settings"},
        {"http://127.0.0.1:1/?a=1#top", "window", "settings", "http://127.0.0.1:1/?a=1&window=settings#top"},
        {"http://h/", "a b", "x&y=z/\xE2\x9C\x93*~-._+", "http://h/?a+b=x%26y%3Dz%2F%E2%9C%93*%7E-._%2B"},
    };
    for (const auto& c : cases) {
        auto u = url(c.base);
        append_query_pair(u, c.name, c.value);
        EXPECT_EQ(u.buffer(), c.want) << c.base;
        // Reading the pair back must undo the encoding. This works as no base already has a pair
        // of that name, which query_value would return first.
        EXPECT_EQ(query_value(u, c.name), c.value) << c.base;
    }
}

}  // namespace

}  // namespace main_
