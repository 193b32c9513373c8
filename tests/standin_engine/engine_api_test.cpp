// The engine's JSON API as the shell speaks it: POST with "Connection: close",
// the reply read to the end, " 200 " and a JSON body for success, an
// {"error": ...} object for failure.

#include <regex>

#include <gtest/gtest.h>

#include "support/param_name.hpp"
#include "support/running_engine.hpp"

namespace murk_test {
namespace {

using nlohmann::json;

// The content type is compared as a whole, so a charset parameter would fail it. A missing header
// turns into an empty string and fails as well.
void expect_error(const Reply& reply, int status) {
    EXPECT_EQ(reply.status, status) << reply.status_line << " " << reply.body;
    EXPECT_TRUE(reply.error().has_value()) << reply.body;
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
}

void expect_success(const Reply& reply) {
    // The spaces are part of the search, so 200 has to stand as a word of its own in the status
    // line. A body that is not JSON shows up as a discarded value on the next check.
    EXPECT_NE(reply.status_line.find(" 200 "), std::string::npos) << reply.status_line << " " << reply.body;
    EXPECT_FALSE(reply.json().is_discarded()) << reply.body;
}

class EngineApi : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one starts with its own engine
    // and an unspent start-up token.
    RunningEngine engine;
};

// ---- /api/auth/bootstrap ----

// A request text (a body, or raw bytes) and the status it must get.
struct TextCase {
    const char* name;
    std::string text;
    // Zero stands for a connection that ended without any reply.
    int status;
};

class EngineBootstrapBodies : public ::testing::TestWithParam<TextCase> {};

TEST_P(EngineBootstrapBodies, RefusedWithAnErrorWithoutSpendingTheToken) {
    RunningEngine engine;
    std::string body = GetParam().text;
    // The table is built before any engine runs, so it can only hold a placeholder for the token.
    // Seven is the length of "@TOKEN@".
    if (auto at = body.find("@TOKEN@"); at != std::string::npos) body.replace(at, 7, engine.startup_token());
    expect_error(post(engine.port(), "/api/auth/bootstrap", body), GetParam().status);
    // The start-up token still works afterwards.
    EXPECT_EQ(engine.bootstrap().size(), 64u);
}

// A token that is a string but not the right one gets 401; a body from which no token string can
// be read gets 400. Several cases carry the real token, so "@TOKEN@x" shows that a matching prefix
// is not enough, and the trailing garbage shows that a valid start does not save a bad body.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineBootstrapBodies,
    ::testing::Values(
        TextCase{"wrong_token", R"({"token":"0000000000000000000000000000000000000000000000000000000000000000"})", 401},
        TextCase{"empty_token", R"({"token":""})", 401}, TextCase{"token_with_suffix", R"({"token":"@TOKEN@x"})", 401},
        TextCase{"token_not_a_string", R"({"token":12})", 400}, TextCase{"no_token", R"({"tok":"x"})", 400},
        TextCase{"array", R"(["@TOKEN@"])", 400}, TextCase{"malformed_json", R"({"token":)", 400},
        TextCase{"empty_body", "", 400}, TextCase{"trailing_garbage", R"({"token":"@TOKEN@"} x)", 400},
        TextCase{"invalid_utf8", "{\"token\":\"\xff\xfe\"}", 400}),
    ByName());

TEST_F(EngineApi, BootstrapGivesABearerOnceForTheStartupToken) {
    Reply first = post(engine.port(), "/api/auth/bootstrap", json{{"token", engine.startup_token()}}.dump());
    expect_success(first);
    ASSERT_TRUE(first.json()["bearer"].is_string());
    // regex_match has to cover the whole string, so exactly 64 lower-case hex digits pass.
    EXPECT_TRUE(std::regex_match(first.json()["bearer"].get<std::string>(), std::regex("[0-9a-f]{64}")));
    EXPECT_NE(first.json()["bearer"], engine.startup_token());
    // The link is spent: a second reader of it gets nothing.
    expect_error(post(engine.port(), "/api/auth/bootstrap", json{{"token", engine.startup_token()}}.dump()), 401);
}

