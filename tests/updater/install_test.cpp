#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "host.hpp"
#include "install.hpp"
#include "support.hpp"

namespace {

using namespace platform::updater;
using namespace platform::updater::detail;
namespace fs = std::filesystem;
using cvtest::q;
using cvtest::sh;

// An installed bundle, a new one to archive, and a private temporary folder
// so that leftovers of the installation can be seen.
class Install : public ::testing::Test {
protected:
    cvtest::TempDir work;
    fs::path tmp, installed, src, outside;
    std::map<std::string, std::string> before;
    std::optional<cvtest::EnvVar> tmpdir;

    void SetUp() override {
        tmp = work / "tmp";
        fs::create_directories(tmp);
        tmpdir.emplace("TMPDIR", tmp.c_str());
        fs::create_directories(work / "Applications");
        installed = cvtest::make_bundle(work / "Applications", "old");
        fs::create_directories(work / "src");
        src = cvtest::make_bundle(work / "src", "new");
        cvtest::write_file(src / "Contents/Resources/added.txt", "only in the new release\n");
        outside = work / "outside";
        before = cvtest::snapshot(installed);
    }
    std::vector<std::uint8_t> archive(const std::string& options = "") {
        return cvtest::tar_gz(work / "src", {"Clipvane.app"}, options);
    }
    std::vector<std::uint8_t> archive_of(const std::vector<std::string>& names, const std::string& options = "") {
        return cvtest::tar_gz(work / "src", names, "--no-recursion " + options);
    }
    std::expected<void, std::string> install(const std::vector<std::uint8_t>& bytes, ExtractLimits limits = {},
                                             AdminMove hook = {}, ExchangeFn exchange = {}) {
        return install_bundle(bytes, installed, limits, hook, exchange);
    }
    // What the bundle's folder holds besides the bundle.
    std::vector<std::string> beside_bundle() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(installed.parent_path()))
            if (e.path() != installed) out.push_back(e.path().filename().string());
        return out;
    }
    void expect_unchanged() {
        EXPECT_EQ(cvtest::snapshot(installed), before);
        EXPECT_TRUE(cvtest::update_leftovers(tmp).empty());
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
};

TEST_F(Install, ReplacesTheBundleWithTheFirstComponentDropped) {
    fs::permissions(installed, fs::perms(0750));
    auto r = install(archive());
    ASSERT_TRUE(r) << r.error();
    auto expected = cvtest::snapshot(src);
    auto got = cvtest::snapshot(installed);
    // The folder itself keeps the installed bundle's permissions.
    EXPECT_EQ(got["."], "dir " + std::to_string(0750));
    got.erase(".");
    expected.erase(".");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(fs::read_symlink(installed / "Contents/Frameworks/Kit.framework/Kit"), "Versions/Current/Kit");
    EXPECT_TRUE(cvtest::update_leftovers(tmp).empty());
}

