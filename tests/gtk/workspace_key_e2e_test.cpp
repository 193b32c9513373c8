// The real shell with the stand-in engine, on a private bus with a real
// gnome-keyring: every launch hands the engine the same key line, and the
// key shows up nowhere else.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.hpp"

#if defined(CV_SHELL_BIN) && defined(CV_KEYCHAIN_PROBE)
#include "keyring/keyring_session.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[maybe_unused]] std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EndToEnd, EveryLaunchHandsTheEngineTheSameKeyFromTheKeyringAndNothingElseHoldsIt) {
#if !defined(CV_SHELL_BIN) || !defined(CV_KEYCHAIN_PROBE)
    GTEST_SKIP() << "built without the shell, the stand-in engine or the keychain";
#else
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    keyring_test::KeyringSession session;
    ASSERT_TRUE(session.start_keyring());

    // The shell runs the engine found beside it: a copy of the shell, and
    // beside it a "murk" that notes the line it is handed before passing it
    // on to the stand-in engine. The script becomes the engine (exec, no
    // pipeline), so the shell's kill ends it and nothing outlives the test.
    auto bundle = session.root() / "bundle";
    auto received = session.root() / "received";
    fs::create_directories(bundle);
    fs::copy_file(CV_SHELL_BIN, bundle / "murk-engine-app");
    {
        std::ofstream murk(bundle / "murk");
        murk << "#!/bin/sh\n"
                "if [ \"$MURK_WORKSPACE_KEY_STDIN\" != 1 ]; then exec '" CV_STANDIN_MURK
                "' \"$@\"; fi\n"
                "IFS= read -r line\n"
                "printf '%s\\n' \"$line\" >> '"
             << received.string()
             << "'\n"
                "exec '" CV_STANDIN_MURK "' \"$@\" <<EOF\n$line\nEOF\n";
    }
    fs::permissions(bundle / "murk", fs::perms::owner_all);

    std::string logs;
    for (int launch = 0; launch < 2; ++launch) {
        auto env = session.env();
        env.emplace_back("NO_AT_BRIDGE", "1");
        gtktest::Child shell({(bundle / "murk-engine-app").string()}, env);
        ASSERT_TRUE(shell.started());
        auto taken = shell.wait_line({"[engine] murk: workspace key", "[workspace-key]", "[engine] exited"}, 60s);
        ASSERT_TRUE(taken) << shell.log();
        EXPECT_EQ(*taken, "[engine] murk: workspace key received") << shell.log();
        shell.stop(SIGTERM);
        while (shell.wait_line({"\x01"}, 5s)) {}
        logs += shell.log();
    }

    auto lines = read_all(received);
    ASSERT_EQ(lines.size(), 2 * 98u) << lines;
    auto first = lines.substr(0, 98), second = lines.substr(98);
    EXPECT_EQ(first, second);
    auto items = keyring_test::probe(session, {"show"});
    EXPECT_EQ(std::count(items.out.begin(), items.out.end(), '\n'), 1) << items.out;

    // Neither half of the key in any log line, nor in any file under the home
    // folder (markers, window state, the keyring's own encrypted file).
    auto front = first.substr(0, 32), back = first.substr(33, 64);
    EXPECT_EQ(logs.find(front), std::string::npos) << logs;
    EXPECT_EQ(logs.find(back), std::string::npos) << logs;
    std::string raw;
    for (std::size_t i = 0; i + 1 < 97; i += 2) {
        if (i == 32) ++i;
        raw.push_back(static_cast<char>(std::stoi(first.substr(i, 2), nullptr, 16)));
    }
    ASSERT_EQ(raw.size(), 48u);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(session.root() / "home")) {
        if (!entry.is_regular_file()) continue;
        ++files;
        auto text = read_all(entry.path());
        EXPECT_EQ(text.find(front), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(back), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(raw.substr(0, 16)), std::string::npos) << entry.path();
    }
    EXPECT_GT(files, 0);
#endif
}

}  // namespace
