// Restart: the program starts afresh in place, with its arguments, and only
// the standard streams pass to the new start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace
