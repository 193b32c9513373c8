// The real shell with the stand-in engine beside it, on the GTK backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "child.hpp"

#ifdef CV_KEYCHAIN_PROBE
#include "keyring/keyring_session.hpp"
#endif

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(EndToEnd, ShellOpensTheEnginesPageInItsMainWindowAndStopsTheEngineOnExit) {
#ifndef CV_SHELL_BIN
    GTEST_SKIP() << "built without the shell and the stand-in engine";
#else
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    char tmpl[] = "/tmp/cv-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::filesystem::path home = tmpl;
    std::vector<std::pair<std::string, std::string>> env{{"HOME", home.string()}, {"NO_AT_BRIDGE", "1"}};
#ifdef CV_KEYCHAIN_PROBE
    // A bus of its own without a keyring: the shell must not reach a keyring
    // of the machine's user (the run's bus would start one).
    keyring_test::KeyringSession bare;
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bare.bus_address());
#endif
    // The shell probes a free port and the engine binds it later; a test
    // running beside this one may take it in between. One more start then.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        gtktest::Child shell({CV_SHELL_BIN}, env);
        ASSERT_TRUE(shell.started());
        auto first = shell.wait_line(
            {"[engine] murk: listening on 127.0.0.1:", "[engine] murk: cannot listen on", "[engine] exited"}, 60s);
        ASSERT_TRUE(first) << shell.log();
        if (first->starts_with("[engine] murk: cannot listen on") && attempt == 1) continue;
        ASSERT_TRUE(first->starts_with("[engine] murk: listening on")) << shell.log();
        int port = std::stoi(first->substr(first->rfind(':') + 1));
        // The window link is minted with the bearer, then the main window loads it.
        auto page = shell.wait_line({"[engine] murk: GET / ", "[engine] exited"}, 60s);
        ASSERT_TRUE(page) << shell.log();
        EXPECT_EQ(*page, "[engine] murk: GET / 200") << shell.log();
        EXPECT_NE(shell.log().find("[engine] murk: POST /api/auth/window 200"), std::string::npos) << shell.log();
        EXPECT_TRUE(port_open(port));

        // A request to terminate runs the exit work: the engine goes too.
        EXPECT_EQ(shell.stop(SIGTERM), 128 + SIGTERM);
        auto end = std::chrono::steady_clock::now() + 10s;
        while (port_open(port) && std::chrono::steady_clock::now() < end) usleep(20000);
        EXPECT_FALSE(port_open(port)) << "the engine outlived the shell";
        break;
    }
    std::filesystem::remove_all(home);
#endif
}

}  // namespace
