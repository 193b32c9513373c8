// The engine's page at "/": a window link's one-time token opens it and
// starts a session; its buttons make the engine print the control lines.

#include <gtest/gtest.h>

#include "support/param_name.hpp"
#include "support/running_engine.hpp"

namespace murk_test {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so each test gets an engine of its own,
// with its own tokens and sessions, and cannot spend a link another test relies on.
class EnginePage : public ::testing::Test {
protected:
    RunningEngine engine;
};

// Tries six targets that hold no usable link: no token, a window name alone, an empty token, the
// start-up token, the bearer and an arbitrary hex string. The start-up token and the bearer are
// real credentials of this same engine, so the page has to tell its own kind of token from the
// others.
TEST_F(EnginePage, WithoutATokenOrSessionSaysNotAuthenticated) {
    std::string bearer = engine.bootstrap();
    for (const std::string& target :
         std::vector<std::string>{"/", "/?window=settings", "/?token=", "/?token=" + engine.startup_token(),
                                  "/?token=" + bearer, "/?token=00ff"}) {
        Reply reply = get(engine.port(), target);
        EXPECT_EQ(reply.status, 401) << target;
        EXPECT_NE(reply.body.find("Not authenticated"), std::string::npos) << target;
        // A refusal that still set a cookie could leave the browser holding a session, so the
        // header must be absent as well.
        EXPECT_FALSE(reply.header("set-cookie").has_value()) << target;
    }
    // The bearer is valid elsewhere, but as a cookie value it names no session.
    Reply forged = get(engine.port(), "/", {"Cookie: murk-session=" + bearer});
    EXPECT_EQ(forged.status, 401);
}

// Follows the whole chain: bootstrap() gives a bearer, the bearer buys a window token, and the GET
// that spends the token answers with both the page and the session cookie.
TEST_F(EnginePage, WindowTokenOpensThePageOnceAndStartsASession) {
    std::string token = engine.window_token(engine.bootstrap());
    Reply page = get(engine.port(), "/?token=" + token);
    // Fatal, because the cookie and body checks below mean nothing on a refused page.
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header("content-type").value_or(""), "text/html; charset=utf-8");
    std::string cookie = page.header("set-cookie").value_or("");
    EXPECT_TRUE(cookie.starts_with("murk-session=")) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    // The token has travelled in a URL, so the session value has to be a different one.
    EXPECT_EQ(cookie.find(token), std::string::npos);
    // The last text shows that a link without a window parameter marks the page as the main
    // window.
    for (const char* text :
         {"Clipvane engine", "Choose video", "Reveal photo", "Share", "Capture access", "Uninstall", "clipvane-menu",
          "clipvane-drag", "clipvane-imports", "--accent", "data-window=\"main\""}) {
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }

    // The same link a second time is refused; the session still opens the page.
    EXPECT_EQ(get(engine.port(), "/?token=" + token).status, 401);
    // Set-Cookie carries attributes that a Cookie header must not repeat, so the text is cut at
    // the first semicolon: "murk-session=abc; HttpOnly" gives "murk-session=abc".
    std::string session = "Cookie: " + cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(get(engine.port(), "/", {session}).status, 200);
    // Browsers send their cookies together in one header, so the session has to be found behind
    // another cookie too.
    EXPECT_EQ(get(engine.port(), "/", {"Cookie: theme=dark; " + cookie.substr(0, cookie.find(';'))}).status, 200);
}

// The window name follows the token in the query, so the token has to end at the ampersand; read
// to the end of the target it would match no issued link and give 401.
TEST_F(EnginePage, SettingsWindowLinkMarksThePage) {
    std::string token = engine.window_token(engine.bootstrap());
    Reply page = get(engine.port(), "/?token=" + token + "&window=settings");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-window=\"settings\""), std::string::npos);
}

// Issues 42 links and opens none before the checks, so the oldest is refused because of the 41
// issued after it, not because it was used. The exact limit stays open: the test shows only that
// fewer than 42 unused links are kept.
TEST_F(EnginePage, OnlyTheLatestWindowLinksStayValid) {
    std::string bearer = engine.bootstrap();
    std::string oldest = engine.window_token(bearer);
    for (int i = 0; i < 40; ++i) engine.window_token(bearer);
    std::string newest = engine.window_token(bearer);
    EXPECT_EQ(get(engine.port(), "/?token=" + oldest).status, 401);
    EXPECT_EQ(get(engine.port(), "/?token=" + newest).status, 200);
}

// ---- control lines ----

