// Restart: the program starts afresh in place, with its arguments, and only
// the standard streams pass to the new start.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Restart, StartsTheSameProgramAfresh) {
    char tmpl[] = "/tmp/cv-restart-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        gtktest::Child child({CV_RESTART_CHILD_BIN, "one", "two words"}, {{"CV_RESTART_MARK", tmpl}});
        ASSERT_TRUE(child.started());
        // Both lives write to the same output; only the second one ends.
        ASSERT_TRUE(child.wait_line({"second life"}, 60s)) << child.log();
        EXPECT_EQ(child.stop(0), 0) << child.log();
        EXPECT_NE(child.log().find("first life"), std::string::npos) << child.log();
    }
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "restarted with one two words, descriptor closed");
    std::filesystem::remove(tmpl);
}

// A program started with the session, before its display server takes clients, waits for it
// instead of failing: here the server starts a while after the program.
TEST(Restart, WaitsForADisplayThatIsStillStarting) {
    int display = 700;
    while (std::filesystem::exists("/tmp/.X" + std::to_string(display) + "-lock") ||
           std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)))
        ++display;
    const std::string name = ":" + std::to_string(display);
    char tmpl[] = "/tmp/cv-restart-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        gtktest::Child child({CV_RESTART_CHILD_BIN}, {{"CV_RESTART_MARK", tmpl}, {"DISPLAY", name}});
        ASSERT_TRUE(child.started());
        std::this_thread::sleep_for(150ms);
        gtktest::Child server({XVFB_BIN, name, "-nolisten", "tcp"}, {});
        ASSERT_TRUE(server.started());
        EXPECT_TRUE(child.wait_line({"second life"}, 60s)) << child.log();
        EXPECT_EQ(child.stop(0), 0) << child.log();
        // Asked to end, the server takes its lock and socket away with it.
        server.stop(SIGTERM);
    }
    std::filesystem::remove(tmpl);
}

}  // namespace
