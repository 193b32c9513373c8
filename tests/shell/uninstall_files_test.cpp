// The uninstaller's deletion and size walk on real file trees in a throwaway
// home folder, with links that lead out and folders swapped while it runs.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "diag.hpp"
#include "support/file_tree.hpp"
#include "private_mounts.hpp"
#include "support/home_env.hpp"
#include "temp_dir.hpp"
#include "uninstall.hpp"

namespace {

namespace fs = std::filesystem;
using cv_testing::TempDir;

// Gives each test a throwaway root with a home folder at home/u, a folder outside it and a sibling
// home, and collects what diag reports. Where a test compares that text it does so exactly, so a
// stray message fails it as surely as a missing one.
class UninstallFiles : public ::testing::Test {
protected:
    // root_ is declared before env_, so home() already has a path to give here.
    UninstallFiles() : env_(home()) {
        fs::create_directories(home());
        fs::create_directories(outside());
        // The lock is needed because some tests run the deletion on another thread.
        diag::set_sink([this](std::string_view s) {
            std::lock_guard lock(mutex_);
            err_.append(s);
        });
    }
    ~UninstallFiles() override {
        // The sink captures this, so it goes before err_ and mutex_ are destroyed.
        diag::set_sink(nullptr);
        // Give the clean-up back what a test took away.
        std::error_code ec;
        // Each folder gets its permissions back in the loop body, before the increment tries to
        // open it. Links are passed over because fs::permissions would change their target
        // instead. The calls that take ec report a failure without throwing, as a destructor
        // needs.
        for (auto it = fs::recursive_directory_iterator(root_.path(), ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }

    fs::path home() const { return root_.path() / "home" / "u"; }
    fs::path outside() const { return root_.path() / "outside"; }
    /// A neighbour whose name begins with the home folder's.
    fs::path sibling() const { return root_.path() / "home" / "uv"; }
    fs::path caches() const { return home() / "Library" / "Caches"; }
    std::string err() {
        std::lock_guard lock(mutex_);
        return err_;
    }
    void clear_err() {
        std::lock_guard lock(mutex_);
        err_.clear();
    }

private:
    TempDir root_;
    HomeEnv env_;
    std::mutex mutex_;
    std::string err_;
};

/// Runs `f` on a thread of its own that has given up the capability to
/// bypass file permissions (tests may run as root), so permissions hold.
template <class F>
void as_plain_user(F&& f) {
    // Linux keeps capabilities per thread, and the raw system calls change just the calling one,
    // so the test's main thread keeps its rights and can tidy up afterwards. The join makes f's
    // writes to captured variables visible to the caller.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            // Both capabilities have numbers below 32 and so sit in the first block. For
            // CAP_DAC_OVERRIDE = 1 and CAP_DAC_READ_SEARCH = 2 the mask clears the bits 0x2 and
            // 0x4.
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        f();
    }).join();
}

TEST_F(UninstallFiles, DeletesAFolderTreeAFileAndSkipsAMissingPathQuietly) {
    write_file(caches() / "x" / "a" / "b" / "f", "1");
    write_file(caches() / "x" / "g", "2");
    fs::create_directories(caches() / "x" / "empty");
    write_file(home() / "Library" / "Preferences" / "x.plist", "p");
    write_file(home() / "murk-engine-lab" / "models" / "m", "m");
    write_file(caches() / "keep" / "k", "k");

    uninstall::remove(home(), caches() / "x");
    uninstall::remove(home(), home() / "Library" / "Preferences" / "x.plist");
    uninstall::remove(home(), home() / "murk-engine-lab");
    uninstall::remove(home(), caches() / "missing");
    // Here the home path ends in a slash, which must not turn an accepted path into a refused one;
    // the folder itself is already gone.
    uninstall::remove(home() / "", caches() / "x");  // again, as the sweep does: quiet

    EXPECT_FALSE(fs::exists(fs::symlink_status(caches() / "x")));
    EXPECT_FALSE(fs::exists(home() / "Library" / "Preferences" / "x.plist"));
    EXPECT_FALSE(fs::exists(home() / "murk-engine-lab"));
    EXPECT_TRUE(fs::exists(caches() / "keep" / "k"));
    EXPECT_TRUE(fs::is_directory(home() / "Library" / "Preferences"));
    EXPECT_EQ(err(), "");
}

// Every path passed here names something that exists, so a wrong acceptance would show up as a
// change in one of the snapshots.
TEST_F(UninstallFiles, RefusesWhatTheGuardRejectsAndTouchesNothing) {
    write_file(caches() / "x" / "y" / "f", "f");
    write_file(home() / "murk-engine-lab" / "x" / "f", "f");
    write_file(sibling() / "Library" / "Caches" / "x" / "f", "f");
    // The byte 0xff cannot occur in UTF-8. The path keeps it as it is, while the message is
    // expected to show U+FFFD, the bytes EF BF BD, in its place.
    const std::string odd =
        "\xff"
        "Library";
    write_file(home() / odd / "Caches" / "x", "f");
    const auto before_home = snapshot(home());
    const auto before_sibling = snapshot(sibling());

    uninstall::remove(home(), caches() / "x" / "y");
    uninstall::remove(home(), home() / "murk-engine-lab" / "x");
    uninstall::remove(home(), caches());
    uninstall::remove(home(), home());
    // The sibling's path starts with the same characters as home, up to and including the u, so a
    // comparison of plain text prefixes would let it through.
    uninstall::remove(home(), sibling() / "Library" / "Caches" / "x");
    // This resolves to an accepted folder, but the .. in it is enough to refuse it.
    uninstall::remove(home(), caches() / "x" / ".." / "x");
    uninstall::remove(home(), home() / odd / "Caches" / "x");

    EXPECT_EQ(snapshot(home()), before_home);
    EXPECT_EQ(snapshot(sibling()), before_sibling);
    const auto h = home().string();
    // The messages come in the order of the calls above and give the path as it was passed, with
    // .. left in.
    EXPECT_EQ(err(), "[uninstall] refused " + h +
                         "/Library/Caches/x/y\n"
                         "[uninstall] refused " +
                         h +
                         "/murk-engine-lab/x\n"
                         "[uninstall] refused " +
                         h +
                         "/Library/Caches\n"
                         "[uninstall] refused " +
                         h +
                         "\n"
                         "[uninstall] refused " +
                         sibling().string() +
                         "/Library/Caches/x\n"
                         "[uninstall] refused " +
                         h +
                         "/Library/Caches/x/../x\n"
                         "[uninstall] refused " +
                         h + "/\xef\xbf\xbdLibrary/Caches/x\n");
}

// The links lead to a folder outside, to the file system root, to home itself and to a sibling
// home. In each case just the name may go.
TEST_F(UninstallFiles, ALinkAtAnAcceptedPathGoesAloneAndMeasuresItsOwnLength) {
    write_file(outside() / "big", std::string(10000, 'x'));
    write_file(sibling() / "Library" / "Caches" / "v" / "f", "other user");
    fs::create_directories(caches());
    fs::create_directories(home() / "Library" / "WebKit");
    // A link's size is the length of its target text, as lstat reports it, so the 10000 bytes in
    // big must not appear.
    const auto target = outside().string();
    fs::create_directory_symlink(outside(), caches() / "x");
    fs::create_directory_symlink("/", home() / "murk-engine-lab");
    fs::create_directory_symlink(home(), home() / "Library" / "WebKit" / "x");
    fs::create_directory_symlink(sibling(), home() / "Library" / "WebKit" / "y");
    const auto before = snapshot(outside());
    const auto before_sibling = snapshot(sibling());

    EXPECT_EQ(uninstall::size(caches() / "x"), target.size());
    for (auto p : {caches() / "x", home() / "murk-engine-lab", home() / "Library" / "WebKit" / "x",
                   home() / "Library" / "WebKit" / "y"}) {
        uninstall::remove(home(), p);
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    }
    EXPECT_EQ(snapshot(outside()), before);
    EXPECT_EQ(snapshot(sibling()), before_sibling);
    EXPECT_TRUE(fs::is_directory(caches()));
    EXPECT_EQ(err(), "");
}

TEST_F(UninstallFiles, LinksInsideTheTreeAreRemovedNotFollowed) {
    write_file(outside() / "keep" / "f", "keep");
    write_file(outside() / "file", "keep");
    const auto x = caches() / "x";
    write_file(x / "own", "12345");
    fs::create_directories(x / "sub");
    fs::create_directory_symlink(outside() / "keep", x / "sub" / "dirlink");
    fs::create_symlink(outside() / "file", x / "filelink");
    fs::create_symlink("../../../../../outside", x / "sub" / "relative");
    fs::create_symlink("dangling-target", x / "dangling");
    // An ordinary open of a fifo for reading waits until a writer comes, so a walk that opened
    // each entry would hang here. It also adds nothing to the size.
    ASSERT_EQ(::mkfifo((x / "fifo").c_str(), 0600), 0);
    const auto before = snapshot(outside());

    const std::uint64_t links = (outside() / "keep").string().size() + (outside() / "file").string().size() +
                                std::string("../../../../../outside").size() + std::string("dangling-target").size();
    EXPECT_EQ(uninstall::size(x), 5 + links);
    uninstall::remove(home(), x);

    EXPECT_FALSE(fs::exists(fs::symlink_status(x)));
    EXPECT_EQ(snapshot(outside()), before);
    EXPECT_EQ(err(), "");
}

TEST_F(UninstallFiles, ALinkAboveTheListedEntryIsFollowedAsTheSystemDoes) {
    // Library/Caches lives on another disk: the user's own layout, which
    // size and deletion both see as `rm -rf` would.
    write_file(outside() / "Caches" / "x" / "d" / "f", "12345");
    write_file(outside() / "Caches" / "other" / "g", "stays");
    write_file(outside() / "target" / "t", "stays");
    fs::create_directories(home() / "Library");
    fs::create_directory_symlink(outside() / "Caches", caches());
    // The listed entry itself is a link: it goes as a link.
    fs::create_directory_symlink(outside() / "target", outside() / "Caches" / "y");

    EXPECT_EQ(uninstall::size(caches() / "x"), 5u);
    // Following y would give 5, the length of the text in t.
    EXPECT_EQ(uninstall::size(caches() / "y"), (outside() / "target").string().size());
    uninstall::remove(home(), caches() / "x");
    uninstall::remove(home(), caches() / "y");

    EXPECT_FALSE(fs::exists(outside() / "Caches" / "x"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside() / "Caches" / "y")));
    EXPECT_TRUE(fs::is_symlink(caches()));
    EXPECT_TRUE(fs::exists(outside() / "Caches" / "other" / "g"));
    EXPECT_TRUE(fs::exists(outside() / "target" / "t"));
    EXPECT_EQ(err(), "");
}

