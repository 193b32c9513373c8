// scripts/bundle: the bundle's layout, its refusals, and installing and
// removing it for the current user.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "scripts.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using cvtest::q;
using nlohmann::json;

// Expected values come from the source tree's own configuration, so a changed version or icon list
// needs no change in these tests.
json app_json() { return json::parse(cvtest::read_file(std::string(CV_SOURCE_DIR) + "/config/app.json")); }

// Runs the bundle script on a prepared build folder and a fake engine, both in a temporary
// directory made anew for each test. Tests go through make and judge the returned status, the
// output and the files left on disk.
class Bundle : public ::testing::Test {
protected:
    cvtest::TempDir work;
    fs::path build, engine;
    void SetUp() override {
        build = cvtest::prebuilt_build(work / "build", CV_PLAIN_SHELL);
        fs::create_directories(work / "engine");
        engine = cvtest::fake_engine(work / "engine");
    }
    // The options that vary go after the fixed ones. The result is returned unchecked, because
    // some tests expect the script to refuse.
    cvtest::ScriptRun make(std::vector<std::string> extra, const fs::path& out) {
        std::vector<std::string> args{"make", "--build-dir", build.string(), "--prebuilt", "--out", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return cvtest::run_script("bundle", args);
    }
};

TEST_F(Bundle, HoldsTheShellTheEngineAndTheConfiguredIcons) {
    auto run = make({"--engine", engine.string()}, work / "out");
    ASSERT_EQ(run.status, 0) << run.output;
    fs::path app = work / "out/Clipvane.app";
    // The engine is stored as murk and the shell as murk-engine-app. Comparing whole contents
    // shows that the two were not swapped.
    EXPECT_EQ(cvtest::read_file(app / "Contents/MacOS/murk"), cvtest::read_file(engine));
    EXPECT_EQ(cvtest::read_file(app / "Contents/MacOS/murk-engine-app"), cvtest::read_file(CV_PLAIN_SHELL));
    // Equal contents say nothing about the mode, so the execute permission is checked separately.
    for (const char* exe : {"murk", "murk-engine-app"})
        EXPECT_EQ(access((app / "Contents/MacOS" / exe).c_str(), X_OK), 0) << exe;

    auto doc = app_json();
    std::set<std::string> resources, configured;
    for (const auto& e : fs::directory_iterator(app / "Contents/Resources")) resources.insert(e.path().filename());
    // Icons are configured by a path relative to the source tree but land in Resources by file
    // name alone. Comparing the two sets afterwards catches a file too many as well as one
    // missing.
    for (const auto& icon : doc["bundle"]["icon"]) {
        fs::path p = icon.get<std::string>();
        configured.insert(p.filename());
        EXPECT_EQ(cvtest::read_file(app / "Contents/Resources" / p.filename()),
                  cvtest::read_file(std::string(CV_SOURCE_DIR) + "/" + p.string()));
    }
    EXPECT_EQ(resources, configured);
    std::string plist = cvtest::read_file(app / "Contents/Info.plist");
    // This finds the configured value somewhere in the property list, not under which key it
    // stands.
    for (const std::string key : {"identifier", "version", "productName"})
        EXPECT_NE(plist.find("<string>" + doc[key].get<std::string>() + "</string>"), std::string::npos) << key;

    // Made again, the bundle is replaced whole and nothing else is left.
    cvtest::write_file(app / "Contents/MacOS/stale", "x");
    ASSERT_EQ(make({"--engine", engine.string()}, work / "out").status, 0);
    EXPECT_FALSE(fs::exists(app / "Contents/MacOS/stale"));
    std::vector<std::string> left;
    // Listing the output folder also catches temporary files or folders the script might leave
    // beside the bundle.
    for (const auto& e : fs::directory_iterator(work / "out")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"Clipvane.app"});
}

