// The freedesktop Trash against throwaway folders: the user's own Trash, what
// holds a name, the modes of what it makes, and the Trash of another mount's
// top folder (on a tmpfs or a bind mount made in a mount namespace of the
// test's own thread, where the system lets the test mount).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "freedesktop_trash.hpp"
#include "temp_dir.hpp"

namespace platform {

// Moves bundles into a Trash through FreedesktopTrash::put and checks the outcome, the files and
// modes on disk, and the record written for the item. The fixture points HOME at a throwaway
// folder before it makes the service; environment and umask belong to the whole process, so the
// tests put them back. Cases about another mount run put on the very thread that made the mount,
// because no other thread sees it, and are skipped where mounting is refused. PrintTo has to sit
// in the enum's own namespace for GoogleTest to find it and print names for outcomes.
void PrintTo(Trashed t, std::ostream* os) {
    *os << (t == Trashed::Moved ? "Moved" : t == Trashed::NameTaken ? "NameTaken" : "Failed");
}

}  // namespace platform

namespace {

namespace fs = std::filesystem;
using platform::Trashed;
using platform::posix::FreedesktopTrash;

// A file that cannot be opened reads as "", so a missing file shows up as a failed text comparison
// and not as an exception.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

/// The permission bits of `p` in octal ("0700"), or "" when it is not there.
std::string mode_of(const fs::path& p) {
    // lstat describes a link itself and not its target, so a link put in place of a folder would
    // not pass with the folder's mode.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "";
    char text[8];
    // The mask 07777 keeps the sticky and set-id bits beside the nine permission bits: a sticky
    // shared folder gives "1777", a private one "0700".
    std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
    return text;
}

/// Sets (or, for nothing, unsets) one environment variable for a test.
class EnvVar {
public:
    // The name is kept as a pointer, not copied, so it must outlive the object; the callers pass
    // literals.
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        // old_ stays empty when the variable was not set, so the destructor unsets it again
        // instead of leaving it as an empty string.
        if (const char* v = ::getenv(name)) old_ = v;
        set(value);
    }
    ~EnvVar() { set(old_); }
    // A copy would restore the old value a second time, perhaps after another test had set its
    // own.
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
    // The members are built before this body runs, so HOME already names the throwaway folder
    // here.
    FreedesktopTrashTest() {
        fs::create_directories(home());
        write_file(bundle() / "Contents" / "MacOS" / "shell", "shell");
    }
    fs::path home() const { return root_.path() / "home"; }
    fs::path trash() const { return home() / ".local" / "share" / "Trash"; }
    fs::path bundle() const { return root_.path() / "Apps" / "Clipvane.app"; }

    // The order of these members matters: home_ takes its value from home(), which needs root_, so
    // root_ comes first. Destruction runs the other way, and the environment is restored before
    // root_ goes.
    cv_testing::TempDir root_;
    EnvVar home_{"HOME", home().string()};
    // Unset, so that a value from the developer's own session cannot send the test into the real
    // Trash; HOME decides.
    EnvVar data_{"XDG_DATA_HOME", std::nullopt};
    FreedesktopTrash service_;
};

/// The record's text with its date checked and cut out.
std::string record_without_date(const fs::path& p) {
    auto text = read_text(p);
    // The time of the move is not known to the test, so only the date's shape and its place at the
    // very end are checked before it is cut out.
    static const std::regex date("DeletionDate=\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\n$");
    EXPECT_TRUE(std::regex_search(text, date)) << text;
    return std::regex_replace(text, date, "");
}

TEST_F(FreedesktopTrashTest, MovesTheItemUnderTheNameAskedWithItsRecord) {
    // The name asked for differs from the bundle's own, which shows that the files and the record
    // follow the request while Path keeps the old place.
    ASSERT_EQ(service_.put(bundle(), "Clipvane 3.app"), Trashed::Moved);
    EXPECT_FALSE(fs::exists(bundle()));
    EXPECT_EQ(read_text(trash() / "files" / "Clipvane 3.app" / "Contents" / "MacOS" / "shell"), "shell");
    EXPECT_EQ(record_without_date(trash() / "info" / "Clipvane 3.app.trashinfo"),
              "[Trash Info]\nPath=" + bundle().string() + "\n");
}

