// The engine as a process: command line, start-up link, workspace key line,
// the test settings of the environment, signals.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/param_name.hpp"
#include "support/running_engine.hpp"

namespace murk_test {
namespace {

struct BadArgs {
    const char* name;
    std::vector<std::string> args;
};

class EngineBadArguments : public ::testing::TestWithParam<BadArgs> {};

// Nothing here stops the process, so it has to end by itself. Standard output must stay empty
// because its first line is where a caller looks for the link; the reason goes to standard error.
TEST_P(EngineBadArguments, ExitWith64AndSayWhyWithoutALink) {
    MurkProcess murk(GetParam().args);
    ExitStatus status = murk.wait();
    EXPECT_EQ(status.code, 64);
    EXPECT_EQ(murk.stdout_text(), "");
    EXPECT_NE(murk.stderr_text().find("murk: "), std::string::npos);
}

// Apart from the empty list, each entry is the working line "serve --shell-startup-url --port
// 9000" with one thing spoiled, so the refusal has a single cause. 0 and 65536 lie just outside
// the port range 1 to 65535, and "80a" catches a parser that stops at the first non-digit.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineBadArguments,
    ::testing::Values(BadArgs{"none", {}}, BadArgs{"other_command", {"run", "--shell-startup-url", "--port", "9000"}},
                      BadArgs{"no_port", {"serve", "--shell-startup-url"}},
                      BadArgs{"port_without_value", {"serve", "--shell-startup-url", "--port"}},
                      BadArgs{"port_not_a_number", {"serve", "--shell-startup-url", "--port", "80a"}},
                      BadArgs{"port_zero", {"serve", "--shell-startup-url", "--port", "0"}},
                      BadArgs{"port_too_large", {"serve", "--shell-startup-url", "--port", "65536"}},
                      BadArgs{"port_negative", {"serve", "--shell-startup-url", "--port", "-1"}},
                      BadArgs{"port_twice", {"serve", "--shell-startup-url", "--port", "9000", "--port", "9001"}},
                      BadArgs{"no_startup_url_flag", {"serve", "--port", "9000"}},
                      BadArgs{"ui_without_value", {"serve", "--shell-startup-url", "--port", "9000", "--ui"}},
                      BadArgs{"unknown_flag", {"serve", "--shell-startup-url", "--port", "9000", "--verbose"}}),
    ByName());

// Runs two engines side by side, so that equal tokens would show up as well as a port clash.
TEST(EngineStartup, PrintsOneLinkOnItsOwnPortWithARandomToken) {
    RunningEngine first;
    RunningEngine second;
    // regex_match needs the whole line to fit, so text before or after the link fails too; the
    // token is exactly 64 lower-case hex digits.
    std::regex shape(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first.link(), m, shape)) << first.link();
    EXPECT_EQ(m[1].str(), std::to_string(first.port()));
    EXPECT_NE(first.startup_token(), second.startup_token());
    EXPECT_TRUE(first.process().wait_stderr("listening on 127.0.0.1:" + std::to_string(first.port())));
}

// Holds a port with a listening socket of its own and starts the engine on it. The socket stays
// open until the engine has ended, or the port would be free again.
TEST(EngineStartup, PortInUseEndsWith69AndNoLink) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0 from the initialiser, so the kernel picks a free port; getsockname()
    // below then writes the chosen one into addr.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    MurkProcess murk(serve_args(ntohs(addr.sin_port)));
    EXPECT_EQ(murk.wait().code, 69);
    EXPECT_EQ(murk.stdout_text(), "");
    EXPECT_NE(murk.stderr_text().find("cannot listen on 127.0.0.1:"), std::string::npos);
    ::close(fd);
}

TEST(EngineStartup, UiFolderIsServedOnlyToAPageSession) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("murk-ui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of the statement, so the page is written and
    // closed before the engine starts.
    std::ofstream(dir / "index.html") << "<p>ui folder page</p>";

    RunningEngine engine(Env{}, {"--ui", dir.string()});
    EXPECT_EQ(get(engine.port(), "/ui/index.html").status, 401);
    std::string cookie = engine.session();
    Reply page = get(engine.port(), "/ui/index.html", {cookie});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>ui folder page</p>");
    // get() sends the target as it stands, so the ".." parts reach the engine. Dividing by 100
    // accepts any 4xx answer, since the exact refusal does not matter.
    EXPECT_EQ(get(engine.port(), "/ui/../../etc/passwd", {cookie}).status / 100, 4);
    std::filesystem::remove_all(dir);
}

