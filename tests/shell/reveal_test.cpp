// Photos reveal: the line's grammar, and the tools run by stand-in scripts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine_output.hpp"
#include "file_wait.hpp"
#include "reveal.hpp"
#include "support/shell_fixture.hpp"

using namespace std::chrono_literals;

// White space around the line is trimmed, Unicode spaces included, and the lower-case prefix must
// be followed by a real space, not a tab. The accepted ids hold only ASCII letters, digits, "-"
// and "/"; a quote, dot, backslash or inner space refuses the whole line.
TEST(Reveal, ParseTakesTheIdAfterOneSpace) {
    // The longest id allowed: 200 characters pass, and one more gives nothing rather than a
    // shortened id.
    const std::string id200(200, 'a');
    struct Case {
        // A std::string can carry a NUL. In that row, 25 counts the 22 bytes up to and including
        // the space, then "A", the NUL and "B".
        std::string line;
        std::optional<std::string> id;
    } cases[] = {
        {"clipvane:reveal-photo 9F2C-41/L0/001", "9F2C-41/L0/001"},
        {"  clipvane:reveal-photo    ABC  ", "ABC"},
        {"\u3000clipvane:reveal-photo ABC\u00a0\t", "ABC"},
        {"clipvane:reveal-photo ABC\r", "ABC"},
        {"clipvane:reveal-photo", std::nullopt},
        {"clipvane:reveal-photo ", std::nullopt},
        {"clipvane:reveal-photo   \u2003", std::nullopt},
        {"clipvane:reveal-photoABC", std::nullopt},
        {"clipvane:reveal-photo\tABC", std::nullopt},
        {"clipvane:reveal-photo " + id200, id200},
        {"clipvane:reveal-photo " + id200 + "a", std::nullopt},
        {"clipvane:reveal-photo AB\"C", std::nullopt},
        {"clipvane:reveal-photo AB C", std::nullopt},
        {"clipvane:reveal-photo AB.C", std::nullopt},
        {"clipvane:reveal-photo Äbc", std::nullopt},
        {"clipvane:reveal-photo A\\B", std::nullopt},
        {"clipvane:reveal-photo AB'; do shell script \"x", std::nullopt},
        {std::string("clipvane:reveal-photo A\0B", 25), std::nullopt},
        {"CLIPVANE:reveal-photo ABC", std::nullopt},
        {"say clipvane:reveal-photo ABC", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(reveal::parse(c.line), c.id) << c.line;
}

namespace {

// Stand-in tools that record their arguments (NUL-separated, the file
// appearing whole) and end as told.
struct Tools {
    // Must stay above paths, which is built from it: members are initialised in the order they are
    // declared.
    TempDir dir;
    reveal::Tools paths{(dir.path() / "osascript").string(), (dir.path() / "open").string()};

    // The arguments are recorded before `ending` runs, so they can be read even when the script
    // fails or kills itself. "$0" is the script's own path, which puts the record beside it.
    void osascript(const std::string& ending) {
        write_script(paths.osascript,
                     "printf '%s\\0' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n" + ending + "\n");
    }
    void open(const std::string& ending = "exit 0") {
        write_script(paths.open, "printf '%s\\0' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n" + ending + "\n");
    }
    // No value means that the tool never ran. Each argument ends in a NUL, so the last one leaves
    // no empty entry behind it.
    static std::optional<std::vector<std::string>> args_of(const std::string& tool) {
        std::ifstream in(tool + ".args", std::ios::binary);
        if (!in) return std::nullopt;
        std::vector<std::string> out;
        std::string a;
        while (std::getline(in, a, '\0')) out.push_back(a);
        return out;
    }
};

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Tests compare all of stderr with this line, so a second message or a repeat fails them.
const std::string fallback_line = "[shell] couldn't show the short in Photos; opening Photos\n";

}  // namespace

TEST(Reveal, SuccessfulScriptIsAllThatRuns) {
    ShellFixture f;
    Tools t;
    t.osascript("exit 0");
    // The tool is there and would work, so a missing record means that it wasn't called.
    t.open();
    reveal::run("9F2C-41/L0/001", t.paths);
    // The whole script is one argument after "-e". The id stands inside an AppleScript string,
    // which is why parse must refuse quotes and backslashes.
    EXPECT_EQ(Tools::args_of(t.paths.osascript),
              (std::vector<std::string>{"-e",
                                        "tell application \"Photos\"\n  activate\n"
                                        "  spotlight media item id \"9F2C-41/L0/001\"\nend tell"}));
    EXPECT_FALSE(Tools::args_of(t.paths.open));
    EXPECT_EQ(f.stderr_text(), "");
}

// However osascript fails, the result is the same: one line, then open with the Photos bundle id.
// When open fails as well, no second line is written.
TEST(Reveal, FailedScriptWritesOneLineAndOpensPhotos) {
    struct Case {
        const char* name;
        std::optional<std::string> osascript;  // nothing: the tool is absent
        std::string open;
    } cases[] = {
        {"non-zero status", "exit 1", "exit 0"},
        {"killed by a signal", "kill -9 $$", "exit 0"},
        {"tool absent, as on Linux", std::nullopt, "exit 0"},
        {"open fails too", "exit 3", "exit 5"},
    };
    for (auto& c : cases) {
        // A new fixture and folder for each row keep the output and records of the row before out
        // of this one.
        ShellFixture f;
        Tools t;
        if (c.osascript) t.osascript(*c.osascript);
        t.open(c.open);
        reveal::run("ABC", t.paths);
        EXPECT_EQ(f.stderr_text(), fallback_line) << c.name;
        // Nothing waits here, so run must not return before open has left its record.
        EXPECT_EQ(Tools::args_of(t.paths.open), (std::vector<std::string>{"-b", "com.apple.Photos"})) << c.name;
    }
}

TEST(Reveal, BothToolsAbsentLeavesOnlyTheLine) {
    ShellFixture f;
    TempDir dir;
    reveal::run("ABC", {(dir.path() / "osascript").string(), (dir.path() / "open").string()});
    EXPECT_EQ(f.stderr_text(), fallback_line);
}

TEST(Reveal, RevealRunsOnItsOwnThread) {
    ShellFixture f;
    Tools t;
    // The tool waits for the test: the caller must not wait for it.
    // It reads a line from a named pipe that the test writes only after
    // `reveal` has returned.
    ASSERT_EQ(::mkfifo((t.paths.osascript + ".go").c_str(), 0600), 0);
    // Exit status 1 leads to the fallback, whose line and call of open show that the thread went
    // on after the caller had returned.
    write_script(t.paths.osascript, "read line < \"$0.go\"\nexit 1\n");
    t.open();
    reveal::reveal("ABC", t.paths);
    // Opening the pipe for writing blocks until the script opens it for reading. Had reveal waited
    // for the tool, the test would never get here.
    std::ofstream(t.paths.osascript + ".go").put('\n');
    ASSERT_TRUE(f.wait_for_stderr(fallback_line));
    // The line may be out before open has run, so its record needs a wait of its own.
    ASSERT_TRUE(cv_testing::wait_for_file(t.paths.open + ".args"));
    EXPECT_EQ(Tools::args_of(t.paths.open), (std::vector<std::string>{"-b", "com.apple.Photos"}));
    EXPECT_EQ(count(f.stderr_text(), fallback_line), 1);
}

TEST(Reveal, EngineLineOnThisSystemEndsInTheFailureLine) {
    if (std::filesystem::exists("/usr/bin/osascript")) GTEST_SKIP() << "osascript is present here";
    ShellFixture f;
    auto& app = f.build();
    auto w = app.build_window({.label = "main"});
    ASSERT_TRUE(w);
    auto lines = main_::default_control_lines(app, *w);
    main_::dispatch_control_lines("clipvane:reveal-photo 9F2C-41/L0/001\n", lines);
    // The quote makes parse refuse this id, so the line starts nothing and adds no second message
    // to stderr.
    main_::dispatch_control_lines("clipvane:reveal-photo 9F2C\"; rm -rf /\n", lines);
    ASSERT_TRUE(f.wait_for_stderr(fallback_line));
    EXPECT_EQ(f.stderr_text(), fallback_line);
}
