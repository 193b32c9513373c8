// The uninstaller's rules that read no file system: editions, the path list,
// the size text, the messages, the deletion guard, the Spotlight rule and
// the Trash names.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "uninstall_policy.hpp"

namespace {

namespace fs = std::filesystem;
using namespace uninstall_policy;

// The identifier is compared byte for byte. A change of case, a trailing space or an empty string
// is not the dev identifier, so each of those running editions gets the dev edition as its
// counterpart, just as the stable one does.
TEST(UninstallEditions, TheOtherEditionIsStableOnlyForTheExactDevIdentifier) {
    struct Case {
        std::string running;
        std::string_view other_id, other_name;
    };
    for (const auto& c : std::vector<Case>{
             {"com.orvento.clipvane.dev", "com.orvento.clipvane", "Clipvane"},
             {"com.orvento.clipvane", "com.orvento.clipvane.dev", "Clipvane Dev"},
             {"com.orvento.clipvane.DEV", "com.orvento.clipvane.dev", "Clipvane Dev"},
             {"com.orvento.clipvane.dev ", "com.orvento.clipvane.dev", "Clipvane Dev"},
             {"", "com.orvento.clipvane.dev", "Clipvane Dev"},
         }) {
        const auto e = other_edition(c.running);
        EXPECT_EQ(e.identifier, c.other_id) << c.running;
        EXPECT_EQ(e.name, c.other_name) << c.running;
    }
}

// Works on the text of the paths alone, so none of them has to exist. A path outside home would
// come back with ".." components and fail the comparison with the expected list.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& home) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.lexically_relative(home).string());
    return out;
}

// The seven places listed for one identifier, in the order the path list must have, since both
// path tests compare whole vectors. For "com.orvento.clipvane" the sixth entry is
// "Library/Preferences/com.orvento.clipvane.plist"; three of the seven add a suffix to the
// identifier.
std::vector<std::string> block(const std::string& id) {
    return {"Library/Application Support/" + id,
            "Library/Caches/" + id,
            "Library/WebKit/" + id,
            "Library/HTTPStorages/" + id,
            "Library/HTTPStorages/" + id + ".binarycookies",
            "Library/Preferences/" + id + ".plist",
            "Library/Saved Application State/" + id + ".savedState"};
}

TEST(UninstallPaths, OtherEditionAbsentListsTheSharedFoldersThenSixIdentifiers) {
    const fs::path home = "/Users/u";
    std::vector<std::string> want{"murk-engine-lab", "Library/Application Support/Clipvane"};
    // The order counts here too: the running edition's identifiers first, then the engine's, then
    // the other edition's. With the two shared folders in front this makes 2 + 6 x 7 = 44 paths.
    for (auto id : {"com.orvento.clipvane.dev", "com.orvento.clipvane.dev.murk", "com.orvento.murk-engine",
                    "com.orvento.murk-engine.murk", "com.orvento.clipvane", "com.orvento.clipvane.murk"}) {
        auto b = block(id);
        want.insert(want.end(), b.begin(), b.end());
    }
    const auto got = paths(home, "com.orvento.clipvane.dev", false);
    ASSERT_EQ(got.size(), 44u);
    EXPECT_EQ(relative(got, home), want);
    // Ties the list to the deletion guard: a listed path that deletable() refuses would be a place
    // the uninstaller names but may not remove. The rfind call with position 0 is a prefix test
    // and catches a path that does not start below home.
    for (const auto& p : got) {
        EXPECT_TRUE(deletable(home, p)) << p;
        EXPECT_EQ(p.native().rfind("/Users/u/", 0), 0u) << p;
    }
}

TEST(UninstallPaths, OtherEditionPresentKeepsTheSharedFoldersAndItsIdentifiers) {
    const fs::path home = "/Users/u/";  // a trailing separator changes nothing
    std::vector<std::string> want;
    // With the other edition present its two identifiers and both shared folders drop out, while
    // the engine's identifiers stay in the list. That leaves 4 x 7 = 28 paths.
    for (auto id : {"com.orvento.clipvane", "com.orvento.clipvane.murk", "com.orvento.murk-engine",
                    "com.orvento.murk-engine.murk"}) {
        auto b = block(id);
        want.insert(want.end(), b.begin(), b.end());
    }
    const auto got = paths(home, "com.orvento.clipvane", true);
    ASSERT_EQ(got.size(), 28u);
    EXPECT_EQ(relative(got, "/Users/u"), want);
    // A set drops duplicates, so an equal count shows that no path is listed twice.
    EXPECT_EQ(std::set<fs::path>(got.begin(), got.end()).size(), 28u);
    for (const auto& p : got) EXPECT_TRUE(deletable("/Users/u", p)) << p;
}