TEST_F(FreedesktopTrashTest, AnythingHoldingTheNameTakesItAndStaysAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& files, const fs::path& info)> place;
    };
    const std::vector<Case> cases{
        {"folder", [](auto& files, auto&) { fs::create_directories(files / "Clipvane.app"); }},
        {"file", [](auto& files, auto&) { write_file(files / "Clipvane.app", "a file"); }},
        {"link_to_nowhere", [](auto& files, auto&) { fs::create_symlink("gone", files / "Clipvane.app"); }},
        {"link_to_a_folder", [](auto& files, auto&) { fs::create_directory_symlink("/", files / "Clipvane.app"); }},
        {"fifo", [](auto& files, auto&) { ASSERT_EQ(::mkfifo((files / "Clipvane.app").c_str(), 0600), 0); }},
        // A record left by a move that never finished.
        {"record_alone", [](auto&, auto& info) { write_file(info / "Clipvane.app.trashinfo", "[Trash Info]\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty Trash, which also clears the record that the previous
        // case's successful move left behind.
        fs::remove_all(trash());
        fs::create_directories(trash() / "files");
        fs::create_directories(trash() / "info");
        c.place(trash() / "files", trash() / "info");
        std::vector<std::pair<fs::path, fs::file_type>> before;
        // The walk does not follow links to folders, so the case that links to "/" does not wander
        // through the system. symlink_status likewise gives the type of a link and not of its
        // target.
        for (const auto& e : fs::recursive_directory_iterator(trash()))
            before.emplace_back(e.path(), e.symlink_status().type());

        EXPECT_EQ(service_.put(bundle(), "Clipvane.app"), Trashed::NameTaken);

        EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "shell"));
        std::vector<std::pair<fs::path, fs::file_type>> after;
        for (const auto& e : fs::recursive_directory_iterator(trash()))
            after.emplace_back(e.path(), e.symlink_status().type());
        EXPECT_EQ(after, before);
        // The next name is free.
        ASSERT_EQ(service_.put(bundle(), "Clipvane 1.app"), Trashed::Moved);
        // The bundle goes back to its place, as the next case needs it there.
        fs::rename(trash() / "files" / "Clipvane 1.app", bundle());
    }
}

TEST_F(FreedesktopTrashTest, ANameTakenWhileTheItemMovesIsTakenNotAFailure) {
    fs::create_directories(trash() / "files");
    fs::create_directories(trash() / "info");
    const auto spot = trash() / "files" / "Clipvane.app";
    // Another program puts something there and takes it away, without end.
    std::atomic<bool> stop{false};
    // The results are ignored because both calls may fail: while the trashed bundle holds the
    // spot, symlink finds it taken and unlink does not remove a folder.
    std::thread other([&] {
        while (!stop.load()) {
            (void)::symlink("elsewhere", spot.c_str());
            (void)::unlink(spot.c_str());
        }
    });
    int moved = 0, taken = 0, failed = 0;
    // Many rounds let put meet the spot free, taken, and changing in the middle of its work. The
    // split between moved and taken is left to chance, so only failures are counted against it.
    for (int round = 0; round < 2000; ++round) {
        switch (service_.put(bundle(), "Clipvane.app")) {
            case Trashed::Moved:
                ++moved;
                // After a move the test itself brings the bundle back and deletes the record.
                // After NameTaken nothing is cleaned up here, so the check below shows whether put
                // removed its own record.
                fs::rename(spot, bundle());
                fs::remove(trash() / "info" / "Clipvane.app.trashinfo");
                break;
            case Trashed::NameTaken: ++taken; break;
            case Trashed::Failed: ++failed; break;
        }
        // A name not taken by the item keeps no record.
        ASSERT_FALSE(fs::exists(trash() / "info" / "Clipvane.app.trashinfo"));
    }
    stop = true;
    other.join();
    EXPECT_EQ(failed, 0) << moved << " moved, " << taken << " taken";
    EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "shell"));
}