TEST_F(EngineApi, BootstrapNeedsNoBearerAndIgnoresOne) {
    // The last argument is sent as the bearer. A wrong one does no harm here because this request
    // is what hands out the first bearer.
    Reply reply = post(engine.port(), "/api/auth/bootstrap", json{{"token", engine.startup_token()}}.dump(), "junk");
    expect_success(reply);
}

// ---- bearer checks on the three other requests ----

struct BearerCase {
    const char* name;
    // A list rather than one string, so that a case can send no such header or the same one twice.
    std::vector<std::string> headers;  // Authorization lines, "@BEARER@" for the real one
};

class EngineBearer : public ::testing::TestWithParam<BearerCase> {};

TEST_P(EngineBearer, EveryAuthenticatedRequestRefusesIt) {
    RunningEngine engine;
    std::string bearer = engine.bootstrap();
    // A copy, because the parameter is const and the placeholders are replaced in place.
    std::vector<std::string> headers = GetParam().headers;
    for (auto& h : headers) {
        if (auto at = h.find("@BEARER@"); at != std::string::npos) h.replace(at, 8, bearer);
    }
    // No bearer is passed to the helper, so the lines of the case are the only Authorization
    // headers sent.
    expect_error(post(engine.port(), "/api/auth/window", "{}", std::nullopt, headers), 401);
    expect_error(post(engine.port(), "/api/imports", R"({"path":"/x/a.mov"})", std::nullopt, headers), 401);
    expect_error(post(engine.port(), "/api/uninstall", R"({"keepShared":false})", std::nullopt, headers), 401);
    // The bad body is not looked at before the bearer is.
    expect_error(post(engine.port(), "/api/imports", "{", std::nullopt, headers), 401);
    // The log line of a request starts with "murk: POST", so this search finds only the line an
    // accepted or refused import writes for itself.
    EXPECT_EQ(engine.process().stderr_text().find("murk: import"), std::string::npos);
}

// In the last three cases the real bearer is present but still not accepted: under another scheme,
// with one byte too many, and sent twice. Two identical correct headers are refused like a wrong
// one.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineBearer,
    ::testing::Values(BearerCase{"none", {}}, BearerCase{"wrong", {"Authorization: Bearer 1234"}},
                      BearerCase{"empty", {"Authorization: Bearer "}},
                      BearerCase{"other_scheme", {"Authorization: Basic @BEARER@"}},
                      BearerCase{"extra_byte", {"Authorization: Bearer @BEARER@0"}},
                      BearerCase{"twice", {"Authorization: Bearer @BEARER@", "Authorization: Bearer @BEARER@"}}),
    ByName());

TEST_F(EngineApi, NoBearerIsValidBeforeTheBootstrap) {
    expect_error(post(engine.port(), "/api/auth/window", "{}", ""), 401);
    // The start-up token can be exchanged for a bearer but does not work as one.
    expect_error(post(engine.port(), "/api/auth/window", "{}", engine.startup_token()), 401);
}

// ---- /api/auth/window ----

TEST_F(EngineApi, WindowLinksAreFreshOneTimeLinksOnTheEnginesOrigin) {
    std::string bearer = engine.bootstrap();
    Reply first = post(engine.port(), "/api/auth/window", "{}", bearer);
    // The same bearer serves a second time; unlike the start-up token, it is not spent by use.
    Reply second = post(engine.port(), "/api/auth/window", "{}", bearer);
    expect_success(first);
    // The dots and the question mark are escaped to match literally, and the engine's own port is
    // built in. As the whole URL must match, nothing may follow the 64 digits.
    std::regex shape("http://127\\.0\\.0\\.1:" + std::to_string(engine.port()) + "/\\?token=[0-9a-f]{64}");
    for (const Reply* r : {&first, &second}) {
        ASSERT_TRUE(r->json()["url"].is_string()) << r->body;
        EXPECT_TRUE(std::regex_match(r->json()["url"].get<std::string>(), shape)) << r->body;
    }
    EXPECT_NE(first.json()["url"], second.json()["url"]);
    EXPECT_EQ(first.json()["url"].get<std::string>().find(bearer), std::string::npos);
}

