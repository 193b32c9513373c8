// The uninstaller's deletion and size walk on real file trees in a throwaway
// home folder, with links that lead out and folders swapped while it runs.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "diag.hpp"
#include "support/file_tree.hpp"
#include "support/home_env.hpp"
#include "temp_dir.hpp"
#include "uninstall.hpp"

namespace {

namespace fs = std::filesystem;
using cv_testing::TempDir;

class UninstallFiles : public ::testing::Test {
protected:
    UninstallFiles() : env_(home()) {
        fs::create_directories(home());
        fs::create_directories(outside());
        diag::set_sink([this](std::string_view s) {
            std::lock_guard lock(mutex_);
            err_.append(s);
        });
    }
    ~UninstallFiles() override {
        diag::set_sink(nullptr);
        // Give the clean-up back what a test took away.
        std::error_code ec;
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

private:
    TempDir root_;
    HomeEnv env_;
    std::mutex mutex_;
    std::string err_;
};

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
    uninstall::remove(home() / "", caches() / "x");  // again, as the sweep does: quiet

    EXPECT_FALSE(fs::exists(fs::symlink_status(caches() / "x")));
    EXPECT_FALSE(fs::exists(home() / "Library" / "Preferences" / "x.plist"));
    EXPECT_FALSE(fs::exists(home() / "murk-engine-lab"));
    EXPECT_TRUE(fs::exists(caches() / "keep" / "k"));
    EXPECT_TRUE(fs::is_directory(home() / "Library" / "Preferences"));
    EXPECT_EQ(err(), "");
}

TEST_F(UninstallFiles, RefusesWhatTheGuardRejectsAndTouchesNothing) {
    write_file(caches() / "x" / "y" / "f", "f");
    write_file(home() / "murk-engine-lab" / "x" / "f", "f");
    write_file(sibling() / "Library" / "Caches" / "x" / "f", "f");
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
    uninstall::remove(home(), sibling() / "Library" / "Caches" / "x");
    uninstall::remove(home(), caches() / "x" / ".." / "x");
    uninstall::remove(home(), home() / odd / "Caches" / "x");

    EXPECT_EQ(snapshot(home()), before_home);
    EXPECT_EQ(snapshot(sibling()), before_sibling);
    const auto h = home().string();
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

TEST_F(UninstallFiles, ALinkAtAnAcceptedPathGoesAloneAndMeasuresItsOwnLength) {
    write_file(outside() / "big", std::string(10000, 'x'));
    write_file(sibling() / "Library" / "Caches" / "v" / "f", "other user");
    fs::create_directories(caches());
    fs::create_directories(home() / "Library" / "WebKit");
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

TEST_F(UninstallFiles, ALinkAboveTheListedEntryIsNotFollowed) {
    // Library/Caches leads elsewhere: the listed path is not reached through it.
    write_file(outside() / "Caches" / "x" / "f", "keep");
    fs::create_directories(home() / "Library");
    fs::create_directory_symlink(outside() / "Caches", caches());
    fs::create_directory_symlink(outside(), home() / "Library2");
    const auto before = snapshot(outside());

    uninstall::remove(home(), caches() / "x");

    EXPECT_EQ(snapshot(outside()), before);
    EXPECT_TRUE(fs::is_symlink(caches()));
}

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

/// Runs `f` on a thread of its own that has given up the capability to
/// bypass file permissions (tests may run as root), so permissions hold.
template <class F>
void as_plain_user(F&& f) {
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) == 0) {
            data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        f();
    }).join();
}

TEST_F(UninstallFiles, AnUnreadableSubfolderIsSkippedBySizeAndEndsTheDeletion) {
    const auto x = caches() / "x";
    write_file(x / "a", std::string(100, 'a'));
    write_file(x / "locked" / "secret", std::string(7, 's'));
    write_file(x / "z" / "b", std::string(20, 'b'));
    fs::permissions(x / "locked", fs::perms::none);

    as_plain_user([&] {
        EXPECT_EQ(uninstall::size(x), 120u);
        uninstall::remove(home(), x);
    });

    EXPECT_EQ(err(), "[uninstall] could not delete " + x.string() + ": Permission denied\n");
    fs::permissions(x / "locked", fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(x / "locked" / "secret"));
}

TEST_F(UninstallFiles, FiveHundredLevelsAreMeasuredAndDeleted) {
    auto p = caches() / "x";
    fs::create_directories(p);
    for (int i = 0; i < 500; ++i) {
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
        for (const auto& p : spare) fs::remove_all(p, ec);
    }
}

}  // namespace