TEST_F(UninstallFiles, AListedEntryThatCannotBeReachedSaysSo) {
    struct Case {
        const char* name;
        void (*block)(const fs::path& caches);
        const char* error;
    } cases[] = {
        {"a folder above it may not be searched", [](const fs::path& c) { fs::permissions(c, fs::perms::none); },
         "Permission denied"},
        {"a link above it leads to itself",
         [](const fs::path& c) {
             // The rename keeps the tree under another name, and the new link Caches then points
             // to Caches, which never resolves.
             fs::rename(c, c.parent_path() / "Caches.old");
             fs::create_directory_symlink("Caches", c);
         },
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(caches() / "x" / "f", "f");
        c.block(caches());
        // With its capability to bypass permissions, root would get through the first case.
        as_plain_user([&] { uninstall::remove(home(), caches() / "x"); });
        EXPECT_EQ(err(), "[uninstall] could not delete " + (caches() / "x").string() + ": " + c.error + "\n");
        std::error_code ec;
        // Gives the clean-up below access again. In the second case it fails on the looping link,
        // and ec takes the error.
        fs::permissions(caches(), fs::perms::owner_all, ec);
        fs::remove_all(home() / "Library", ec);
        clear_err();
    }
}

TEST_F(UninstallFiles, AHomeTheUserMayNotListIsDeletedFrom) {
    // Searching and writing are all that deleting below a folder needs.
    write_file(caches() / "x" / "d" / "f", "1234");
    // 0300 grants writing and searching but not reading, so a deletion that opened these folders
    // for listing would fail. x and the folder in it keep their normal rights, as they must be
    // listed to be emptied.
    for (auto p : {home(), home() / "Library", caches()}) fs::permissions(p, fs::perms(0300));
    std::uint64_t measured = 0;
    as_plain_user([&] {
        measured = uninstall::size(caches() / "x");
        uninstall::remove(home(), caches() / "x");
    });
    EXPECT_EQ(measured, 4u);
    EXPECT_EQ(err(), "");
    fs::permissions(home(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(caches() / "x"));
}

// Folders add nothing of their own: 1000 + 24 = 1024 in spite of three folders inside t. A missing
// path gives 0 too, so 0 alone does not tell it from an empty folder.
TEST_F(UninstallFiles, SizeCountsFilesAndLinksAndNothingElse) {
    EXPECT_EQ(uninstall::size(caches() / "missing"), 0u);
    fs::create_directories(caches() / "empty");
    EXPECT_EQ(uninstall::size(caches() / "empty"), 0u);
    write_file(caches() / "t" / "a", std::string(1000, 'a'));
    write_file(caches() / "t" / "d" / "e" / "b", std::string(24, 'b'));
    fs::create_directories(caches() / "t" / "d" / "empty");
    EXPECT_EQ(uninstall::size(caches() / "t"), 1024u);
    EXPECT_EQ(uninstall::size(caches() / "t" / "a"), 1000u);
    EXPECT_EQ(uninstall::size(caches() / "t" / ""), 1024u);
}

TEST_F(UninstallFiles, AnUnreadableSubfolderIsSkippedBySizeAndEndsTheDeletion) {
    const auto x = caches() / "x";
    write_file(x / "a", std::string(100, 'a'));
    write_file(x / "locked" / "secret", std::string(7, 's'));
    write_file(x / "z" / "b", std::string(20, 'b'));
    fs::permissions(x / "locked", fs::perms::none);

    as_plain_user([&] {
        // 100 for a and 20 for b; the 7 bytes in locked are left out.
        EXPECT_EQ(uninstall::size(x), 120u);
        uninstall::remove(home(), x);
    });

    // The message names x, the path passed in, not the subfolder that failed. Whether a and z are
    // gone is left unchecked, since the order of a folder's entries is not fixed.
    EXPECT_EQ(err(), "[uninstall] could not delete " + x.string() + ": Permission denied\n");
    fs::permissions(x / "locked", fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(x / "locked" / "secret"));
}

TEST_F(UninstallFiles, FiveHundredLevelsAreMeasuredAndDeleted) {
    auto p = caches() / "x";
    fs::create_directories(p);
    for (int i = 0; i < 500; ++i) {
        // Each level adds two characters, so 500 of them add 1000 and ordinary paths still reach
        // the bottom.
        p /= "a";
        write_file(p / "f", "1");
    }
    EXPECT_EQ(uninstall::size(caches() / "x"), 500u);
    uninstall::remove(home(), caches() / "x");
    EXPECT_FALSE(fs::exists(caches() / "x"));
    EXPECT_EQ(err(), "");
}

TEST_F(UninstallFiles, ATreeDeeperThanPathsCanNameIsMeasuredAndDeleted) {
    // Built through descriptors: its paths are longer than the system allows.
    fs::create_directories(caches() / "x");
    int fd = ::open((caches() / "x").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Each level adds 201 characters with its slash; 40 levels make 8040, well past Linux's
    // PATH_MAX of 4096.
    const std::string name(200, 'n');
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    int file = ::openat(fd, "f", O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(file, "abc", 3), 3);
    ::close(file);
    ::close(fd);
    write_file(outside() / "keep", "keep");

    EXPECT_EQ(uninstall::size(caches() / "x"), 3u);
    uninstall::remove(home(), caches() / "x");
    EXPECT_FALSE(fs::exists(caches() / "x"));
    EXPECT_TRUE(fs::exists(outside() / "keep"));
}

TEST_F(UninstallFiles, FifteenHundredLevelsUnderTheUsualLimitOfOpenFiles) {
    // Made through descriptors, each level's path still below PATH_MAX.
    fs::create_directories(caches() / "x");
    int fd = ::open((caches() / "x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 1500; ++i) {
        int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::write(file, "1", 1), 1);
        ::close(file);
        ASSERT_EQ(::mkdirat(fd, "a", 0700), 0);
        int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    ::close(fd);
    // With two characters per level the tree stays within 3000 plus the prefix, so this test is
    // about open files and not about path length.
    ASSERT_LT((caches() / "x").string().size() + 2 * 1500, std::size_t{PATH_MAX});

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit usual = saved;
    // The minimum lowers the soft limit or leaves it, but never raises it. 1500 levels exceed
    // 1024, so a walk holding one descriptor per level would run out.
    usual.rlim_cur = std::min<rlim_t>(1024, saved.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    // The results are only stored here and checked after the limit, which holds for the whole
    // process, is back.
    const auto measured = uninstall::size(caches() / "x");
    uninstall::remove(home(), caches() / "x");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(measured, 1500u);
    EXPECT_EQ(err(), "");
    EXPECT_FALSE(fs::exists(caches() / "x"));
}

TEST_F(UninstallFiles, DeepFoldersMovedOutDuringTheDeletionNeverLeadOut) {
    // Deeper than the descriptors the deletion keeps, so it climbs back
    // through "..". Meanwhile a racer keeps exchanging the second folder of
    // the tree with a link outside: ".." from that folder then leads to a
    // folder outside that holds files of the same names as the first one's.
    const auto x = caches() / "x";
    const auto keep = outside() / "keep";
    std::vector<std::string> files;
    for (int i = 0; i < 12; ++i) files.push_back("f" + std::to_string(i));
    // Outside, keep and keep/d stand in the same relation as x and x/d do in the tree, each with
    // f0 to f11, so a wrong climb would find names it wants to delete.
    for (auto folder : {keep, keep / "d"})
        for (const auto& f : files) write_file(folder / f, "");
    const auto kept = snapshot(keep);
    // After an exchange the folder from x/d/d lies at keep/d/d, where .. is keep/d and the next ..
    // is keep.
    const auto moving = x / "d" / "d";
    const auto place = keep / "d" / "d";
    for (int round = 0; round < 40; ++round) {
        // Made through descriptors: paths resolved anew for every file would
        // cost more than the deletion.
        fs::create_directories(x);
        int fd = ::open(x.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int depth = 0; depth < 64; ++depth) {
            // The first two levels, x and x/d, get all twelve files, so there may be work left in
            // them when the deletion climbs back; the 62 below need just one.
            for (std::size_t i = 0; i < (depth < 2 ? files.size() : 1); ++i)
                ::close(::openat(fd, files[i].c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            ASSERT_GE(fd, 0);
        }
        ::close(fd);
        // RENAME_EXCHANGE needs both names to exist. The link's target does not matter, and a
        // dangling one leads nowhere.
        fs::create_directory_symlink("nowhere", place);
        std::atomic<bool> done{false};
        // Once either name is gone the call fails, and its result is ignored; the loop runs until
        // the deletion has returned.
        std::thread racer([&] {
            while (!done.load(std::memory_order_relaxed)) {
                (void)::renameat2(AT_FDCWD, moving.c_str(), AT_FDCWD, place.c_str(), RENAME_EXCHANGE);
                std::this_thread::yield();
            }
        });
        uninstall::remove(home(), x);
        done = true;
        racer.join();
        std::error_code ec;
        // place may hold the link or the folder moved out of x. It has to go before the
        // comparison, because kept was taken when it did not exist.
        fs::remove_all(place, ec);
        fs::remove_all(x, ec);
        ASSERT_EQ(snapshot(keep), kept) << "round " << round;
    }
}

TEST_F(UninstallFiles, MountPointsAreNeverEnteredAndAreNamed) {
    // A folder of the same file system bound inside a listed folder, a file
    // bound over one of its files, and a tmpfs mounted at a listed path.
    write_file(outside() / "keep" / "k", "keep");
    write_file(outside() / "file", "keep");
    const auto x = caches() / "x";
    write_file(x / "own", "12345");
    fs::create_directories(x / "sub" / "bound");
    write_file(x / "sub" / "file", "");
    write_file(x / "sub" / "also", "12");
    const auto y = caches() / "y";
    fs::create_directories(y);
    const auto before = snapshot(outside());

    // Sizes, the entries left and the messages are gathered while the mounts are in place and
    // leave as one text.
    const auto run = cv_testing::in_private_mounts([&]() -> std::string {
        for (auto e : {cv_testing::bind_mount(outside() / "keep", x / "sub" / "bound"),
                       cv_testing::bind_mount(outside() / "file", x / "sub" / "file"), cv_testing::tmpfs_mount(y)})
            if (!e.empty()) return e;
        write_file(y / "t", "on the tmpfs");
        // Expected are 7 for x, from own (5) and also (2), without the 4 bytes each in the bound
        // folder and file; y is itself a mount point and counts 0.
        std::string out = "size x " + std::to_string(uninstall::size(x)) + ", y " + std::to_string(uninstall::size(y));
        uninstall::remove(home(), x);
        uninstall::remove(home(), y);
        // snapshot returns a sorted map, so these lines have a fixed order.
        const auto left = snapshot(caches());
        for (const auto& [path, what] : left) out += "\n" + path + " " + what;
        return out + "\n" + err();
    });
    if (!run.text) GTEST_SKIP() << "cannot mount here: " << run.why_not;

    const auto line = [&](const fs::path& p) { return "[uninstall] skipped the mount point " + p.string() + "\n"; };
    const auto sub = x / "sub";
    // The order in which a folder lists its entries is not fixed, so the two messages may come
    // either way round; the expected text follows the order found.
    const bool bound_first = run.text->find(line(sub / "bound")) < run.text->find(line(sub / "file"));
    EXPECT_EQ(*run.text,
              "size x 7, y 0\n"
              "x <dir>\n"
              "x/sub <dir>\n"
              "x/sub/bound <dir>\n"
              "x/sub/bound/k keep\n"
              "x/sub/file keep\n"
              "y <dir>\n"
              "y/t on the tmpfs\n" +
                  (bound_first ? line(sub / "bound") + line(sub / "file") : line(sub / "file") + line(sub / "bound")) +
                  line(y));
    EXPECT_EQ(snapshot(outside()), before);
}

TEST_F(UninstallFiles, FoldersSwappedForLinksDuringTheDeletionNeverLeadOut) {
    // Another process keeps exchanging folders of the tree with links to a
    // folder outside, atomically and back again, while the deletion walks.
    write_file(outside() / "keep" / "f", "keep");
    write_file(outside() / "keep" / "d" / "g", "keep");
    const auto before = snapshot(outside());
    const auto x = caches() / "x";
    constexpr int folders = 2;
    std::vector<std::string> inner, spare;
    for (int i = 0; i < folders; ++i) {
        inner.push_back((x / ("d" + std::to_string(i))).string());
        spare.push_back((home() / ("spare" + std::to_string(i))).string());
    }
    for (int round = 0; round < 1000; ++round) {
        for (int i = 0; i < folders; ++i) {
            write_file(fs::path(inner[i]) / "s" / "f", "f");
            write_file(fs::path(inner[i]) / "t", "f");
            fs::create_directory_symlink(outside() / "keep", spare[i]);
        }
        std::atomic<bool> done{false};
        std::thread racer([&] {
            for (unsigned k = 0; !done.load(std::memory_order_relaxed); ++k) {
                // k runs 0, 1, 2, 3, so d0 and d1 are swapped in turn and each second swap of a
                // pair puts it back.
                const auto i = k % folders;
                (void)::renameat2(AT_FDCWD, inner[i].c_str(), AT_FDCWD, spare[i].c_str(), RENAME_EXCHANGE);
            }
        });
        uninstall::remove(home(), x);
        done = true;
        racer.join();
        ASSERT_EQ(snapshot(outside()), before) << "round " << round;
        std::error_code ec;
        fs::remove_all(x, ec);
        // A spare may now hold a folder of the tree. Left behind, it would make the next round's
        // create_directory_symlink throw.
        for (const auto& p : spare) fs::remove_all(p, ec);
    }
}

}  // namespace
