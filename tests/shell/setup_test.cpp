// Setup: the main window, the engine's command line and environment, and
// the helpers free_port and engine_path.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_state.hpp"
#include "file_wait.hpp"
#include "fake_keychain.hpp"
#include "setup.hpp"
#include "support/shell_fixture.hpp"
#include "updates.hpp"
#include "workspace_key.hpp"

namespace main_ {

namespace {

// A file that cannot be opened gives an empty string, not an error, so a caller that polls on the
// size just sees zero until the file appears.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using cv_testing::wait_for_file;

// An engine that records its arguments and environment, then waits for its
// standard input to close.
struct RecordingEngine {
    // Must stay declared before `out`: members are initialised in declaration order, and the
    // initialiser of `out` asks this fixture for its folder.
    ShellFixture f;
    std::filesystem::path out = f.exe_dir() / "out";
    RecordingEngine() {
        std::filesystem::create_directory(out);
        // The order inside the script matters. Arguments go to a temporary name, the environment
        // is written next, and the rename comes last, so once `args` exists both files are
        // complete. The closing `cat` keeps the process alive until its standard input is closed.
        write_script(f.exe_dir() / "murk", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() +
                                               "/args.tmp'\n"
                                               "env > '" +
                                               out.string() +
                                               "/env'\n"
                                               "mv '" +
                                               out.string() + "/args.tmp' '" + out.string() +
                                               "/args'\n"
                                               "cat > /dev/null\n");
    }
    // Waits for the renamed file, then takes one argument per line, so an argument holding a
    // newline would count as two. The wait uses EXPECT because ASSERT cannot return from a
    // function with a result; after a time-out the vector is simply empty.
    std::vector<std::string> args() {
        EXPECT_TRUE(wait_for_file(out / "args"));
        std::vector<std::string> v;
        std::istringstream in(read_file(out / "args"));
        for (std::string line; std::getline(in, line);) v.push_back(line);
        return v;
    }
    std::map<std::string, std::string> env() {
        // Called only for its wait: the script finishes `env` before it renames `args`, so `env`
        // can be read whole afterwards.
        args();
        std::map<std::string, std::string> m;
        std::istringstream in(read_file(out / "env"));
        for (std::string line; std::getline(in, line);) {
            // Splits at the first equals sign, so a value may hold more of them: `A=b=c` gives `A`
            // the value `b=c`. Lines without one, such as the tail of a multi-line value, are
            // dropped.
            auto eq = line.find('=');
            if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return m;
    }
};

// Sets a variable for the length of a scope, or removes it when the value is null, and puts the
// earlier state back at the end. The environment belongs to the whole process, so other threads
// must not read or change it meanwhile.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, since `setenv` may invalidate the pointer
        // that `getenv` returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Empty means the variable did not exist, which differs from existing with an empty value: the
    // destructor removes it in the first case and sets it in the second.
    std::optional<std::string> old_;
};

}  // namespace

TEST(Setup, BuildsTheMainWindowOnTheSplashPage) {
    RecordingEngine e;
    auto& app = e.f.build();
    ASSERT_TRUE(setup(app));
    auto w = e.f.window("main");
    ASSERT_TRUE(w);
    const auto& d = w->description();
    EXPECT_EQ(d.label, "main");
    EXPECT_EQ(d.content.kind, platform::WindowContent::Kind::App);
    EXPECT_EQ(d.content.location, "index.html");
    EXPECT_EQ(d.title, "Clipvane");
    EXPECT_EQ(d.title_bar, platform::TitleBarStyle::Overlay);
    EXPECT_TRUE(d.hidden_title);
    ASSERT_TRUE(d.traffic_light_inset);
    EXPECT_EQ(d.traffic_light_inset->x, 20);
    EXPECT_EQ(d.traffic_light_inset->y, 26);
    EXPECT_EQ(d.inner_size->width, 1280);
    EXPECT_EQ(d.inner_size->height, 860);
    EXPECT_EQ(d.min_inner_size->width, 960);
    EXPECT_EQ(d.min_inner_size->height, 640);
    ASSERT_TRUE(d.on_navigation);
    // ASSERT rather than EXPECT, because the next line indexes the first script and would read out
    // of bounds if there were none.
    ASSERT_EQ(d.init_scripts.size(), 2u);
    EXPECT_EQ(d.init_scripts[0], "window.__cvLaunch = \"first\";");  // a fresh home

    ASSERT_TRUE(app.state<SettingsMenu>());
    // The item exists once setup returns, but starts out disabled.
    EXPECT_FALSE(app.state<SettingsMenu>()->item.enabled());
    ASSERT_TRUE(app.state<updates::CheckMenu>());
    EXPECT_TRUE(e.f.backend().installed_menu());
    EXPECT_TRUE(app.state<Engine>()->child);
}

TEST(Setup, RestoresTheMainWindowsSavedState) {
    RecordingEngine e;
    auto& app = e.f.build();
    // An output stream does not create folders, so the configuration folder has to exist first.
    // The state file must also be in place before `setup`, which builds the window.
    std::filesystem::create_directories(app.paths().config);
    std::ofstream(app.paths().config / ".window-state.json")
        << R"({"main":{"width":1500,"height":900,"x":10,"y":20,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})";
    ASSERT_TRUE(setup(app));
    auto w = e.f.window("main");
    EXPECT_EQ(w->restored_flags(), platform::state_flags::all);
    // The width in the file, 1500, differs from the 1280 a window gets without saved state, so
    // this value can only have come from the file.
    EXPECT_EQ(platform::Window(w).inner_size()->width, 1500u);
}

TEST(Setup, StartsTheEngineWithFourArgumentsWithoutUi) {
    RecordingEngine e;
    auto& app = e.f.build();
    ASSERT_TRUE(setup(app));
    auto args = e.args();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "serve");
    EXPECT_EQ(args[1], "--shell-startup-url");
    EXPECT_EQ(args[2], "--port");
    // `stoi` throws if the text does not begin with a number, which also fails the test.
    int port = std::stoi(args[3]);
    EXPECT_GT(port, 0);
    EXPECT_LT(port, 65536);
    // `stoi` ignores whatever follows the digits and accepts leading zeros. Turning the number
    // back into text catches both: `80x` would read as 80, whose text `80` is not the argument.
    EXPECT_EQ(std::to_string(port), args[3]);
}