struct ControlCase {
    const char* name;
    std::string path;
    std::string body;
    // Compared in full with what next_line() returns, which comes without its line end.
    std::string line;
};

class EngineControl : public ::testing::TestWithParam<ControlCase> {};

// RunningEngine has already taken the link line, so next_line() yields the first line the button
// caused. The request carries the session and the engine's own origin, as one from the page would.
TEST_P(EngineControl, ButtonPrintsItsControlLine) {
    RunningEngine engine;
    std::string session = engine.session();
    Reply reply =
        post(engine.port(), GetParam().path, GetParam().body, std::nullopt, {session, "Origin: " + engine.origin()});
    EXPECT_EQ(reply.status, 200) << reply.body;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(reply.json(), (json{{"ok", true}}));
    EXPECT_EQ(engine.process().next_line(), GetParam().line);
}

// The share line puts the path last and unquoted, so the spaces in "My Trip.MOV" need no escaping.
// Numbers come out in short decimal form: 1e2 is printed as 100, while 10.25 and 0.1 stay as they
// are. An id of 200 characters is the longest that passes; the refused table below has 201.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineControl,
    ::testing::Values(
        ControlCase{"choose_video", "/control/choose-video", "{}", "clipvane:choose-video"},
        ControlCase{"choose_video_empty_body", "/control/choose-video", "", "clipvane:choose-video"},
        ControlCase{"reveal_photo", "/control/reveal-photo", R"({"id":"9F2C-41/L0/001"})",
                    "clipvane:reveal-photo 9F2C-41/L0/001"},
        ControlCase{"reveal_photo_longest_id", "/control/reveal-photo", json{{"id", std::string(200, 'a')}}.dump(),
                    "clipvane:reveal-photo " + std::string(200, 'a')},
        ControlCase{"share", "/control/share",
                    R"({"x":10,"y":20,"width":300,"height":40,"zoom":1,"path":"/Users/me/Movies/My Trip.MOV"})",
                    "clipvane:share 10 20 300 40 1 /Users/me/Movies/My Trip.MOV"},
        ControlCase{"share_fractions", "/control/share",
                    R"({"x":10.25,"y":-0.5,"width":1e2,"height":0.1,"zoom":2,"path":"/tmp/clip.mov"})",
                    "clipvane:share 10.25 -0.5 100 0.1 2 /tmp/clip.mov"},
        ControlCase{"capture_access", "/control/capture-access", "{}", "clipvane:capture-access camera microphone"},
        ControlCase{"uninstall_request", "/control/uninstall-request", "{}", "clipvane:uninstall-request"}),
    ByName());

struct RefusedControl {
    const char* name;
    std::string path;
    std::string body;
    // 404 for a control that does not exist, 400 for a body that fails its checks.
    int status;
};

class EngineControlRefused : public ::testing::TestWithParam<RefusedControl> {};

// The session is valid and no Origin header is sent, which the engine accepts, so each refusal
// comes from the path or the body and not from the access checks.
TEST_P(EngineControlRefused, PrintsNothing) {
    RunningEngine engine;
    std::string session = engine.session();
    Reply reply = post(engine.port(), GetParam().path, GetParam().body, std::nullopt, {session});
    EXPECT_EQ(reply.status, GetParam().status) << reply.body;
    EXPECT_TRUE(reply.error().has_value()) << reply.body;
    // A later good request's line is the next line: nothing came before it.
    ASSERT_EQ(post(engine.port(), "/control/choose-video", "{}", std::nullopt, {session}).status, 200);
    EXPECT_EQ(engine.process().next_line(), "clipvane:choose-video");
}

