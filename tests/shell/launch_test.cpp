// Launch markers: what the splash page is told about this launch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