TEST(Setup, UiFolderWithoutIndexIsNotPassed) {
    RecordingEngine e;
    // The folder is there but empty. The count of four below shows that the folder alone does not
    // add the `--ui` pair.
    std::filesystem::create_directories(e.f.exe_dir() / "ui");
    auto& app = e.f.build();
    ASSERT_TRUE(setup(app));
    EXPECT_EQ(e.args().size(), 4u);
}

TEST(Setup, UiFolderWithIndexIsPassed) {
    RecordingEngine e;
    std::filesystem::create_directories(e.f.exe_dir() / "ui");
    std::ofstream(e.f.exe_dir() / "ui" / "index.html") << "<html></html>";
    auto& app = e.f.build();
    ASSERT_TRUE(setup(app));
    auto args = e.args();
    // The four usual arguments plus `--ui` and its folder, which come after the port.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[4], "--ui");
    EXPECT_EQ(args[5], (e.f.exe_dir() / "ui").string());
}

TEST(Setup, UiPathThatIsNotUtf8IsPassedWithReplacementCharacters) {
    // The engine lies in a folder whose name is not UTF-8.
    TempDir parent;
    // The literal is split after `\xff` because a hex escape takes in every hex digit that
    // follows; joined up, the `d` of `dir` would become part of it.
    auto odd = parent.path() / std::string(
                                   "res\xff"
                                   "dir");
    std::filesystem::create_directories(odd / "ui");
    std::ofstream(odd / "ui" / "index.html") << "<html></html>";
    ShellFixture f(odd);
    auto out = parent.path() / "args";
    // Written under a temporary name and then renamed, so the wait below cannot see a half-written
    // list.
    write_script(odd / "murk", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + ".tmp'; mv '" +
                                   out.string() + ".tmp' '" + out.string() + "'; cat >/dev/null\n");
    auto& app = f.build();
    ASSERT_TRUE(setup(app));
    ASSERT_TRUE(wait_for_file(out));
    auto text = read_file(out);
    // EF BF BD is the UTF-8 form of U+FFFD, which takes the place of the one bad byte. The newline
    // in the pattern makes sure the argument ends at `ui`. This literal is split for the same
    // reason as the folder name.
    EXPECT_NE(text.find("res\xEF\xBF\xBD"
                        "dir/ui\n"),
              std::string::npos)
        << text;
}

TEST(Setup, EngineEnvironmentAddsPathAndServiceAddresses) {
    RecordingEngine e;
    auto& app = e.f.build();
    ASSERT_TRUE(setup(app));
    auto env = e.env();
    EXPECT_EQ(env["PATH"], engine_path());
    // Indexing the map gives an empty string for a variable that is absent, so a missing address
    // fails the check instead of throwing. Indexing also inserts the name, which is why absence is
    // tested with `contains` further down.
    EXPECT_TRUE(env["MURK_TELEMETRY_URL"].starts_with("https://"));
    EXPECT_TRUE(env["MURK_EDITS_URL"].starts_with("https://"));
    // No key line: the variable is absent, not "0".
    EXPECT_FALSE(env.contains("MURK_WORKSPACE_KEY_STDIN"));
    EXPECT_TRUE(env.contains("HOME")) << "the shell's environment is inherited";
}