TEST_F(EngineApi, WindowRequestNeedsAJsonObject) {
    std::string bearer = engine.bootstrap();
    // The bearer is valid here, so the 400 can only come from the body.
    expect_error(post(engine.port(), "/api/auth/window", "", bearer), 400);
    expect_error(post(engine.port(), "/api/auth/window", "[]", bearer), 400);
}

// ---- /api/imports and /api/uninstall ----

TEST_F(EngineApi, ImportAcceptsAPathAndLogsIt) {
    std::string bearer = engine.bootstrap();
    Reply reply = post(engine.port(), "/api/imports", json{{"path", "/Users/me/Movies/Trip ü.mov"}}.dump(), bearer);
    expect_success(reply);
    EXPECT_EQ(reply.json()["ok"], true);
    EXPECT_TRUE(engine.process().wait_stderr("murk: import /Users/me/Movies/Trip ü.mov\n"));
}

TEST_F(EngineApi, ImportRefusesBodiesWithoutAPath) {
    std::string bearer = engine.bootstrap();
    // In order: no path, an empty one, a number, null, and a bare string where an object is
    // needed.
    for (const char* body : {R"({})", R"({"path":""})", R"({"path":7})", R"({"path":null})", "\"/x/a.mov\""}) {
        expect_error(post(engine.port(), "/api/imports", body, bearer), 400);
    }
}

TEST_F(EngineApi, ImportLogCannotBeSplitByThePath) {
    std::string bearer = engine.bootstrap();
    expect_success(post(engine.port(), "/api/imports", json{{"path", "/x\nclipvane:choose-video"}}.dump(), bearer));
    // The line break in the path is logged as a question mark. Written as it is, it would let the
    // rest of the path begin a line of its own.
    EXPECT_TRUE(engine.process().wait_stderr("murk: import /x?clipvane:choose-video\n"));
    EXPECT_EQ(engine.process().stdout_text().find("clipvane:"), std::string::npos);
}

TEST(EngineKnobs, ImportErrorsAnswerTheListedPathsWithTheirText) {
    // The quotes and the line break have to survive JSON escaping twice, once in the setting and
    // once in the reply, and arrive unchanged.
    const std::string text = "no space left \"here\"\n";
    RunningEngine engine(Env{{"MURK_STANDIN_IMPORT_ERRORS", json{{"/x/b.mov", text}}.dump()}});
    std::string bearer = engine.bootstrap();
    expect_success(post(engine.port(), "/api/imports", json{{"path", "/x/a.mov"}}.dump(), bearer));
    Reply refused = post(engine.port(), "/api/imports", json{{"path", "/x/b.mov"}}.dump(), bearer);
    expect_error(refused, 422);
    EXPECT_EQ(refused.error(), text);
    // Paths are compared with case: /x/B.mov is not the listed /x/b.mov and is accepted.
    expect_success(post(engine.port(), "/api/imports", json{{"path", "/x/B.mov"}}.dump(), bearer));
    // The bearer is checked first all the same.
    expect_error(post(engine.port(), "/api/imports", json{{"path", "/x/b.mov"}}.dump()), 401);
    EXPECT_TRUE(engine.process().wait_stderr("murk: import refused /x/b.mov\n"));
}