TEST_F(Bundle, RefusesToBundleWithoutTheEngine) {
    cvtest::write_file(work / "not-executable", "#!/bin/sh\n");
    fs::permissions(work / "not-executable", fs::perms(0644));
    // One refusal: the options given to make and a phrase its output must contain, so that a
    // failure for some other reason does not pass.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    };
    std::vector<Case> cases = {
        {"missing", {"--engine", (work / "nowhere/murk").string()}, "no engine at"},
        {"not executable", {"--engine", (work / "not-executable").string()}, "is not an executable file"},
        {"a folder", {"--engine", work.path.string()}, "is not an executable file"},
    };
    if (*CV_STANDIN_ENGINE) {
        fs::create_symlink(CV_STANDIN_ENGINE, build / "bin/murk");
        cases.push_back({"the stand-in", {"--engine", (build / "bin/murk").string()}, "only with --demo"});
    }
    // With no --engine the script looks in binaries/ of the source tree. An engine there would let
    // the bundle succeed, so the case applies only when there is none.
    if (!fs::exists(std::string(CV_SOURCE_DIR) + "/binaries/murk"))
        cases.push_back({"none in binaries/", {}, "binaries/murk"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = make(c.args, work / "out");
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        // A refusal must not leave a partial bundle. All cases share this output folder, so one
        // left by any of them would show.
        EXPECT_FALSE(fs::exists(work / "out/Clipvane.app"));
    }
}

TEST_F(Bundle, DemoCarriesTheStandInOnlyWhenAskedFor) {
    if (!*CV_STANDIN_ENGINE) GTEST_SKIP() << "the stand-in engine is not built";
    fs::create_symlink(CV_STANDIN_ENGINE, build / "bin/murk");
    auto run = make({"--demo"}, work / "out");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("DEMO bundle"), std::string::npos) << run.output;
    EXPECT_EQ(cvtest::read_file(work / "out/Clipvane.app/Contents/MacOS/murk"), cvtest::read_file(CV_STANDIN_ENGINE));
    // The two options contradict each other and must be refused together. The separate output
    // folder keeps the bundle made above out of it.
    EXPECT_NE(make({"--demo", "--engine", engine.string()}, work / "out2").status, 0);
}

// The program of a desktop entry's Exec line as a launcher reads it (GLib), when the
// system's Python with GObject is there; empty otherwise.
std::string launcher_argv0(const fs::path& entry, const fs::path& scratch) {
    // A non-zero status means that Python or its bindings are not there; the caller then skips the
    // comparison.
    if (cvtest::sh("/usr/bin/python3 -c 'import gi' 2>/dev/null") != 0) return {};
    // A path containing "%f" has to stand as "%%f" in the Exec line. The script undoes that first
    // and then lets GLib resolve quotes and backslashes, which gives back the real path.
    std::string script =
        "import sys, gi\n"
        "from gi.repository import GLib\n"
        "k = GLib.KeyFile()\n"
        "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
        // Field codes are expanded before the line is split, "%%" to "%".
        "ok, argv = GLib.shell_parse_argv(k.get_string('Desktop Entry', 'Exec').replace('%%', '%'))\n"
        "sys.stdout.write(argv[0] if len(argv) == 1 else '')\n";
    // sh gives back only a status here, so the answer travels through a file.
    cvtest::write_file(scratch / "exec.py", script);
    cvtest::sh("/usr/bin/python3 " + q((scratch / "exec.py").string()) + " " + q(entry.string()) + " > " +
               q((scratch / "argv0").string()));
    return cvtest::read_file(scratch / "argv0");
}