// The engine still prints its link and only notes on standard error that the folder is not served.
TEST(EngineStartup, MissingUiFolderIsNotFatal) {
    RunningEngine engine(Env{}, {"--ui", "/nonexistent/murk-ui"});
    EXPECT_FALSE(engine.startup_token().empty());
    EXPECT_TRUE(engine.process().wait_stderr("/ui/ is not served"));
}

// ---- workspace key line ----

constexpr std::string_view good_key_first = "00112233445566778899aabbccddeeff";
// 64 hex digits, against 32 in the first half, so the two halves can be told apart by length
// alone.
constexpr std::string_view good_key_rest = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct KeyCase {
    const char* name;
    std::string written;  // what the shell writes before closing nothing
    // When false the pipe stays open, so the engine has to act on the newline and must not wait
    // for end of input.
    bool close_after;     // close standard input after writing
    const char* logged;
};

class EngineWorkspaceKey : public ::testing::TestWithParam<KeyCase> {};

// The link has to come in every case: a malformed key is reported on standard error but does not
// stop the engine.
TEST_P(EngineWorkspaceKey, ChecksTheLineAndNeverPrintsIt) {
    const KeyCase& c = GetParam();
    std::uint16_t port = free_port();
    MurkProcess murk(serve_args(port), {{"MURK_WORKSPACE_KEY_STDIN", "1"}});
    murk.write_stdin(c.written);
    if (c.close_after) murk.close_stdin();

    auto link = murk.next_line();
    ASSERT_TRUE(link.has_value()) << murk.stderr_text();
    EXPECT_TRUE(link->starts_with("http://127.0.0.1:"));
    EXPECT_TRUE(murk.wait_stderr(c.logged)) << murk.stderr_text();

    // The engine is ended before its output is searched, so lines written during shutdown are
    // covered too.
    murk.send(SIGTERM);
    murk.wait();
    for (const std::string& out : {murk.stdout_text(), murk.stderr_text()}) {
        EXPECT_EQ(out.find(good_key_first), std::string::npos) << out;
        EXPECT_EQ(out.find(good_key_rest), std::string::npos) << out;
        // The upper-case entry differs from good_key_rest, so the search above would miss it if it
        // were printed; this looks for its own digits.
        EXPECT_EQ(out.find("ABCDEF"), std::string::npos) << out;
    }
}

// The accepted form: 32 lower-case hex digits, a colon, 64 more and a single newline.
std::string key_line() { return std::string(good_key_first) + ":" + std::string(good_key_rest) + "\n"; }

// The upper-case entry replaces the first 38 digits and keeps the remaining 26, so its length is
// still 64 and only the letter case can be at fault. The carriage return shows that the line is
// not trimmed before the check, and the empty entry that end of input without a line counts as
// malformed.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineWorkspaceKey,
    ::testing::Values(KeyCase{"well_formed_pipe_left_open", key_line(), false, "workspace key received"},
                      KeyCase{"well_formed_then_closed", key_line(), true, "workspace key received"},
                      KeyCase{"upper_case_hex",
                              std::string(good_key_first) + ":" + "0F1E2D3C4B5A69788796A5B4C3D2E1F0ABCDEF" +
                                  std::string(good_key_rest.substr(38)) + "\n",
                              true, "workspace key malformed"},
                      KeyCase{"carriage_return",
                              std::string(good_key_first) + ":" + std::string(good_key_rest) + "\r\n", true,
                              "workspace key malformed"},
                      KeyCase{"halves_swapped", std::string(good_key_rest) + ":" + std::string(good_key_first) + "\n",
                              true, "workspace key malformed"},
                      KeyCase{"no_line_at_all", "", true, "workspace key malformed"}),
    ByName());

TEST(EngineWorkspaceKeyOff, StandardInputIsNotReadWithoutTheSetting) {
    // With the setting absent (or not "1") the engine must not wait for a line:
    // standard input stays open and empty, and the link still comes.
    for (const char* value : {"", "0", "true"}) {
        Env env;
        // The empty string stands for leaving the variable out, not for setting it to an empty
        // value.
        if (*value != '\0') env.emplace_back("MURK_WORKSPACE_KEY_STDIN", value);
        RunningEngine engine(env);
        EXPECT_FALSE(engine.startup_token().empty());
        EXPECT_EQ(engine.process().stderr_text().find("workspace key"), std::string::npos);
    }
}

// ---- settings for tests ----

TEST(EngineKnobs, ExitBeforeLinkEndsWithThatStatusAfterTakingTheKey) {
    for (int status : {75, 78, 0}) {
        MurkProcess murk(serve_args(free_port()), {{"MURK_STANDIN_EXIT_BEFORE_LINK", std::to_string(status)},
                                                   {"MURK_WORKSPACE_KEY_STDIN", "1"}});
        murk.write_stdin(key_line());
        EXPECT_EQ(murk.wait().code, status);
        EXPECT_EQ(murk.stdout_text(), "");
        EXPECT_NE(murk.stderr_text().find("workspace key received"), std::string::npos);
    }
}

