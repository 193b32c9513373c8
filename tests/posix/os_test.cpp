// The system-specific calls, on this system, with real files, pipes and
// processes.
#include "platform/os.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include "platform/sidecar.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using platform::CommandEvent;

namespace {

// Starts a copy of the helper at `copy`, applies `change` to the copy's
// file while it runs, and returns the path the helper reports for itself.
template <class Change>
std::string reported_path(const fs::path& copy, Change change) {
    fs::copy_file(CV_EXE_PATH_CHILD, copy);
    auto started = platform::Command{copy, {}, {}}.spawn();
    if (!started) throw std::runtime_error(started.error());
    auto& [events, child] = *started;
    change(copy);
    if (!child.write("go\n")) throw std::runtime_error("the helper's input is closed");
    std::string line;
    while (auto ev = events.recv())
        if (ev->kind == CommandEvent::Kind::Stdout) line = ev->data;
    if (line.ends_with('\n')) line.pop_back();
    return line;
}

}  // namespace

TEST(OsExecutablePath, NamesTheFileTheProgramWasStartedFrom) {
    struct Case {
        const char* name;
        void (*change)(const fs::path&);
    } cases[] = {
        {"the file is in place", [](const fs::path&) {}},
        // An update replaces the program while it runs; the new one lives
        // where the old one was started from.
        {"the file was removed", [](const fs::path& p) { fs::remove(p); }},
        {"the file was replaced",
         [](const fs::path& p) {
             fs::remove(p);
             fs::copy_file(CV_EXE_PATH_CHILD, p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv_testing::TempDir dir;
        const auto copy = dir.path() / "app helper";
        EXPECT_EQ(reported_path(copy, c.change), copy.native());
    }
}

TEST(OsNoSignal, AGoneReaderIsEpipeNotSigpipe) {
    // With SIGPIPE at its default, a raised signal would end this test binary.
    struct Case {
        const char* name;
        bool socket;
    } cases[] = {{"socket", true}, {"pipe", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        if (c.socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        } else {
            ASSERT_EQ(platform::os::cloexec_pipe(fds), 0);
            EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_NE(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
        }
        ::close(fds[0]);
        errno = 0;
        const ssize_t n =
            c.socket ? platform::os::send_no_signal(fds[1], "x", 1) : platform::os::write_no_signal(fds[1], "x", 1);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EPIPE);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
        ::close(fds[1]);
    }
}

TEST(OsRename, NeverReplacesWhatIsThere) {
    cv_testing::TempDir dir;
    const auto from = dir.path() / "from", to = dir.path() / "to";
    fs::create_directory(from);
    fs::create_directory(to);
    EXPECT_EQ(platform::os::rename_no_replace(from.c_str(), to.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    fs::remove(to);
    EXPECT_EQ(platform::os::rename_no_replace(from.c_str(), to.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(to));
}
