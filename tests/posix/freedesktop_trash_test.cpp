// The freedesktop Trash against throwaway folders.
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "freedesktop_trash.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::Trashed;
using platform::posix::FreedesktopTrash;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

/// Sets (or, for nothing, unsets) one environment variable for a test.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* v = ::getenv(name)) old_ = v;
        set(value);
    }
    ~EnvVar() { set(old_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& v) {
        if (v) ::setenv(name_, v->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

/// A home folder whose data folder holds the user's Trash, and a bundle to
/// put there.
class FreedesktopTrashTest : public ::testing::Test {
protected:
    FreedesktopTrashTest() {
        fs::create_directories(home());
        write_file(bundle() / "Contents" / "MacOS" / "shell", "shell");
    }
    fs::path home() const { return root_.path() / "home"; }
    fs::path trash() const { return home() / ".local" / "share" / "Trash"; }
    fs::path bundle() const { return root_.path() / "Apps" / "Clipvane.app"; }

    cv_testing::TempDir root_;
    EnvVar home_{"HOME", home().string()};
    EnvVar data_{"XDG_DATA_HOME", std::nullopt};
    FreedesktopTrash service_;
};

/// The record's text with its date checked and cut out.
std::string record_without_date(const fs::path& p) {
    auto text = read_text(p);
    static const std::regex date("DeletionDate=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\n$");
    EXPECT_TRUE(std::regex_search(text, date)) << text;
    return std::regex_replace(text, date, "");
}

TEST_F(FreedesktopTrashTest, MovesTheItemUnderTheNameAskedWithItsRecord) {
    ASSERT_EQ(service_.put(bundle(), "Clipvane 3.app"), Trashed::Moved);
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_EQ(read_text(trash() / "files" / "Clipvane 3.app" / "Contents" / "MacOS" / "shell"), "shell");
    EXPECT_EQ(record_without_date(trash() / "info" / "Clipvane 3.app.trashinfo"),
              "[Trash Info]\nPath=" + bundle().string() + "\n");
}

TEST_F(FreedesktopTrashTest, RefusesNamesThatLeaveItsFoldersAndItemsThatAreNotThere) {
    for (const char* name : {"", ".", "..", "../Clipvane.app", "a/b", "/tmp/x"}) {
        EXPECT_EQ(service_.put(bundle(), name), Trashed::Failed) << name;
        EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "shell")) << name;
    }
    EXPECT_EQ(service_.put(root_.path() / "Apps" / "Gone.app", "Gone.app"), Trashed::Failed);
    EXPECT_FALSE(fs::exists(trash() / "files" / "Gone.app"));
    EXPECT_FALSE(fs::exists(trash() / "info" / "Gone.app.trashinfo"));
}

TEST_F(FreedesktopTrashTest, ALinkIsTrashedAsTheLink) {
    const auto link = root_.path() / "Apps" / "Link.app";
    fs::create_directory_symlink(bundle(), link);
    ASSERT_EQ(service_.put(link, "Link.app"), Trashed::Moved);
    EXPECT_EQ(fs::read_symlink(trash() / "files" / "Link.app"), bundle());
    EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "shell"));
}

TEST(FreedesktopTrashFolder, ComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> data, home;
        std::optional<fs::path> folder;
    };
    for (const auto& c : std::vector<Case>{
             {"/d", "/h", fs::path("/d/Trash")},
             {"relative", "/h", fs::path("/h/.local/share/Trash")},
             {"", "/h", fs::path("/h/.local/share/Trash")},
             {std::nullopt, "/h", fs::path("/h/.local/share/Trash")},
             {std::nullopt, "relative", std::nullopt},
             {std::nullopt, std::nullopt, std::nullopt},
         }) {
        EnvVar data("XDG_DATA_HOME", c.data);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(FreedesktopTrash().home_folder(), c.folder) << c.data.value_or("-") << " " << c.home.value_or("-");
    }
}

TEST(FreedesktopTrashRecord, EncodesThePathAsAUriPath) {
    EXPECT_EQ(FreedesktopTrash::record("/Users/u/Apps/Clip vane%.app", "2024-05-01T10:20:30"),
              "[Trash Info]\nPath=/Users/u/Apps/Clip%20vane%25.app\nDeletionDate=2024-05-01T10:20:30\n");
    EXPECT_EQ(FreedesktopTrash::record("/a/\xc3\xa9\n.app", "d"),
              "[Trash Info]\nPath=/a/%C3%A9%0A.app\nDeletionDate=d\n");
    EXPECT_EQ(FreedesktopTrash::record("Apps/a b.app", "d"), "[Trash Info]\nPath=Apps/a%20b.app\nDeletionDate=d\n");
}

}  // namespace