TEST_F(Bundle, InstallAndRemoveForTheUserLeaveNothingBehind) {
    ASSERT_EQ(make({"--engine", engine.string()}, work / "out").status, 0);
    const fs::path bundle = work / "out/Clipvane.app";
    // One home folder to install into. The second case fills its path with characters that mean
    // something to a shell or in an Exec line: blanks, quotes, a dollar sign, a backslash and a
    // percent sign.
    struct Case {
        const char* name;
        std::string home;  // below work
        bool xdg;          // XDG_DATA_HOME set (below home, with other applications' files)
    };
    const Case cases[] = {
        {"fresh home, default data folder", "home", false},
        {"odd characters in the path", "h o$me \"q\" 'a' \\b %f", false},
        {"XDG_DATA_HOME shared with others", "home2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path home = work / c.home;
        fs::create_directories(home);
        fs::path data = home / ".local/share";
        // An empty XDG_DATA_HOME counts as unset, so the default below HOME applies. Setting it
        // here also keeps the value of whoever runs the tests from leaking in.
        std::vector<std::pair<std::string, std::string>> env{{"HOME", home.string()}, {"XDG_DATA_HOME", ""}};
        if (c.xdg) {
            data = home / "data dir";
            env[1].second = data.string();
            // Files of other applications lie in the same folders the install uses, so removing
            // must take out single files and not whole folders.
            cvtest::write_file(data / "applications/other.desktop", "[Desktop Entry]\n");
            cvtest::write_file(data / "icons/hicolor/32x32/apps/other.png", "png");
        }
        // Taken after the foreign files are written, so the comparisons below demand that they
        // survive unchanged.
        auto before = cvtest::snapshot(home);

        for (int round = 0; round < 2; ++round) {  // a second install replaces the first
            auto run = cvtest::run_script("bundle", {"install", bundle.string()}, env);
            ASSERT_EQ(run.status, 0) << run.output;
        }
        fs::path exe = data / "clipvane/Clipvane.app/Contents/MacOS/murk-engine-app";
        EXPECT_EQ(cvtest::read_file(exe), cvtest::read_file(bundle / "Contents/MacOS/murk-engine-app"));
        // Running the installed shell shows that it starts from its new place, not just that its
        // bytes match.
        EXPECT_EQ(cvtest::sh(q(exe.string()) + " --version >/dev/null"), 0);
        fs::path entry = data / "applications/com.orvento.clipvane.desktop";
        std::string desktop = cvtest::read_file(entry);
        // The line feeds on both sides make this match a whole line, not the tail or the beginning
        // of a longer one.
        EXPECT_NE(desktop.find("\nIcon=com.orvento.clipvane\n"), std::string::npos) << desktop;
        EXPECT_NE(desktop.find("\nName=Clipvane\n"), std::string::npos) << desktop;
        if (auto argv0 = launcher_argv0(entry, work.path); !argv0.empty()) {
            EXPECT_EQ(argv0, exe.string()) << desktop;
        }
        for (const char* size : {"32x32", "128x128", "256x256", "512x512"}) {
            fs::path icon = data / "icons/hicolor" / size / "apps/com.orvento.clipvane.png";
            ASSERT_TRUE(fs::exists(icon)) << size;
            // A PNG file starts with 8 bytes of signature, then 4 of chunk length and 4 of chunk
            // type, so the width is at bytes 16 to 19, highest first. For 256 they are 0, 0, 1, 0,
            // and 1 << 8 gives 256. The casts matter because char may be signed: a byte of 128
            // would otherwise turn negative.
            std::string png = cvtest::read_file(icon);
            // The PNG header's width is the folder's size.
            unsigned width = (unsigned char)png[16] << 24 | (unsigned char)png[17] << 16 | (unsigned char)png[18] << 8 |
                             (unsigned char)png[19];
            EXPECT_EQ(std::to_string(width) + "x" + std::to_string(width), size);
        }

        // remove is given no bundle path: HOME and XDG_DATA_HOME alone tell it where to look, so
        // it needs the same environment as the install.
        auto removed = cvtest::run_script("bundle", {"remove"}, env);
        ASSERT_EQ(removed.status, 0) << removed.output;
        // Even after two installs one removal must bring the home back to its first state.
        EXPECT_EQ(cvtest::snapshot(home), before);
        // Nothing installed: nothing to do, nothing made.
        auto again = cvtest::run_script("bundle", {"remove"}, env);
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_EQ(cvtest::snapshot(home), before);
    }
}

}  // namespace