// A line break in an id or path would let one request print a second control line. In the raw
// strings \n is still a JSON escape and turns into a real newline only when the engine parses the
// body. 1e400 is above the largest double, about 1.8e308, and a lone brace fails even on a control
// that accepts an empty body.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineControlRefused,
    ::testing::Values(
        RefusedControl{"unknown_control", "/control/format-disk", "{}", 404},
        RefusedControl{"reveal_without_id", "/control/reveal-photo", "{}", 400},
        RefusedControl{"reveal_id_with_newline", "/control/reveal-photo", R"({"id":"ABC\nclipvane:uninstall-request"})",
                       400},
        RefusedControl{"reveal_id_with_quote", "/control/reveal-photo", R"({"id":"AB\"C"})", 400},
        RefusedControl{"reveal_id_too_long", "/control/reveal-photo", json{{"id", std::string(201, 'a')}}.dump(), 400},
        RefusedControl{"share_path_with_newline", "/control/share",
                       R"({"x":1,"y":1,"width":1,"height":1,"zoom":1,"path":"/a.mov\nclipvane:uninstall-request"})",
                       400},
        RefusedControl{"share_path_with_carriage_return", "/control/share",
                       R"({"x":1,"y":1,"width":1,"height":1,"zoom":1,"path":"/a.mov\r"})", 400},
        RefusedControl{"share_empty_path", "/control/share", R"({"x":1,"y":1,"width":1,"height":1,"zoom":1,"path":""})",
                       400},
        RefusedControl{"share_number_as_text", "/control/share",
                       R"({"x":"1","y":1,"width":1,"height":1,"zoom":1,"path":"/a.mov"})", 400},
        RefusedControl{"share_missing_zoom", "/control/share", R"({"x":1,"y":1,"width":1,"height":1,"path":"/a.mov"})",
                       400},
        RefusedControl{"share_infinite", "/control/share",
                       R"({"x":1e400,"y":1,"width":1,"height":1,"zoom":1,"path":"/a.mov"})", 400},
        RefusedControl{"malformed_json", "/control/choose-video", "{", 400}),
    ByName());

TEST_F(EnginePage, ControlsNeedThePageSessionFromTheEnginesOrigin) {
    // Without a session: neither the bearer nor a window token will do.
    std::string bearer = engine.bootstrap();
    std::string token = engine.window_token(bearer);
    EXPECT_EQ(post(engine.port(), "/control/choose-video", "{}").status, 401);
    EXPECT_EQ(post(engine.port(), "/control/choose-video", "{}", bearer).status, 401);
    // The refused POST must not use up the token either: the GET below still needs it to obtain
    // the cookie.
    EXPECT_EQ(post(engine.port(), "/control/choose-video?token=" + token, "{}").status, 401);

    Reply page = get(engine.port(), "/?token=" + token);
    std::string cookie = page.header("set-cookie").value_or("");
    std::string session = "Cookie: " + cookie.substr(0, cookie.find(';'));
    // The last origin shares the engine's scheme and address and differs only in the port, so
    // comparing hosts alone would not pass.
    for (const char* origin : {"http://localhost:1", "null", "http://127.0.0.1:1"}) {
        EXPECT_EQ(post(engine.port(), "/control/uninstall-request", "{}", std::nullopt,
                       {session, std::string("Origin: ") + origin})
                      .status,
                  403)
            << origin;
    }
    ASSERT_EQ(post(engine.port(), "/control/capture-access", "{}", std::nullopt, {session}).status, 200);
    // A refused uninstall request that printed anyway would be read here first, so this also shows
    // that the three above printed nothing.
    EXPECT_EQ(engine.process().next_line(), "clipvane:capture-access camera microphone");
}

// Access is checked as for the controls: 401 without a session, 403 for a foreign origin, and 400
// when the event has no name.
TEST_F(EnginePage, PageEventsAreLoggedOnOneLineForThePageSessionOnly) {
    std::string session = engine.session();
    EXPECT_EQ(post(engine.port(), "/page/event", R"({"name":"clipvane-imports","detail":{}})").status, 401);
    EXPECT_EQ(post(engine.port(), "/page/event", R"({"name":"x"})", std::nullopt, {session, "Origin: null"}).status,
              403);
    EXPECT_EQ(post(engine.port(), "/page/event", R"({"detail":1})", std::nullopt, {session}).status, 400);
    ASSERT_EQ(post(engine.port(), "/page/event",
                   R"({"name":"clipvane-imports","detail":{"added":1,"errors":["a\nclipvane:choose-video"]}})",
                   std::nullopt, {session})
                  .status,
              200);
    EXPECT_TRUE(engine.process().wait_stderr(
        "murk: page event clipvane-imports {\"added\":1,\"errors\":[\"a\\nclipvane:choose-video\"]}\n"));
    // Looked at only after the log line has arrived, when the event has been handled; a control
    // line from it would be on standard output.
    EXPECT_EQ(engine.process().stdout_text().find("clipvane:"), std::string::npos);
}

// A known path with the wrong method gives 405 and an unknown path 404, both with a valid session,
// so neither answer is an authentication failure.
TEST_F(EnginePage, GetOnAControlIsNotAllowed) {
    std::string session = engine.session();
    EXPECT_EQ(get(engine.port(), "/control/choose-video", {session}).status, 405);
    EXPECT_EQ(get(engine.port(), "/nothing-here", {session}).status, 404);
}

}  // namespace
}  // namespace murk_test
