// Launch markers: what the splash page is told about this launch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "fake.hpp"
#include "launch.hpp"
#include "configuration.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cv_testing::TempDir;

platform::App app_with(platform::AppPaths paths) {
    auto app = platform::Builder().build(main_::inner(platform::AssetTable{}),
                                         std::make_shared<platform::fake::FakeBackend>(std::move(paths)));
    if (!app) throw std::runtime_error(app.error());
    return *app;
}

struct MarkerCase {
    const char* name;
    bool launched, just_updated;
    const char* value;
};

class Markers : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(Markers, TakeReportsTheLaunchAndLeavesOnlyLaunched) {
    TempDir home;
    auto app = app_with(platform::fake::test_paths(home.path(), home.path()));
    auto data = app.paths().data;
    fs::create_directories(data);
    if (GetParam().launched) std::ofstream(data / "launched");
    if (GetParam().just_updated) std::ofstream(data / "just-updated") << "stale";

    EXPECT_EQ(launch::take(app), GetParam().value);
    EXPECT_TRUE(fs::exists(data / "launched"));
    EXPECT_EQ(fs::file_size(data / "launched"), 0u);
    EXPECT_FALSE(fs::exists(data / "just-updated"));
    // Every launch after it is an ordinary one.
    EXPECT_EQ(launch::take(app), "");
}

INSTANTIATE_TEST_SUITE_P(Launch, Markers,
                         ::testing::Values(MarkerCase{"Fresh", false, false, "first"},
                                           MarkerCase{"UpdatedAfterTheFolderWasCleared", false, true, "updated"},
                                           MarkerCase{"Ordinary", true, false, ""},
                                           MarkerCase{"Updated", true, true, "updated"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Launch, MarkUpdatedMakesTheNextLaunchAnUpdateEvenInAFolderNotYetMade) {
    TempDir home;
    auto app = app_with(platform::fake::test_paths(home.path(), home.path()));
    launch::mark_updated(app);
    EXPECT_EQ(fs::file_size(app.paths().data / "just-updated"), 0u);
    EXPECT_EQ(launch::take(app), "updated");
    EXPECT_EQ(launch::take(app), "");
}

// No home folder: the data folder comes out relative. Nothing may be written
// into whatever folder the process runs in.
TEST(Launch, AnUnresolvableFolderIsLeftAloneAndGivesTheEmptyValue) {
    TempDir cwd;
    auto old = fs::current_path();
    fs::current_path(cwd.path());
    platform::AppPaths paths;
    paths.data = fs::path("Library") / "Application Support" / "com.orvento.clipvane";
    auto app = app_with(paths);
    EXPECT_EQ(launch::take(app), "");
    launch::mark_updated(app);
    EXPECT_TRUE(fs::is_empty(cwd.path()));
    fs::current_path(old);
}

// A file where the folder should be: nothing can be read or written, and both
// calls stay silent; with "launched" never written, every launch is a first.
TEST(Launch, AFolderThatCannotBeMadeIsSilent) {
    TempDir home;
    auto app = app_with(platform::fake::test_paths(home.path(), home.path()));
    fs::create_directories(app.paths().data.parent_path());
    std::ofstream(app.paths().data) << "not a folder";
    launch::mark_updated(app);
    EXPECT_EQ(launch::take(app), "first");
    EXPECT_EQ(launch::take(app), "first");
    EXPECT_TRUE(fs::is_regular_file(app.paths().data));
}

// Something other than a regular file under a marker's name: a named pipe
// without a reader, a link to a file outside the folder, a folder. Each call
// returns, stays silent, and leaves the thing and the link's target as they
// were.
enum class Odd { Fifo, LinkOut, Folder };

struct OddCase {
    const char* name;
    Odd kind;
    const char* marker;
};

class OddMarker : public ::testing::TestWithParam<OddCase> {
protected:
    TempDir home;
    TempDir outside;
    platform::App app = app_with(platform::fake::test_paths(home.path(), home.path()));
    fs::path marker() const { return app.paths().data / GetParam().marker; }

    void SetUp() override {
        fs::create_directories(app.paths().data);
        std::ofstream(outside.path() / "target") << "keep";
        switch (GetParam().kind) {
            case Odd::Fifo: ASSERT_EQ(::mkfifo(marker().c_str(), 0600), 0); break;
            case Odd::LinkOut: fs::create_symlink(outside.path() / "target", marker()); break;
            case Odd::Folder: fs::create_directory(marker()); break;
        }
    }

    // Runs `call` on a thread of its own. A call stuck opening the pipe is let
    // go by opening the pipe's other end, so a failing run ends; the bound is
    // never reached by a passing one.
    bool returns(const std::function<void()>& call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return true;
        int reader = ::open(marker().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        done.wait();
        if (reader >= 0) ::close(reader);
        return false;
    }

    void expect_left_alone() {
        switch (GetParam().kind) {
            case Odd::Fifo: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(marker()))); break;
            case Odd::LinkOut: EXPECT_TRUE(fs::is_symlink(fs::symlink_status(marker()))); break;
            case Odd::Folder: EXPECT_TRUE(fs::is_directory(fs::symlink_status(marker()))); break;
        }
        std::stringstream target;
        target << std::ifstream(outside.path() / "target").rdbuf();
        EXPECT_EQ(target.str(), "keep");
    }
};

// "launched" is written by take, "just-updated" by mark_updated.
TEST_P(OddMarker, TheCallThatWritesItReturnsAndLeavesItAlone) {
    if (std::string(GetParam().marker) == "launched") {
        std::string value = "unset";
        EXPECT_TRUE(returns([&] { value = launch::take(app); }));
        // Its status can be read, so an earlier launch is taken to have happened.
        EXPECT_EQ(value, "");
    } else {
        EXPECT_TRUE(returns([&] { launch::mark_updated(app); }));
    }
    expect_left_alone();
}

INSTANTIATE_TEST_SUITE_P(Launch, OddMarker,
                         ::testing::Values(OddCase{"LaunchedFifo", Odd::Fifo, "launched"},
                                           OddCase{"LaunchedLinkOut", Odd::LinkOut, "launched"},
                                           OddCase{"LaunchedFolder", Odd::Folder, "launched"},
                                           OddCase{"JustUpdatedFifo", Odd::Fifo, "just-updated"},
                                           OddCase{"JustUpdatedLinkOut", Odd::LinkOut, "just-updated"},
                                           OddCase{"JustUpdatedFolder", Odd::Folder, "just-updated"}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