TEST_F(EngineApi, UninstallConfirmsAndLogsKeepShared) {
    std::string bearer = engine.bootstrap();
    // The second pass also shows that the engine goes on serving, with the same bearer, after an
    // uninstall request.
    for (bool keep : {true, false}) {
        Reply reply = post(engine.port(), "/api/uninstall", json{{"keepShared", keep}}.dump(), bearer);
        expect_success(reply);
        // The comparison covers the whole body, so an extra member would fail it. The outer
        // parentheses keep the macro from splitting its arguments at the comma inside the braces.
        EXPECT_EQ(reply.json(), (json{{"ok", true}}));
        EXPECT_TRUE(
            engine.process().wait_stderr(std::string("uninstall cleanup, keepShared ") + (keep ? "true" : "false")));
    }
    // Nothing is converted to a boolean: the string "true" and the number 1 are refused like a
    // missing member.
    for (const char* body : {R"({})", R"({"keepShared":"true"})", R"({"keepShared":1})", "{"}) {
        expect_error(post(engine.port(), "/api/uninstall", body, bearer), 400);
    }
}

// ---- malformed requests ----

class EngineMalformed : public ::testing::TestWithParam<TextCase> {};

TEST_P(EngineMalformed, AnswersAnErrorAndKeepsServing) {
    RunningEngine engine;
    Reply reply = raw_request(engine.port(), GetParam().text);
    EXPECT_EQ(reply.status, GetParam().status) << reply.status_line;
    // With status 0 there was no reply, so there is no error body to look at.
    if (GetParam().status != 0) { EXPECT_TRUE(reply.error().has_value()) << reply.body; }
    // Still alive and serving.
    EXPECT_EQ(engine.bootstrap().size(), 64u);
}