TEST(UninstallSizeText, RoundsAsTheConfirmationShowsIt) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Three ranges, chosen by the byte count and not by the rounded text. Below 100,000,000 the
    // size is whole megabytes rounded down, with 1 as the least; below 10,000,000,000 it is
    // gigabytes with one decimal; from there on it is whole gigabytes. So 9,999,999,999 gives
    // "10.0 GB" and one byte more gives "10 GB". Ties go to the even digit in the last range as
    // well: 12.5 becomes 12 and 13.5 becomes 14.
    for (const auto& c : std::vector<Case>{
             {0, "1 MB"},
             {999'999, "1 MB"},
             {1'999'999, "1 MB"},
             {2'000'000, "2 MB"},
             {99'999'999, "99 MB"},
             {100'000'000, "0.1 GB"},
             {250'000'000, "0.2 GB"},  // 0.25 is exact: the tie goes to the even digit
             {350'000'000, "0.3 GB"},  // the double nearest 0.35 lies below it
             {9'950'000'000, "9.9 GB"},
             {9'960'000'000, "10.0 GB"},
             {9'999'999'999, "10.0 GB"},
             {10'000'000'000, "10 GB"},
             {12'500'000'000, "12 GB"},
             {13'500'000'000, "14 GB"},
             {1'234'567'890'123, "1235 GB"},
             {UINT64_MAX, "18446744074 GB"},
         })
        EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// A locale with a decimal comma, built for the test into a folder of its own
// (LOCPATH), so the case runs whether or not the machine has one installed.
class DecimalCommaLocale {
public:
    // Each early return leaves set_ false, which the test reports as a failed assertion. The
    // locale and LOCPATH belong to the whole process, so an object of this class affects all code
    // that runs while it lives.
    DecimalCommaLocale() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/cv-locale-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        const auto cmd = "localedef -i de_DE -f UTF-8 " + (dir_ / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        const char* old = std::getenv("LOCPATH");
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (old) old_locpath_ = old;
        setenv("LOCPATH", dir_.c_str(), 1);
        set_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    // Goes back to the "C" locale, which a program has at its start, and not to whatever was set
    // before the object was made.
    ~DecimalCommaLocale() {
        std::setlocale(LC_ALL, "C");
        if (old_locpath_) setenv("LOCPATH", old_locpath_->c_str(), 1);
        else unsetenv("LOCPATH");
        // The path is empty if mkdtemp failed, and then there is no folder to remove.
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    bool set() const { return set_; }

private:
    fs::path dir_;
    std::optional<std::string> old_locpath_;
    bool set_ = false;
};

TEST(UninstallSizeText, IgnoresTheUsersLocale) {
    // The texts are made while the comma locale is active but compared after the inner block, when
    // the destructor has reset it. A failed ASSERT inside the block leaves the function and still
    // runs that destructor.
    std::string text, big;
    {
        DecimalCommaLocale locale;
        ASSERT_TRUE(locale.set()) << "localedef could not build de_DE.UTF-8";
        // Proves that the locale took effect. With a point here the test would pass without having
        // shown anything.
        ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
        text = size_text(9'950'000'000);
        // Takes the whole-gigabyte range, where a locale could still put a grouping mark between
        // the digits, as in "12.345".
        big = size_text(12'345'000'000'000);
    }
    EXPECT_EQ(text, "9.9 GB");
    EXPECT_EQ(big, "12345 GB");
}

TEST(UninstallMessages, BothConfirmationTexts) {
    // The size is passed but does not appear in this text: with the other edition present the
    // shared data stays, and the message names no amount.
    EXPECT_EQ(confirmation_message("Clipvane Dev", "Clipvane", true, 5),
              "Clipvane is also on this Mac and uses the same photo index, models and projects, so they stay. "
              "This removes Clipvane Dev and its own settings.\n\nTo remove everything, uninstall Clipvane "
              "afterwards.");
    // The amount in brackets has the format of size_text: 2,500,000,000 bytes lie in the
    // one-decimal range and give "2.5 GB".
    EXPECT_EQ(confirmation_message("Clipvane", "Clipvane Dev", false, 2'500'000'000),
              "This deletes Clipvane's photo index, downloaded models, projects and settings (2.5 GB), then moves "
              "the app to the Trash.\n\nYour shorts are saved in Photos and stay there. Nothing in your Photos "
              "library is touched.");
}

// The two shapes are "Library" plus exactly two more components, and "murk-engine-lab" alone.
// Paths are compared by component, so repeated separators, "." and a trailing separator do not
// matter, while "/Users/uv" is not taken for something below "/Users/u".
TEST(UninstallGuard, AcceptsOnlyTheTwoShapesBelowHome) {
    struct Case {
        std::string home, path;
        bool accepted;
    };
    // These two bytes are not valid UTF-8. They are accepted in the last component, whereas the
    // case with a stray byte in front of "Library" is refused.
    const std::string bad = "/Users/u/Library/Caches/\xff\xfe";
    for (const auto& c : std::vector<Case>{
             {"/Users/u", "/Users/u/Library/Caches/x", true},
             {"/Users/u", "/Users/u/murk-engine-lab", true},
             {"/Users/u/", "/Users/u/Library/Caches/x", true},
             {"/Users/u//", "/Users/u/murk-engine-lab", true},
             {"/Users/u", "//Users///u/Library//Caches/x/", true},
             {"/Users/u", "/Users/u/./Library/Caches/./x", true},
             {"/Users/./u", "/Users/u/Library/Caches/x", true},
             {"/Users/u", bad, true},  // only the first component below home must be text
             {"/", "/Library/Caches/x", true},
             // Wrong depth.
             {"/Users/u", "/Users/u/Library/Caches", false},
             {"/Users/u", "/Users/u/Library/Caches/x/y", false},
             {"/Users/u", "/Users/u/Library", false},
             {"/Users/u", "/Users/u/murk-engine-lab/x", false},
             // Not below home, or home itself.
             {"/Users/u", "/Users/u", false},
             {"/Users/u", "/Users/u/", false},
             {"/Users/u", "/Users/uv/Library/Caches/x", false},
             {"/Users/u", "/Users/Library/Caches/x", false},
             {"/Users/u", "/Library/Caches/x", false},
             {"/Users/u", "/Users/u2/murk-engine-lab", false},
             {"/Users/u", "Users/u/Library/Caches/x", false},
             // Parent components, even ones that lead back below home.
             {"/Users/u", "/Users/u/Library/Caches/..", false},
             {"/Users/u", "/Users/u/../u/Library/Caches/x", false},
             {"/Users/u", "/Users/u/Library/../Library/x", false},
             {"/Users/u/..", "/Users/u/../Library/Caches/x", false},
             // Other first components.
             {"/Users/u", "/Users/u/library/Caches/x", false},
             {"/Users/u", "/Users/u/LIBRARY/Caches/x", false},
             {"/Users/u", "/Users/u/Library /Caches/x", false},
             {"/Users/u", "/Users/u/Documents/a/b", false},
             {"/Users/u", "/Users/u/Murk-engine-lab", false},
             {"/Users/u", "/Users/u/\xffLibrary/Caches/x", false},
             {"/Users/u", "/Users/u/.", false},
             // A relative home would accept paths below the working folder.
             {"home", "home/Library/Caches/x", false},
             {"", "Library/Caches/x", false},
             {"./h", "./h/murk-engine-lab", false},
         })
        EXPECT_EQ(deletable(c.home, c.path), c.accepted) << "home " << c.home << " path " << c.path;
}

// True as soon as one line names a path outside the given folders. Containment goes by component,
// so ".Trash2" is not inside ".Trash", and the Trash folder itself counts as inside. Blank lines
// are skipped, with either kind of line end.
TEST(UninstallSpotlight, FindsOutsideTheTrashFoldersOnly) {
    const std::vector<std::string> trash{"/Users/u/.Trash", "/Users/u/.local/share/Trash"};
    struct Case {
        std::string output;
        bool found;
    };
    for (const auto& c : std::vector<Case>{
             {"", false},
             {"\n\n\r\n", false},
             {"/Users/u/.Trash/Clipvane Dev.app\n", false},
             {"/Users/u/.Trash\n", false},
             {"/Users/u//.Trash/x/Clipvane Dev.app", false},
             {"/Users/u/.local/share/Trash/files/Clipvane Dev.app\r\n", false},
             {"/Users/u/.Trash/a.app\r\n\r\n/Users/u/.Trash/b.app\n", false},
             {"/Volumes/Clipvane/Clipvane Dev.app\n", true},
             {"/Users/u/build/Clipvane Dev.app", true},
             {"/Users/u/.Trash2/Clipvane Dev.app\n", true},
             {"/Users/u/.Trashy\n", true},
             {"/Users/u/.Trash/a.app\n/Applications/Clipvane Dev.app\n", true},
             {"/Users/u/.Trash \n", true},  // nothing but the line end is trimmed
             {" /Users/u/.Trash/x\n", true},
         })
        EXPECT_EQ(spotlight_finds(c.output, trash), c.found) << c.output;
}

// The search goes from the executable upwards and stops at the first name that ends in ".app", so
// the inner of two nested bundles wins and the executable itself can match. Case counts. A folder
// named just ".app" counts too, although std::filesystem gives such a name an empty extension.
TEST(UninstallBundle, NearestFolderEndingInApp) {
    struct Case {
        fs::path exe;
        std::optional<fs::path> bundle;
    };
    for (const auto& c : std::vector<Case>{
             {"/Applications/Clipvane.app/Contents/MacOS/murk-engine-app", fs::path("/Applications/Clipvane.app")},
             {"/a/Outer.app/b/Inner.app/Contents/MacOS/x", fs::path("/a/Outer.app/b/Inner.app")},
             {"/a/tool.app", fs::path("/a/tool.app")},
             {"/a/Clipvane.APP/Contents/MacOS/x", std::nullopt},
             {"/a/Clipvane.app.bak/Contents/MacOS/x", std::nullopt},
             {"/a/b/c", std::nullopt},
             {"relative/x", std::nullopt},
             {"/x/.app/y", fs::path("/x/.app")},
         })
        EXPECT_EQ(bundle_of(c.exe), c.bundle) << c.exe;
}

// The result is relative to the data folder and in reverse order of the record, so a folder made
// inside an earlier one comes before it. In the first case "/h/.local" lies above the data folder
// and "/h/.local/share" is the folder itself, so two of the four lines remain. A line with ".." is
// dropped even where it would lead back inside, and a carriage return stays part of the name.
TEST(UninstallInstaller, RecordedFoldersBelowTheDataFolderOnlyTheLastMadeFirst) {
    struct Case {
        const char* name;
        std::string record;
        fs::path data;
        std::vector<fs::path> folders;
    };
    const fs::path data = "/h/.local/share";
    for (const auto& c : std::vector<Case>{
             {"as the installer writes it",
              "/h/.local\n/h/.local/share\n/h/.local/share/clipvane\n/h/.local/share/icons/hicolor/32x32/apps\n",
              data,
              {"icons/hicolor/32x32/apps", "clipvane"}},
             {"the data folder with a slash at its end",
              "/h/.local/share/clipvane\n",
              "/h/.local/share/",
              {"clipvane"}},
             {"spelled with repeated slashes and dots", "//h/./.local//share/./a/\n", data, {"a"}},
             {"no line end after the last", "/h/.local/share/a", data, {"a"}},
             {"what lies above or beside it", "/\n/h\n/h/.local/shared/a\n/h/.local/shar\n/etc\n", data, {}},
             {"a way out through \"..\"", "/h/.local/share/../../etc\n/h/.local/share/a/..\n", data, {}},
             {"relative lines and empty ones", "\n\nclipvane\n./h/.local/share/a\n", data, {}},
             {"a relative data folder", "/h/.local/share/a\n", ".local/share", {}},
             {"text in other encodings passes as bytes",
              "/h/.local/share/\xff\n/h/.local/share/a\rb\n",
              data,
              {"a\rb", "\xff"}},
         })
        EXPECT_EQ(recorded_folders(c.record, c.data), c.folders) << c.name;
}

// Zero means no number; any other count goes after a space and before ".app", so the name keeps
// its extension.
TEST(UninstallTrash, Names) {
    EXPECT_EQ(trash_name("Clipvane", 0), "Clipvane.app");
    EXPECT_EQ(trash_name("Clipvane Dev", 1), "Clipvane Dev 1.app");
    EXPECT_EQ(trash_name("Clipvane", 99), "Clipvane 99.app");
}

}  // namespace