TEST_F(FreedesktopTrashTest, WhatItMakesIsTheUsersAloneAndWhatExistsKeepsItsMode) {
    // Under this umask a folder made with the usual 0777 would end up 0755 (0777 without 022), so
    // 0700 below can only come from a mode that was asked for.
    const auto old_mask = ::umask(022);
    ::chmod(home().c_str(), 0751);
    ASSERT_EQ(service_.put(bundle(), "Clipvane.app"), Trashed::Moved);
    for (const auto& made :
         {home() / ".local", home() / ".local" / "share", trash(), trash() / "files", trash() / "info"})
        EXPECT_EQ(mode_of(made), "0700") << made;
    EXPECT_EQ(mode_of(home()), "0751");

    // An existing Trash, and its one existing folder, keep their modes.
    fs::remove_all(home() / ".local");
    // "files" exists beforehand and "info" does not, so one call meets both an old folder and a
    // missing one.
    fs::create_directories(trash() / "files");
    ::chmod(trash().c_str(), 0755);
    ::chmod((trash() / "files").c_str(), 0750);
    // The first put took the bundle away; this makes a new one at the same path.
    write_file(bundle() / "f", "again");
    ASSERT_EQ(service_.put(bundle(), "Clipvane.app"), Trashed::Moved);
    EXPECT_EQ(mode_of(trash()), "0755");
    EXPECT_EQ(mode_of(trash() / "files"), "0750");
    EXPECT_EQ(mode_of(trash() / "info"), "0700");
    ::umask(old_mask);
}

TEST_F(FreedesktopTrashTest, RefusesNamesThatLeaveItsFoldersAndItemsThatAreNotThere) {
    using namespace std::string_literals;
    // A name must be a single path component. The last one is four bytes long, but a system call
    // would stop at the NUL and read "..", the parent folder.
    for (const auto& name : {""s, "."s, ".."s, "../Clipvane.app"s, "a/b"s, "/tmp/x"s, "..\0x"s}) {
        EXPECT_EQ(service_.put(bundle(), name), Trashed::Failed) << name;
        EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "shell")) << name;
    }
    EXPECT_EQ(service_.put(root_.path() / "Apps" / "Gone.app", "Gone.app"), Trashed::Failed);
    // A failed move must leave neither an item nor a record without one.
    EXPECT_FALSE(fs::exists(trash() / "files" / "Gone.app"));
    EXPECT_FALSE(fs::exists(trash() / "info" / "Gone.app.trashinfo"));
}

TEST_F(FreedesktopTrashTest, ALinkIsTrashedAsTheLink) {
    const auto link = root_.path() / "Apps" / "Link.app";
    fs::create_directory_symlink(bundle(), link);
    ASSERT_EQ(service_.put(link, "Link.app"), Trashed::Moved);
    // The link still holds its own target text, and the bundle it points to has not moved.
    EXPECT_EQ(fs::read_symlink(trash() / "files" / "Link.app"), bundle());
    EXPECT_TRUE(fs::exists(bundle() / "Contents" / "MacOS" / "shell"));
}

TEST(FreedesktopTrashFolder, ComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> data, home;
        std::optional<fs::path> folder;
    };
    // An empty or relative XDG_DATA_HOME counts as unset and HOME is used instead. A relative HOME
    // is no use either, so there is then no folder at all.
    for (const auto& c : std::vector<Case>{
             {"/d", "/h", fs::path("/d/Trash")},
             {"relative", "/h", fs::path("/h/.local/share/Trash")},
             {"", "/h", fs::path("/h/.local/share/Trash")},
             {std::nullopt, "/h", fs::path("/h/.local/share/Trash")},
             {std::nullopt, "relative", std::nullopt},
             {std::nullopt, std::nullopt, std::nullopt},
         }) {
        // Both variables live for one pass of the loop and are restored before the next; the
        // service is made after they are set.
        EnvVar data("XDG_DATA_HOME", c.data);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(FreedesktopTrash().home_folder(), c.folder) << c.data.value_or("-") << " " << c.home.value_or("-");
    }
}