TEST_F(Install, AcceptsDotPrefixedAndHardLinkedEntries) {
    fs::create_hard_link(src / "Contents/Info.plist", src / "Contents/Info-copy.plist");
    auto bytes = cvtest::tar_gz(src, {"."});  // entries "./Contents/...": "." is the first component
    auto r = install(bytes);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(cvtest::read_file(installed / "Contents/Info-copy.plist"), "<plist>new</plist>\n");
    struct stat a {
    }, b{};
    ASSERT_EQ(stat((installed / "Contents/Info.plist").c_str(), &a), 0);
    ASSERT_EQ(stat((installed / "Contents/Info-copy.plist").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

// Every refused archive leaves the installed bundle as it was, no temporary
// folder, and nothing outside.
TEST_F(Install, RefusesHostileEntries) {
    const std::string contents_dir = "Clipvane.app/Contents/";
    const std::string refused_entry = "The update archive entry `";
    struct Case {
        std::string what;
        std::function<std::vector<std::uint8_t>()> make;
        std::string error;
    };
    std::vector<Case> cases = {
        {"dot-dot path",
         [&] { return archive("-P --transform 's,^Clipvane.app/Contents/Info.plist$,Clipvane.app/../../outside,'"); },
         refused_entry + "Clipvane.app/../../outside` was refused: its path has a `..` component"},
        {"absolute path",
         [&] { return archive("-P --transform 's,^Clipvane.app/Contents/Info.plist$," + outside.string() + ",'"); },
         refused_entry + outside.string() + "` was refused: its path is absolute"},
        {"absolute symlink",
         [&] {
             fs::create_symlink(outside, src / "Contents/abs");
             return archive();
         },
         refused_entry + contents_dir + "abs` was refused: its link target is an absolute path"},
        {"relative symlink out",
         [&] {
             fs::create_symlink("../../outside", src / "Contents/up");
             return archive();
         },
         refused_entry + contents_dir + "up` was refused: its link target leaves the extraction folder"},
        {"symlink out through a later symlink",
         [&] {
             // "L" looks inside while "X" does not exist yet; "X" -> ".." then
             // makes it lead two levels above the extraction folder.
             fs::create_symlink("X/../../outside", src / "Contents/L");
             fs::create_symlink("..", src / "Contents/X");
             return archive_of({"Clipvane.app", contents_dir, contents_dir + "L", contents_dir + "X"});
         },
         refused_entry + contents_dir + "L` was refused: its link target leaves the extraction folder"},
        {"loop of links",
         [&] {
             fs::create_symlink("A", src / "Contents/A");
             return archive_of({"Clipvane.app", contents_dir, contents_dir + "A"});
         },
         refused_entry + contents_dir + "A` was refused: its link target is a loop of links"},
        {"write through a symlink",
         [&] {
             fs::create_symlink("Resources", src / "Contents/lnk");
             return archive_of(
                 {"Clipvane.app", contents_dir, contents_dir + "Resources", contents_dir + "lnk",
                  contents_dir + "Resources/notes.txt"},
                 "--transform 's,^Clipvane.app/Contents/Resources/notes.txt$,Clipvane.app/Contents/lnk/x,'");
         },
         refused_entry + contents_dir + "lnk/x` was refused: "},
        {"hard link out",
         [&] {
             fs::create_hard_link(src / "Contents/Info.plist", src / "Contents/hl");
             return archive_of(
                 {"Clipvane.app", contents_dir, contents_dir + "Info.plist", contents_dir + "hl"},
                 "-P --transform 's,^Clipvane.app/Contents/Info.plist$,Clipvane.app/../../etc/passwd,RSh'");
         },
         refused_entry + contents_dir + "hl` was refused: its hard link target path has a `..` component"},
        {"hard link through a symlink",
         [&] {
             fs::create_symlink("Resources", src / "Contents/dir");
             fs::create_hard_link(src / "Contents/Resources/notes.txt", src / "Contents/hl");
             return archive_of(
                 {"Clipvane.app", contents_dir, contents_dir + "Resources", contents_dir + "Resources/notes.txt",
                  contents_dir + "dir", contents_dir + "hl"},
                 "--transform 's,^Clipvane.app/Contents/Resources/notes.txt$,Clipvane.app/Contents/dir/notes.txt,RSh'");
         },
         refused_entry + contents_dir + "hl` was refused: its hard link target is not a file unpacked before it"},
        {"fifo",
         [&] {
             EXPECT_EQ(mkfifo((src / "Contents/pipe").c_str(), 0644), 0);
             return archive();
         },
         refused_entry + contents_dir + "pipe` was refused: it is a device file, FIFO or socket"},
        {"set-user-id",
         [&] {
             fs::permissions(src / "Contents/MacOS/murk-engine-app", fs::perms(04755));
             return archive();
         },
         refused_entry + contents_dir +
             "MacOS/murk-engine-app` was refused: it has the set-user-id or set-group-id bit"},
        {"set-group-id folder",
         [&] {
             fs::permissions(src / "Contents/Resources", fs::perms(02755));
             return archive();
         },
         refused_entry + contents_dir + "Resources/` was refused: it has the set-user-id or set-group-id bit"},
    };
    if (mknod((work / "probe").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
        fs::remove(work / "probe");
        cases.push_back({"character device",
                         [&] {
                             EXPECT_EQ(mknod((src / "Contents/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
                             return archive();
                         },
                         refused_entry + contents_dir + "null` was refused: it is a device file, FIFO or socket"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh source tree for each case.
        fs::remove_all(work / "src");
        fs::create_directories(work / "src");
        cvtest::make_bundle(work / "src", "new");
        auto bytes = c.make();
        auto r = install(bytes);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        expect_unchanged();
    }
}

// Links that look inside while they are unpacked and lead out once the tree
// is complete, checked where path strings or folder modes hide them. Each
// case runs in a child for which folder modes bind even as root.
TEST_F(Install, NoLinkLeadsOutOfTheBundle) {
    using cvtest::Entry;
    const std::string app_dir = "Clipvane.app/", contents_dir = app_dir + "Contents/";
    const std::string refused_entry = "The update archive entry `";
    // 56 folders of 70 characters: the link's own path stays below PATH_MAX,
    // its absolute path and the paths met while following it do not.
    std::string deep = contents_dir;
    std::vector<Entry> deep_entries = {{Entry::Folder, app_dir}, {Entry::Folder, contents_dir}};
    for (int i = 0; i < 60; ++i) {
        deep += std::string(70, 'a' + i % 26) + "/";
        deep_entries.push_back({Entry::Folder, deep});
    }
    std::string up;  // from the deepest folder back to the bundle's folder
    for (int i = 0; i < 61; ++i) up += "../";
    // "Y" -> ".." comes after "L": while "L" is checked, "Y/.." looks like
    // staying put, and "L" seems to end inside the bundle's folder.
    deep_entries.push_back({Entry::Link, deep + "L", "Y/../" + up + "outside"});
    deep_entries.push_back({Entry::Link, deep + "Y", ".."});

    struct Case {
        std::string what;
        std::vector<Entry> entries;
        std::string error;  // the start of the refusal
    };
    const std::vector<Case> cases = {
        {"through a later link, inside a folder made unsearchable",
         {{Entry::Folder, app_dir},
          {Entry::Folder, contents_dir},
          {Entry::Folder, contents_dir + "D/", "", 0444},
          {Entry::Link, contents_dir + "D/L", "Y/../../../outside"},
          {Entry::Link, contents_dir + "D/Y", ".."}},
         refused_entry + contents_dir + "D/L` was refused: its link target leaves the extraction folder"},
        {"through a later link, deeper than PATH_MAX", deep_entries, refused_entry + deep + "L` was refused: "},
        {"through a folder made unsearchable, ending in a file outside",
         {{Entry::Folder, app_dir},
          {Entry::Folder, contents_dir},
          {Entry::Folder, contents_dir + "D/", "", 0},
          {Entry::Link, contents_dir + "D/L", "Y/../../../outside/x"},
          {Entry::Link, contents_dir + "D/Y", ".."}},
         refused_entry + contents_dir + "D/L` was refused: its link target leaves the extraction folder"},
        {"to nothing",
         {{Entry::Folder, app_dir},
          {Entry::Folder, contents_dir},
          {Entry::Link, contents_dir + "L", "missing/../../.."}},
         refused_entry + contents_dir + "L` was refused: its link target does not exist"},
    };
    fs::create_directories(outside);
    cvtest::write_file(outside / "x", "outside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = cvtest::archive_of(c.entries);
        std::string got = cvtest::in_child([&]() -> std::string {
            auto r = install(bytes);
            return r ? "installed" : r.error();
        });
        EXPECT_TRUE(got.starts_with(c.error)) << got;
        EXPECT_EQ(cvtest::snapshot(installed), before);
        EXPECT_EQ(cvtest::read_file(outside / "x"), "outside");
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{});
        EXPECT_TRUE(cvtest::update_leftovers(tmp).empty());
        if (cvtest::snapshot(installed) != before) {  // the next case starts from the old bundle
            cvtest::sh("chmod -R u+rwx " + q(installed.string()) + " && rm -rf " + q(installed.string()));
            cvtest::make_bundle(installed.parent_path(), "old");
        }
    }
}

TEST_F(Install, CapsEntriesAndUnpackedSize) {
    auto bytes = archive();
    auto few = install(bytes, ExtractLimits{1 << 20, 3});
    ASSERT_FALSE(few);
    EXPECT_EQ(few.error(), "The update archive has more than 3 entries");
    expect_unchanged();

    auto small = install(bytes, ExtractLimits{10, 1000});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "The update archive unpacks to more than 10 bytes");
    expect_unchanged();

    // A sparse file counts with its holes: it is that long on disk.
    {
        std::FILE* f = std::fopen((src / "Contents/sparse").c_str(), "w");
        ASSERT_TRUE(f);
        std::fseek(f, 1 << 20, SEEK_SET);
        std::fputc('x', f);
        std::fclose(f);
    }
    auto sparse = install(archive("--sparse"), ExtractLimits{100'000, 1000});
    ASSERT_FALSE(sparse);
    EXPECT_EQ(sparse.error(), "The update archive unpacks to more than 100000 bytes");
    expect_unchanged();
}

// Archives many times larger than what the decompressing thread may hold
// ahead of the writer: all of it arrives, in order; and a refusal or a broken
// stream early on ends the installation at once, the reader stopped too.
TEST_F(Install, LargeArchivesArriveWholeAndStopAtTheFirstFault) {
    const std::string app = "Clipvane.app/";
    const std::string contents_dir = app + "Contents/";
    std::mt19937_64 rng(7);
    std::vector<std::string> names = {"Clipvane.app", contents_dir};
    for (int i = 0; i < 6; ++i) {
        std::string bytes(3 << 19, '\0');  // incompressible: the archive is as large
        for (auto& c : bytes) c = static_cast<char>(rng());
        const std::string name = "big" + std::to_string(i);
        cvtest::write_file(src / "Contents" / name, bytes);
        names.push_back(contents_dir + name);
    }
    {
        std::FILE* f = std::fopen((src / "Contents/sparse").c_str(), "w");
        ASSERT_TRUE(f);
        std::fseek(f, 5 << 20, SEEK_SET);
        std::fputc('x', f);
        std::fclose(f);
    }
    names.push_back(contents_dir + "sparse");

    const auto whole = archive_of(names, "--sparse");
    ASSERT_GT(whole.size(), std::size_t{9} << 20);
    auto r = install(whole);
    ASSERT_TRUE(r) << r.error();
    const auto all = cvtest::snapshot(src);
    std::map<std::string, std::string> expected;
    for (const auto& name : names)
        if (name.starts_with(app))
            expected[name.substr(app.size(), name.size() - app.size() - (name.ends_with('/') ? 1 : 0))] = {};
    for (auto& [path, what] : expected) what = all.at(path);
    auto got = cvtest::snapshot(installed);
    got.erase(".");
    EXPECT_EQ(got, expected);

    before = cvtest::snapshot(installed);
    fs::create_symlink(outside, src / "Contents/abs");
    std::vector<std::string> refused_first = {"Clipvane.app", contents_dir, contents_dir + "abs"};
    refused_first.insert(refused_first.end(), names.begin() + 2, names.end());
    auto refused = install(archive_of(refused_first, "--sparse"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "The update archive entry `" + contents_dir + "abs` was refused: its link target is an absolute path");
    expect_unchanged();

    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() * 2 / 3));
    auto broken = install(cut);
    ASSERT_FALSE(broken);
    EXPECT_FALSE(broken.error().empty());
    expect_unchanged();
}

TEST_F(Install, RefusesWhatIsNoGzipTar) {
    auto good = archive();
    std::vector<std::vector<std::uint8_t>> bad = {
        {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'},
        std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
    };
    for (const auto& b : bad) {
        auto r = install(b);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().empty());
        expect_unchanged();
    }
}

TEST_F(Install, UnwritableBundleFolderGoesThroughTheAdministratorHook) {
    auto bytes = archive();
    auto guard = std::make_optional<cvtest::Unwritable>(work / "Applications");
    if (!guard->ok) GTEST_SKIP() << "cannot make a folder unwritable here";

    // The host's hook on Linux: no administrator path.
    std::vector<std::pair<fs::path, fs::path>> calls;
    std::map<std::string, std::string> offered;
    auto refuse = [&](const fs::path& bundle, const fs::path& extracted) {
        calls.emplace_back(bundle, extracted);
        offered = cvtest::snapshot(extracted);
        return false;
    };
    auto r = install(bytes, {}, refuse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to move the new app into place");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, installed);
    EXPECT_EQ(offered["Contents/Resources/added.txt"], cvtest::snapshot(src)["Contents/Resources/added.txt"]);
    expect_unchanged();

    // A hook that gets the rights and moves the folder itself.
    auto grant = [&](const fs::path& bundle, const fs::path& extracted) {
        guard.reset();
        fs::remove_all(bundle);
        fs::rename(extracted, bundle);
        return true;
    };
    auto ok = install(bytes, {}, grant);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(cvtest::read_file(installed / "Contents/Resources/added.txt"), "only in the new release\n");
    EXPECT_TRUE(cvtest::update_leftovers(tmp).empty());
}

// The new bundle's folder takes the installed one's mode only from a folder:
// a file's mode would close the new folder to its owner. On both paths.
TEST_F(Install, NewBundleFolderTakesTheModeOfAFolderOnly) {
    const auto bytes = archive();
    struct Case {
        std::string what;
        bool file;                         // the bundle's path holds a file, else a bundle
        unsigned mode;                     // of what the bundle's path holds
        bool administrator;                // the bundle's folder cannot be written
        std::optional<unsigned> expected;  // the new folder's mode; none: open to its owner
    };
    const std::vector<Case> cases = {
        {"a file, replaced in place", true, 0644, false, std::nullopt},
        {"a file, through the administrator path", true, 0644, true, std::nullopt},
        {"a folder, through the administrator path", false, 0750, true, 0750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(installed);
        if (c.file) cvtest::write_file(installed, "not a bundle");
        else cvtest::make_bundle(installed.parent_path(), "old");
        fs::permissions(installed, fs::perms(c.mode));
        std::optional<cvtest::Unwritable> guard;
        if (c.administrator && !guard.emplace(work / "Applications").ok) continue;

        std::optional<unsigned> got;
        auto offered = [&](const fs::path&, const fs::path& extracted) {
            struct stat st {};
            if (::stat(extracted.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) got = st.st_mode & 07777;
            return false;
        };
        auto r = install(bytes, {}, offered);
        if (!c.administrator) {
            ASSERT_TRUE(r) << r.error();
            struct stat st {};
            ASSERT_EQ(::stat(installed.c_str(), &st), 0);
            ASSERT_TRUE(S_ISDIR(st.st_mode));
            got = st.st_mode & 07777;
        }
        ASSERT_TRUE(got);
        if (c.expected) EXPECT_EQ(*got, *c.expected) << std::oct << *got;
        else EXPECT_EQ(*got & S_IRWXU, unsigned{S_IRWXU}) << std::oct << *got;
    }
}

// The bundle in place gets the present time as its access and modification
// times, on both paths, and no program found through the search path runs
// for it.
TEST_F(Install, MarksTheBundleChangedWithoutStartingAProgram) {
    const auto bytes = archive();
    const fs::path bin = work / "bin", started = work / "started";
    cvtest::write_file(bin / "touch", "#!/bin/sh\necho \"$@\" >> " + q(started.string()) + "\n");
    fs::permissions(bin / "touch", fs::perms(0755));
    const timespec long_ago[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    for (bool administrator : {false, true}) {
        SCOPED_TRACE(administrator ? "administrator path" : "exchanged in place");
        std::optional<cvtest::Unwritable> guard;
        if (administrator && !guard.emplace(work / "Applications").ok) continue;
        // Each path puts a bundle with old times in place.
        auto exchange = [&](int dir, const std::string& a, const std::string& b) {
            EXPECT_EQ(::utimensat(dir, a.c_str(), long_ago, 0), 0);
            return host_exchange(dir, a, b);
        };
        auto move = [&](const fs::path& bundle, const fs::path& extracted) {
            guard.reset();
            fs::remove_all(bundle);
            fs::rename(extracted, bundle);
            return ::utimensat(AT_FDCWD, bundle.c_str(), long_ago, 0) == 0;
        };
        const std::time_t start = std::time(nullptr);
        std::expected<void, std::string> r;
        {
            cvtest::EnvVar path("PATH", bin.c_str());
            r = install(bytes, {}, move, exchange);
        }
        ASSERT_TRUE(r) << r.error();
        struct stat st {};
        ASSERT_EQ(::stat(installed.c_str(), &st), 0);
        // The file system's clock may run a tick behind the system's.
        EXPECT_GE(st.st_mtime, start - 1);
        EXPECT_GE(st.st_atime, start - 1);
        EXPECT_FALSE(fs::exists(started)) << cvtest::read_file(started);
        fs::remove_all(installed);
        cvtest::make_bundle(installed.parent_path(), "old");
    }
}

// An installation on the administrator path holds a lock on its folder in
// the temporary folder. Killed there, it leaves the folder behind, and the
// next installation removes it; what the prefix names but is no folder of
// ours, or is locked, stays.
TEST_F(Install, RemovesTheTemporaryFolderOfAKilledAdministratorInstallation) {
    using cvtest::Entry;
    const std::string app_dir = "Clipvane.app/", contents_dir = app_dir + "Contents/";
    const auto bytes = cvtest::archive_of({{Entry::Folder, app_dir},
                                           {Entry::Folder, contents_dir},
                                           {Entry::File, contents_dir + "Info.plist", "<plist/>"},
                                           {Entry::Folder, contents_dir + "Z/", "", 0},
                                           {Entry::File, contents_dir + "Z/f", "x"}});
    auto install_in_child = [&](const AdminMove& hook) {
        return cvtest::in_child([&]() -> std::string {
            auto r = install(bytes, {}, hook);
            return r ? "installed" : r.error();
        });
    };
    {
        cvtest::Unwritable guard(work / "Applications");
        if (!guard.ok) GTEST_SKIP() << "cannot make a folder unwritable here";
        auto killed = [](const fs::path&, const fs::path& extracted) {
            // A second open of the folder cannot lock it while it is in use.
            int fd = ::open(extracted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return false;
            ::raise(SIGKILL);
            return false;
        };
        ASSERT_EQ(install_in_child(killed), "killed by signal 9");
    }
    ASSERT_EQ(cvtest::update_leftovers(tmp).size(), 1u);

    const std::string prefix = "cv-update-extract-";
    fs::create_directories(outside / "kept");
    fs::create_directory_symlink(outside, tmp / (prefix + "link"));
    cvtest::write_file(tmp / (prefix + "file"), "x");
    ASSERT_EQ(::mkfifo((tmp / (prefix + "fifo")).c_str(), 0600), 0);
    fs::create_directories(tmp / (prefix + "busy/kept"));
    int busy = ::open((tmp / (prefix + "busy")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    ASSERT_EQ(::flock(busy, LOCK_EX | LOCK_NB), 0);
    std::vector<std::string> kept = {prefix + "busy", prefix + "fifo", prefix + "file", prefix + "link"};
    if (geteuid() == 0) {
        // Another user's folder, open to all: everything in it could go.
        fs::create_directories(tmp / (prefix + "nobody/kept"));
        ASSERT_EQ(::chown((tmp / (prefix + "nobody")).c_str(), 65534, 65534), 0);
        fs::permissions(tmp / (prefix + "nobody"), fs::perms(0777));
        kept.push_back(prefix + "nobody");
    }
    auto sorted_leftovers = [&] {
        auto left = cvtest::update_leftovers(tmp);
        std::sort(left.begin(), left.end());
        return left;
    };

    EXPECT_EQ(install_in_child({}), "installed");
    EXPECT_EQ(sorted_leftovers(), kept);
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_TRUE(fs::exists(tmp / (prefix + "busy/kept")));

    // Once no longer locked, it goes with the next installation.
    ::close(busy);
    EXPECT_EQ(install_in_child({}), "installed");
    std::erase(kept, prefix + "busy");
    EXPECT_EQ(sorted_leftovers(), kept);
}

TEST_F(Install, KeepsTheOldBundleWhenTheNewOneCannotTakeItsPlace) {
    int exchanges = 0;
    auto fails = [&](int, const std::string&, const std::string&) {
        ++exchanges;
        return std::make_error_code(std::errc::no_space_on_device);
    };
    auto r = install(archive(), {}, {}, fails);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_space_on_device).message());
    EXPECT_EQ(exchanges, 1);
    expect_unchanged();
}

// The system's temporary folder on another file system than the bundle
// (a tmpfs /tmp) is no obstacle: nothing is moved across.
TEST_F(Install, TemporaryFolderOnAnotherFileSystem) {
    struct stat shm {
    }, here{};
    if (stat("/dev/shm", &shm) != 0 || stat(work.path.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    char other[] = "/dev/shm/cv-updater-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(other));
    setenv("TMPDIR", other, 1);
    auto r = install(archive());
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(cvtest::read_file(installed / "Contents/Resources/added.txt"), "only in the new release\n");
    EXPECT_TRUE(cvtest::update_leftovers(other).empty());
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{});
    fs::remove_all(other);
}

// The installation runs in a traced child that is killed just before its
// n-th call that changes the file system, for every n until it completes.
// At each kill the bundle's path holds the old or the new bundle, whole; the
// next installation succeeds and leaves nothing else behind.
TEST_F(Install, AKillAtAnyStepLeavesAWholeBundle) {
    const auto bytes = archive();
    auto without_root = [](std::map<std::string, std::string> m) {
        m.erase(".");
        return m;
    };
    const auto old_tree = without_root(before), new_tree = without_root(cvtest::snapshot(src));
    int completed_at = 0;
    for (int n = 1; n < 10'000 && !completed_at; ++n) {
        SCOPED_TRACE("killed before change " + std::to_string(n));
        auto run = cvtest::kill_at_change(n, [&] { return install(bytes) ? 0 : 1; });
        ASSERT_NE(run, cvtest::KillRun::NotTraced) << "ptrace is not available";
        if (run == cvtest::KillRun::Failed) FAIL() << "the installation failed without a kill";
        if (run == cvtest::KillRun::Completed) completed_at = n;

        auto now = without_root(cvtest::snapshot(installed));
        EXPECT_TRUE(now == old_tree || now == new_tree) << "not a whole bundle";
        auto next = install(bytes);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(without_root(cvtest::snapshot(installed)), new_tree);
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{});
        EXPECT_TRUE(cvtest::update_leftovers(tmp).empty());
        // The old bundle again for the next round.
        fs::remove_all(installed);
        cvtest::make_bundle(installed.parent_path(), "old");
    }
    EXPECT_GT(completed_at, 10);  // the kills fell on the installation's steps
}

// Folders the archive or the installed bundle make read-only or closed,
// in installations that succeed and that fail: afterwards the bundle's folder
// holds the bundle alone and the temporary folder nothing. Run in a child
// for which modes bind even as root.
TEST_F(Install, LeavesNoDebrisBehindClosedFolders) {
    using cvtest::Entry;
    const std::string app_dir = "Clipvane.app/", contents_dir = app_dir + "Contents/";
    auto bundle_with = [&](std::vector<Entry> more) {
        std::vector<Entry> e = {{Entry::Folder, app_dir},
                                {Entry::Folder, contents_dir},
                                {Entry::File, contents_dir + "Info.plist", "<plist/>"}};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    };
    struct Case {
        std::string what;
        std::vector<Entry> entries;
        unsigned installed_mode;  // of the installed bundle's folder
        bool parent_read_only;
        std::string result;  // "installed" or the start of the error
    };
    const std::vector<Case> cases = {
        {"read-only folder in the new bundle, then a second installation",
         bundle_with({{Entry::Folder, contents_dir + "RO/", "", 0555}, {Entry::File, contents_dir + "RO/f", "x"}}),
         0755, false, "installed"},
        {"closed folder in a refused archive",
         bundle_with({{Entry::Folder, contents_dir + "Z/", "", 0},
                      {Entry::File, contents_dir + "Z/f", "x"},
                      {Entry::Link, contents_dir + "abs", "/etc"}}),
         0755, false,
         "The update archive entry `" + contents_dir + "abs` was refused: its link target is an absolute path"},
        {"read-only installed bundle folder", bundle_with({}), 0555, false, "installed"},
        {"closed folder unpacked for the administrator path",
         bundle_with({{Entry::Folder, contents_dir + "Z/", "", 0}, {Entry::File, contents_dir + "Z/f", "x"}}), 0755,
         true, "Failed to move the new app into place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::permissions(installed, fs::perms(c.installed_mode));
        auto bytes = cvtest::archive_of(c.entries);
        std::string got = cvtest::in_child([&]() -> std::string {
            if (c.parent_read_only) fs::permissions(installed.parent_path(), fs::perms(0555));
            auto r = install(bytes);
            // Once more: the bundle just installed is now the old one.
            if (r && c.result == "installed") r = install(bytes);
            if (c.parent_read_only) fs::permissions(installed.parent_path(), fs::perms(0755));
            return r ? "installed" : r.error();
        });
        EXPECT_TRUE(got.starts_with(c.result)) << got;
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{});
        EXPECT_EQ(cvtest::update_leftovers(tmp), std::vector<std::string>{});
        // The old bundle again for the next case.
        cvtest::sh("chmod -R u+rwx " + q(installed.string()) + " && rm -rf " + q(installed.string()));
        cvtest::make_bundle(installed.parent_path(), "old");
    }
}

TEST_F(Install, MissingBundleFailsWithTheSystemText) {
    fs::remove_all(installed);
    auto r = install(archive());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_TRUE(cvtest::update_leftovers(tmp).empty());
}

}  // namespace