// 256 is one more than an exit status can hold, and a variable that is set but empty is refused
// too. The import errors fail in three ways: text that is not JSON, a number as an object's value,
// and an array in place of an object.
TEST(EngineKnobs, UnusableValuesAreRefusedWith64) {
    for (auto [name, value] : Env{{"MURK_STANDIN_LINK_DELAY_MS", "soon"},
                                  {"MURK_STANDIN_LINK_DELAY_MS", "-5"},
                                  {"MURK_STANDIN_EXIT_BEFORE_LINK", "256"},
                                  {"MURK_STANDIN_EXIT_BEFORE_LINK", ""},
                                  {"MURK_STANDIN_IMPORT_ERRORS", "/x/a.mov"},
                                  {"MURK_STANDIN_IMPORT_ERRORS", R"({"/x/a.mov": 5})"},
                                  {"MURK_STANDIN_IMPORT_ERRORS", R"(["/x/a.mov"])"}}) {
        MurkProcess murk(serve_args(free_port()), {{name, value}});
        EXPECT_EQ(murk.wait().code, 64) << name << "=" << value;
        EXPECT_EQ(murk.stdout_text(), "");
    }
}

TEST(EngineKnobs, DelayedLinkStillComes) {
    std::uint16_t port = free_port();
    MurkProcess murk(serve_args(port), {{"MURK_STANDIN_LINK_DELAY_MS", "300"}});
    auto link = murk.next_line();
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link->starts_with("http://127.0.0.1:" + std::to_string(port) + "/?token="));
}

// The delay is an hour, so the engine can end in time only if the signal interrupts the wait.
TEST(EngineKnobs, SignalDuringTheDelayEndsCleanlyWithoutALink) {
    std::uint16_t port = free_port();
    MurkProcess murk(serve_args(port), {{"MURK_STANDIN_LINK_DELAY_MS", "3600000"}});
    // Once the port answers, the engine is inside its delay: it serves while
    // the link waits.
    for (int i = 0; i < 2000; ++i) {
        try {
            // A 400 for the empty object proves that the engine is answering. Until it listens,
            // the refused connection makes post() throw, and the loop tries again 5 ms later.
            if (post(port, "/api/auth/bootstrap", "{}").status == 400) break;
        } catch (const std::exception&) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
    }
    murk.send(SIGTERM);
    EXPECT_EQ(murk.wait().code, 0);
    EXPECT_EQ(murk.stdout_text(), "");
}

// RunningEngine takes the first printed line as its link, whatever it says, so link() holds the
// extra line here and the real link is the next one.
TEST(EngineKnobs, PrintsExtraLinesAroundTheLink) {
    RunningEngine engine(
        Env{{"MURK_STANDIN_PRINT_BEFORE", "before the link"}, {"MURK_STANDIN_PRINT", "clipvane:choose-video"}});
    EXPECT_EQ(engine.link(), "before the link");
    auto link = engine.process().next_line();
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link->starts_with("http://127.0.0.1:"));
    EXPECT_EQ(engine.process().next_line(), "clipvane:choose-video");
}

// ---- signals ----

struct SignalCase {
    const char* name;
    int signal;
    std::optional<int> code;
    // Set when the signal itself ends the process; in each entry below exactly one of code and
    // by_signal has a value.
    std::optional<int> by_signal;
};

class EngineSignals : public ::testing::TestWithParam<SignalCase> {};

// Both optionals are compared, so an engine killed by SIGTERM fails the test just as one that
// exits with the wrong code does.
TEST_P(EngineSignals, EndTheEngine) {
    RunningEngine engine;
    std::string bearer = engine.bootstrap();  // a served request before the end
    engine.process().send(GetParam().signal);
    ExitStatus status = engine.process().wait();
    EXPECT_EQ(status.code, GetParam().code);
    EXPECT_EQ(status.signal, GetParam().by_signal);
}

// SIGTERM and SIGINT can be handled, and the engine is expected to exit with 0. SIGKILL cannot be
// caught, so there is no exit code, only the signal.
INSTANTIATE_TEST_SUITE_P(Table, EngineSignals,
                         ::testing::Values(SignalCase{"term", SIGTERM, 0, std::nullopt},
                                           SignalCase{"interrupt", SIGINT, 0, std::nullopt},
                                           SignalCase{"kill", SIGKILL, std::nullopt, SIGKILL}),
                         ByName());

}  // namespace
}  // namespace murk_test