TEST(FreedesktopTrashRecord, EncodesThePathAsAUriPath) {
    // The percent sign must be encoded as well as the space, or a name that holds "%25" would read
    // back as "%". Slashes stay as they are.
    EXPECT_EQ(FreedesktopTrash::record("/Users/u/Apps/Clip vane%.app", "2024-05-01T10:20:30"),
              "[Trash Info]\nPath=/Users/u/Apps/Clip%20vane%25.app\nDeletionDate=2024-05-01T10:20:30\n");
    // Encoding works byte by byte: the two bytes C3 A9 become %C3%A9. A newline becomes %0A, so a
    // file name cannot add lines of its own to the record.
    EXPECT_EQ(FreedesktopTrash::record("/a/\xc3\xa9\n.app", "d"),
              "[Trash Info]\nPath=/a/%C3%A9%0A.app\nDeletionDate=d\n");
    EXPECT_EQ(FreedesktopTrash::record("Apps/a b.app", "d"), "[Trash Info]\nPath=Apps/a%20b.app\nDeletionDate=d\n");
}

// Another mount's top folder.

/// Runs `body` on a thread in a mount namespace of its own, with mounts
/// kept from the rest of the system; false when the system refuses one.
bool in_own_mounts(const std::function<void()>& body) {
    bool ran = false;
    // unshare with CLONE_NEWNS moves just the calling thread, so the rest of the test program
    // keeps its mounts, and the namespace ends with the thread.
    std::thread([&] {
        if (::unshare(CLONE_NEWNS) != 0) return;
        // A new namespace may still share mount events with the old one. Making the whole tree
        // private first keeps the mounts that body makes from showing up outside.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        // Set before body runs, so a failure inside body counts as a failed test and not as a
        // reason to skip.
        ran = true;
        body();
    }).join();
    return ran;
}

const std::string uid = std::to_string(::geteuid());

struct TopCase {
    const char* name;
    /// Prepares the top folder `top` of the bundle's mount.
    std::function<void(const fs::path& top)> prepare;
    /// The Trash the bundle lands in, relative to `top`; nothing when it stays.
    std::optional<std::string> lands_in;
};

class FreedesktopTopTrash : public FreedesktopTrashTest, public ::testing::WithParamInterface<TopCase> {};