std::string big_post() {
    // 2 << 20 is 2,097,152 bytes. Content-Length states that same number, so the size is the only
    // thing wrong with the framing of the request.
    std::string body(2 << 20, 'x');
    return "POST /api/imports HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// None of these requests carries a bearer, yet they get 400, 404, 405 or 413 and not 401: framing,
// path, method and size are judged before the bearer. A known path with another method gives 405,
// an unknown path 404.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineMalformed,
    ::testing::Values(
        TextCase{"garbage_request_line", "garbage\r\nConnection: close\r\n\r\n", 400},
        TextCase{"unknown_method", "BREW /api/imports HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        TextCase{"get_on_the_api", "GET /api/auth/bootstrap HTTP/1.1\r\nConnection: close\r\n\r\n", 405},
        TextCase{"put_on_the_api", "PUT /api/imports HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405},
        TextCase{"unknown_api_path", "POST /api/nothing HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
                 404},
        TextCase{"body_too_large", big_post(), 413},
        TextCase{"bad_content_length",
                 "POST /api/auth/bootstrap HTTP/1.1\r\nContent-Length: lots\r\nConnection: close\r\n\r\n{}", 400},
        TextCase{"nothing_then_close", "", 0}),
    ByName());

// ---- settings for tests ----

struct RejectCase {
    const char* name;
    // One path, several separated by commas, or the word "all".
    const char* setting;
    std::vector<std::string> rejected;
    // Requests go out in this order and need the bearer from the first, so a list that is not
    // empty has to begin with the bootstrap path.
    std::vector<std::string> served;
};

class EngineReject : public ::testing::TestWithParam<RejectCase> {};

TEST_P(EngineReject, AnswersTheListedPathsWith500) {
    RunningEngine engine(Env{{"MURK_STANDIN_REJECT", GetParam().setting}});
    std::string bearer;
    // Each path gets a body it would accept, so a 500 can only be due to the setting. The token is
    // read when the lambda is called.
    auto body_for = [&](const std::string& path) -> std::string {
        if (path == "/api/auth/bootstrap") return json{{"token", engine.startup_token()}}.dump();
        if (path == "/api/imports") return R"({"path":"/x/a.mov"})";
        if (path == "/api/uninstall") return R"({"keepShared":true})";
        return "{}";
    };
    for (const auto& path : GetParam().served) {
        Reply reply = post(engine.port(), path, body_for(path), bearer);
        expect_success(reply);
        if (path == "/api/auth/bootstrap") bearer = reply.json()["bearer"].get<std::string>();
    }
    for (const auto& path : GetParam().rejected) {
        // In the "all" case nothing was served and bearer is still empty, yet 500 is expected and
        // not 401: the setting is applied ahead of the bearer check.
        Reply reply = post(engine.port(), path, body_for(path), bearer);
        EXPECT_EQ(reply.status, 500) << path;
        EXPECT_EQ(reply.error(), "rejected by stand-in") << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineReject,
    ::testing::Values(
        RejectCase{
            "imports", "/api/imports", {"/api/imports"}, {"/api/auth/bootstrap", "/api/auth/window", "/api/uninstall"}},
        RejectCase{"two_paths",
                   "/api/auth/window,/api/uninstall",
                   {"/api/auth/window", "/api/uninstall"},
                   {"/api/auth/bootstrap", "/api/imports"}},
        RejectCase{"all", "all", {"/api/auth/bootstrap", "/api/auth/window", "/api/imports", "/api/uninstall"}, {}}),
    ByName());

TEST(EngineKnobs, FixedWindowUrlStillNeedsTheBearer) {
    RunningEngine engine(Env{{"MURK_STANDIN_WINDOW_URL", "http://localhost:1/?token=abc"}});
    expect_error(post(engine.port(), "/api/auth/window", "{}"), 401);
    // With the bearer, the configured URL comes back as given, although neither its host nor its
    // token has the form of a real window link.
    Reply reply = post(engine.port(), "/api/auth/window", "{}", engine.bootstrap());
    expect_success(reply);
    EXPECT_EQ(reply.json(), (json{{"url", "http://localhost:1/?token=abc"}}));
}

// ---- what standard error may hold ----

TEST(EngineLog, OneLinePerRequestAndNoSecretEver) {
    RunningEngine engine;
    std::string bearer = engine.bootstrap();
    std::string window = engine.window_token(bearer);
    // Opening the window link trades its token for a session cookie, the fourth secret searched
    // for below.
    Reply page = get(engine.port(), "/?token=" + window);
    ASSERT_EQ(page.status, 200);
    std::string cookie = page.header("set-cookie").value_or("");
    // The value is the 64 characters after the first equals sign. Without a cookie, find gives
    // npos, adding 1 wraps to 0, and the empty result fails the size check below.
    std::string session = cookie.substr(cookie.find('=') + 1, 64);
    ASSERT_EQ(session.size(), 64u);
    post(engine.port(), "/control/choose-video", "{}", std::nullopt, {"Cookie: murk-session=" + session});
    // The token was spent by the bootstrap above, so this request produces the 401 line expected
    // in the log.
    post(engine.port(), "/api/auth/bootstrap", json{{"token", engine.startup_token()}}.dump());
    // The engine is stopped and waited for before the log is read, so that no line is still on its
    // way.
    engine.process().send(SIGTERM);
    engine.process().wait();

    std::string log = engine.process().stderr_text();
    for (const std::string& secret : {engine.startup_token(), bearer, window, session}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // The page request carried "?token=" in its target, while its expected log line is "GET /
    // 200": the query is left out altogether.
    EXPECT_EQ(log.find("token="), std::string::npos);
    for (const char* line :
         {"murk: POST /api/auth/bootstrap 200\n", "murk: POST /api/auth/window 200\n", "murk: GET / 200\n",
          "murk: POST /control/choose-video 200\n", "murk: POST /api/auth/bootstrap 401\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The walk takes one line at a time, from start to the next newline, and goes on just behind
    // it. It ends when start reaches the size of the log; a last piece without a newline fails the
    // ASSERT before end is used.
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        EXPECT_TRUE(log.substr(start, end - start).starts_with("murk: ")) << log.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace murk_test