TEST(Setup, HandsTheStoredKeyLineToTheEnginesStandardInputOnly) {
    auto chain = std::make_shared<platform::fake::FakeKeychain>();
    platform::keychain::SecretBytes key(48, 0x05);
    chain->hold(key);
    // `install` hands back the keychain that was active before; the last line of the test puts it
    // back so that later tests do not see this key.
    auto before = platform::keychain::install(chain);
    RecordingEngine e;
    // Replaces the recording script with one that also saves its standard input. It writes no
    // `args` file, so `args()` and `env()` of the fixture would only time out here.
    write_script(e.f.exe_dir() / "murk", "env > '" + e.out.string() +
                                             "/env.tmp'\n"
                                             "mv '" +
                                             e.out.string() + "/env.tmp' '" + e.out.string() +
                                             "/env'\n"
                                             "cat > '" +
                                             e.out.string() + "/stdin'\n");
    auto& app = e.f.build();
    ASSERT_TRUE(setup(app));
    ASSERT_TRUE(wait_for_file(e.out / "env"));
    // The newlines on both sides make this match a whole line, so a longer name or a value such as
    // `10` does not pass.
    EXPECT_NE(read_file(e.out / "env").find("\nMURK_WORKSPACE_KEY_STDIN=1\n"), std::string::npos);
    auto line = workspace_key::handoff_line(key);
    // `stdin` grows in place while `cat` copies, as there is no rename to mark its end. Its size
    // is therefore polled until the whole line can have arrived.
    ASSERT_TRUE(cv_testing::wait_in_folder(e.out, [&] { return read_file(e.out / "stdin").size() >= line.size(); }));
    EXPECT_EQ(read_file(e.out / "stdin"), line);
    // Searching for just the first 32 characters also catches a line that was logged only in part.
    EXPECT_EQ(e.f.stderr_text().find(line.substr(0, 32)), std::string::npos);
    platform::keychain::install(before);
}

TEST(Setup, MissingEngineIsFatal) {
    // No script is written into the executable's folder, so there is no engine to start.
    ShellFixture f;
    auto& app = f.build();
    auto r = setup(app);
    ASSERT_FALSE(r);
    EXPECT_FALSE(app.state<Engine>()->child);
}

TEST(Setup, WindowThatCannotBeBuiltIsFatal) {
    RecordingEngine e;
    auto& app = e.f.build();
    e.f.backend().fail_create_window("no display");
    auto r = setup(app);
    ASSERT_FALSE(r);
    // The backend's own text comes through `setup` unchanged.
    EXPECT_EQ(r.error(), "no display");
}

TEST(EnginePath, OrderAndFallbacks) {
    {
        ScopedEnv home("HOME", "/Users/ana");
        ScopedEnv path("PATH", "/usr/bin:/bin");
        EXPECT_EQ(engine_path(),
                  "/opt/homebrew/bin:/usr/local/bin:/Users/ana/.local/bin:/Users/ana/.cargo/bin:/usr/bin:/bin");
    }
    {
        // Without HOME the two home folders are still listed, built on an empty prefix:
        // `/.local/bin` and `/.cargo/bin`.
        ScopedEnv home("HOME", nullptr);
        ScopedEnv path("PATH", "/usr/bin");
        EXPECT_EQ(engine_path(), "/opt/homebrew/bin:/usr/local/bin:/.local/bin:/.cargo/bin:/usr/bin");
    }
    {
        ScopedEnv home("HOME", "/h");
        // Without PATH the result must not end in a colon, because an empty entry in a search path
        // means the current folder.
        ScopedEnv path("PATH", nullptr);
        EXPECT_EQ(engine_path(), "/opt/homebrew/bin:/usr/local/bin:/h/.local/bin:/h/.cargo/bin");
    }
    {
        // Duplicates stay; nothing is checked for existence.
        ScopedEnv home("HOME", "/h");
        ScopedEnv path("PATH", "/usr/local/bin");
        EXPECT_EQ(engine_path(), "/opt/homebrew/bin:/usr/local/bin:/h/.local/bin:/h/.cargo/bin:/usr/local/bin");
    }
    {
        // A HOME that is not valid UTF-8 gives the same result as one that is not set.
        ScopedEnv home("HOME", "/h\xff");
        ScopedEnv path("PATH", "/x");
        EXPECT_EQ(engine_path(), "/opt/homebrew/bin:/usr/local/bin:/.local/bin:/.cargo/bin:/x");
    }
}

TEST(FreePort, GivesABindableLoopbackPort) {
    auto port = free_port();
    // Zero has to be ruled out first: binding to port 0 asks the system to pick a port, so the
    // check below would pass without proving anything.
    ASSERT_NE(port, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Succeeds only if `free_port` has already closed any socket it used to find the port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

}  // namespace main_