TEST_P(FreedesktopTopTrash, TakesTheUsersFolderOfTheTopFolderNeverThroughALink) {
    const auto& c = GetParam();
    const auto top = root_.path() / "mnt";
    fs::create_directories(top);
    const bool mounted = in_own_mounts([&] {
        // A fresh tmpfs is a file system other than the home folder's, and its root is the top
        // folder that put has to find from the item's path.
        ASSERT_EQ(::mount("none", top.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        const auto item = top / "Apps" / "Clipvane.app";
        write_file(item / "Contents" / "MacOS" / "shell", "shell");
        // The top folder is prepared before the umask changes and before put runs, so put meets it
        // as the case describes.
        c.prepare(top);
        const auto old_mask = ::umask(022);

        const auto result = service_.put(item, "Clipvane.app");

        ::umask(old_mask);
        // Without a folder to land in, the item must stay where it is; put may not fall back to
        // the home Trash, which the last check of this body covers.
        if (!c.lands_in) {
            EXPECT_EQ(result, Trashed::Failed);
            EXPECT_TRUE(fs::exists(item / "Contents" / "MacOS" / "shell"));
        } else {
            const auto trash = top / *c.lands_in;
            EXPECT_EQ(result, Trashed::Moved);
            EXPECT_EQ(read_text(trash / "files" / "Clipvane.app" / "Contents" / "MacOS" / "shell"), "shell");
            // Such a Trash names the old place relative to its top folder.
            EXPECT_EQ(record_without_date(trash / "info" / "Clipvane.app.trashinfo"),
                      "[Trash Info]\nPath=Apps/Clipvane.app\n");
            for (const auto& made : {trash, trash / "files", trash / "info"}) EXPECT_EQ(mode_of(made), "0700") << made;
        }
        EXPECT_FALSE(fs::exists(trash())) << "the home folder's Trash was made";
        ::umount2(top.c_str(), MNT_DETACH);
    });
    if (!mounted) GTEST_SKIP() << "this system lets the test make no mount namespace of its own (needs CAP_SYS_ADMIN)";
}

void make_folder(const fs::path& p, unsigned mode, uid_t owner = ::geteuid()) {
    fs::create_directories(p);
    // chmod is needed after the folder is made, since creation is subject to the umask: 01777
    // would otherwise lose bits, and the sticky bit decides some cases.
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    // A group of -1 leaves the group alone. Giving a folder to another user needs privilege, which
    // the cases have where mounting worked.
    ASSERT_EQ(::chown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

// A user id that is not the test's.
constexpr uid_t stranger = 4242;

// The cases follow one order of choice. ".Trash/<uid>" is used when ".Trash" is a real, sticky
// folder and the user's folder in it is neither a link nor another's. Otherwise put turns to
// ".Trash-<uid>", and when that is a link, a file or a stranger's, the item stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreedesktopTopTrash,
    ::testing::Values(
        TopCase{"no_shared_trash", [](auto&) {}, ".Trash-" + uid},
        TopCase{"sticky_shared_trash", [](auto& top) { make_folder(top / ".Trash", 01777); }, ".Trash/" + uid},
        TopCase{"shared_trash_not_sticky", [](auto& top) { make_folder(top / ".Trash", 0777); }, ".Trash-" + uid},
        TopCase{"shared_trash_a_link",
                [](auto& top) {
                    // The target is sticky and would do as a shared Trash, so being a link is the
                    // one thing that rules ".Trash" out.
                    make_folder(top / "sticky", 01777);
                    fs::create_directory_symlink("sticky", top / ".Trash");
                },
                ".Trash-" + uid},
        TopCase{"users_shared_folder_a_strangers",
                [](auto& top) {
                    make_folder(top / ".Trash", 01777);
                    make_folder(top / ".Trash" / uid, 0700, stranger);
                },
                ".Trash-" + uid},
        TopCase{"users_shared_folder_a_link",
                [](auto& top) {
                    make_folder(top / ".Trash", 01777);
                    make_folder(top / "mine", 0700);
                    // The link's text is read from inside ".Trash", so "../mine" is the folder
                    // "mine" in the top folder. That one is the user's own with mode 0700, which
                    // leaves the link as the reason to refuse it.
                    fs::create_directory_symlink("../mine", top / ".Trash" / uid);
                },
                ".Trash-" + uid},
        TopCase{"own_trash_a_strangers", [](auto& top) { make_folder(top / (".Trash-" + uid), 0700, stranger); },
                std::nullopt},
        TopCase{"own_trash_a_link",
                [](auto& top) {
                    // Owner and mode are right here too, but no further folder is left to try, so
                    // the move fails.
                    make_folder(top / "mine", 0700);
                    fs::create_directory_symlink("mine", top / (".Trash-" + uid));
                },
                std::nullopt},
        TopCase{"own_trash_a_file", [](auto& top) { write_file(top / (".Trash-" + uid), "x"); }, std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(FreedesktopTrashTest, ABindMountOfTheHomeFileSystemIsAMountOfItsOwn) {
    struct statx probe {};
    // The attributes mask tells which attributes the kernel reports at all; without this bit, an
    // unset mount-root flag would say nothing.
    if (::statx(AT_FDCWD, "/", 0, STATX_INO, &probe) != 0 || !(probe.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        GTEST_SKIP() << "this kernel does not tell mount roots (statx before Linux 5.8): bind mounts go unseen";
    const auto source = root_.path() / "source";
    const auto top = root_.path() / "bound";
    fs::create_directories(source);
    fs::create_directories(top);
    const bool mounted = in_own_mounts([&] {
        // A bind mount keeps the device number of its source, so comparing devices would take the
        // item for one on the home file system. Yet rename fails between two mounts even of one
        // file system, so the item needs the Trash of its own mount.
        ASSERT_EQ(::mount(source.c_str(), top.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
        const auto item = top / "Apps" / "Clipvane.app";
        write_file(item / "f", "x");

        EXPECT_EQ(service_.put(item, "Clipvane.app"), Trashed::Moved);

        EXPECT_EQ(read_text(top / (".Trash-" + uid) / "files" / "Clipvane.app" / "f"), "x");
        // Neither the item nor a record may be left in the home Trash, even if put had tried there
        // first.
        EXPECT_FALSE(fs::exists(trash() / "files" / "Clipvane.app"));
        EXPECT_FALSE(fs::exists(trash() / "info" / "Clipvane.app.trashinfo"));
        ::umount2(top.c_str(), MNT_DETACH);
    });
    if (!mounted) GTEST_SKIP() << "this system lets the test make no mount namespace of its own (needs CAP_SYS_ADMIN)";
}

}  // namespace
