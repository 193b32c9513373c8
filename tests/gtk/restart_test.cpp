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
#include "gtk_backend.hpp"

namespace {

using namespace std::chrono_literals;

// Runs only as the child of the test below, once before and once after the restart.
TEST(Restart, Helper) {
    const char* mark = std::getenv("CV_RESTART_MARK");
    if (!mark) GTEST_SKIP() << "only run by Restart.StartsTheSameProgramAfresh";
    if (const char* again = std::getenv("CV_RESTART_FD")) {
        int fd = std::atoi(again);
        bool closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        std::ofstream(mark) << (closed ? "restarted, descriptor closed" : "restarted, descriptor leaked");
        return;
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately inheritable
    setenv("CV_RESTART_FD", std::to_string(fds[0]).c_str(), 1);
    auto backend = platform::gtk::GtkBackend::create();
    ASSERT_TRUE(backend) << backend.error();
    (*backend)->restart();
}

TEST(Restart, StartsTheSameProgramAfresh) {
    if (std::getenv("CV_RESTART_MARK")) GTEST_SKIP();
    char tmpl[] = "/tmp/cv-restart-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    {
        gtktest::Child child({self, "--gtest_filter=Restart.Helper"}, {{"CV_RESTART_MARK", tmpl}});
        ASSERT_TRUE(child.started());
        // The helper starts twice in one process; only the second life ends.
        ASSERT_TRUE(child.wait_line({"[  PASSED  ]", "[  FAILED  ]"}, 60s)) << child.log();
        EXPECT_EQ(child.stop(0), 0) << child.log();
        const std::string& log = child.log();
        std::size_t starts = 0;
        for (auto at = log.find("[ RUN      ] Restart.Helper"); at != std::string::npos;
             at = log.find("[ RUN      ] Restart.Helper", at + 1))
            ++starts;
        EXPECT_EQ(starts, 2u) << log;
        EXPECT_EQ(log.find("FAILED"), std::string::npos) << log;
    }
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "restarted, descriptor closed");
    std::filesystem::remove(tmpl);
}

}  // namespace
