// The uninstall flow on the fake backend: scripted dialogs, stand-in system
// tools, a loopback stand-in for the engine's API, and a throwaway home
// folder filled with everything the flow may delete and things it must keep.
#include <fcntl.h>
#include <unistd.h>

#include <latch>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "engine_state.hpp"
#include "menu_commands.hpp"
#include "startup.hpp"
#include "support/file_tree.hpp"
#include "support/home_env.hpp"
#include "support/raw_server.hpp"
#include "support/shell_fixture.hpp"
#include "test_clock.hpp"
#include "uninstall.hpp"
#include "uninstall_policy.hpp"

namespace main_ {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The two editions use separate identifiers. The stable one is a prefix of the other, so tests
// that compare names must match whole path components and not just a common beginning.
constexpr const char* stable_id = "com.orvento.clipvane";
constexpr const char* dev_id = "com.orvento.clipvane.dev";

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Trashed = std::vector<platform::fake::FakeTrash::Item>;

// There is no Content-Length, so by the rules of HTTP/1.1 the body runs until the connection
// closes.
std::string ok_reply(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

class UninstallFlow : public ::testing::Test {
protected:
    // bundle() already reads apps_ inside the initializer list, and env_ reads shell_. This works
    // because members are built in declaration order, with apps_ and tools_ ahead of shell_, and
    // shell_ ahead of env_. Moving those declarations would use a member before it exists.
    UninstallFlow()
        : shell_(bundle() / "Contents" / "MacOS"),
          env_(shell_.home(), shell_.home() / "xdg"),
          server_(RawServer::reply(ok_reply(R"({"ok":true})"))) {
        write_file(bundle() / "Contents" / "MacOS" / "murk-engine-app", "shell");
        // The script first records its arguments one per line, then prints whatever mdfind_prints
        // stored. Without a stored listing, cat's complaint is discarded and the output is empty,
        // which stands for a search that found nothing.
        write_script(tools_.path() / "mdfind", "printf '%s\\n' \"$@\" > '" + (tools_.path() / "mdfind.args").string() +
                                                   "'\n" + "cat '" + (tools_.path() / "mdfind.out").string() +
                                                   "' 2>/dev/null\n");
        // This tool just records its arguments, so the existence of the args file is itself the
        // proof that the flow reached the permission reset.
        write_script(tools_.path() / "tccutil",
                     "printf '%s\\n' \"$@\" > '" + (tools_.path() / "tccutil.args").string() + "'\n");
    }

    fs::path home() const { return shell_.home(); }
    fs::path bundle() const { return apps_.path() / "Clipvane.app"; }
    // The Trash lies under "xdg", which expect_home_without leaves out on both sides of its
    // comparison.
    fs::path trash_folder() const { return home() / "xdg" / "Trash"; }
    platform::fake::FakeTrash& trash() { return shell_.backend().fake_trash(); }

    platform::App& build(const std::string& identifier = stable_id) {
        shell_.set_identifier(identifier);
        shell_.manage(std::shared_ptr<Clock>(clock_));
        auto& app = shell_.build();
        auto& tools = state()->tools;
        tools.mdfind = tools_.path() / "mdfind";
        tools.tccutil = tools_.path() / "tccutil";
        tools.applications = apps_.path() / "Applications";
        // One attempt means a refused connection is reported once, which the exact stderr text in
        // the failure test depends on.
        tools.client.attempts = 1;
        tools.client.io_timeout = 5s;
        // The lambda reads key_status_ when it is called, so a test may set the status after
        // build(). The attempt is counted before the status is checked, so a failed deletion
        // counts too.
        tools.delete_key = [this]() -> std::expected<void, workspace_key::keychain::Status> {
            ++key_deletions_;
            if (key_status_ != 0) return std::unexpected(key_status_);
            return {};
        };
        // The token set here is the one the outcome test looks for in the Authorization header of
        // the request.
        app.state<SettingsLink>()->set({boost::urls::url(server_.base_url()), "bearer-1"});
        trash().set_home_folder(trash_folder());
        return app;
    }
    std::shared_ptr<uninstall::Uninstalling> state() { return shell_.app().state<uninstall::Uninstalling>(); }

    /// Whether the engine's end is seen when the flow stops it (once seen, for good).
    void engine_stops(bool stops) { stops_ = stops; }

    /// Every path the flow may list for `identifier`, filled, and things nearby that must stay.
    void populate(const std::string& identifier) {
        // Passing false asks for the list used when the other edition is absent, which is the
        // longer one: 44 paths for the stable edition against 28. Shared data is therefore on disk
        // even in cases that must keep it.
        for (const auto& p : uninstall_policy::paths(home(), identifier, false)) {
            const auto name = p.filename().string();
            // Preference and cookie entries are plain files. The others become folders with a
            // nested file, so the flow has to delete a whole tree and not just an empty folder.
            if (name.ends_with(".plist") || name.ends_with(".binarycookies")) write_file(p, "entry " + name);
            else write_file(p / "data" / "f", "in " + name);
        }
        // Several of these are near misses of listed names, such as "com.orvento.clipvane.devx"
        // and "murk-engine-lab-old". A flow that matched by prefix would delete them and fail the
        // snapshot comparison.
        for (auto keep : {"Documents/movie.mov", "Library/Caches/com.orvento.clipvane.devx/f",
                          "Library/Preferences/com.orvento.clipvane.plist.bak", "murk-engine-lab-old/f",
                          "Library/Application Support/Clipvane Notes/f", "Library/Caches/com.other/f"})
            write_file(home() / keep, keep);
        // Taken last, so it holds everything written above. A test that adds files to the home
        // folder later has to take it again or expect_home_without reports them as a difference.
        before_ = snapshot(home());
    }

    /// The home folder equals what `populate` left, but for `gone` (and the Trash).
    void expect_home_without(const std::vector<fs::path>& gone) {
        // Works on a copy of the earlier snapshot: the entries under `gone` are removed from it,
        // and the rest must match the folder as it is now in both names and contents. That catches
        // files deleted by mistake as well as files left behind.
        auto want = before_;
        for (const auto& g : gone) {
            // symlink_status doesn't follow links, so a dangling link left at the path still
            // counts as present.
            EXPECT_FALSE(fs::exists(fs::symlink_status(g))) << g;
            const auto rel = g.lexically_relative(home()).string();
            // The slash matters: removing "murk-engine-lab" also drops "murk-engine-lab/data/f"
            // but keeps "murk-engine-lab-old/f" in the expected set.
            std::erase_if(want, [&](const auto& kv) { return kv.first == rel || kv.first.starts_with(rel + "/"); });
        }
        auto now = snapshot(home());
        std::erase_if(now, [](const auto& kv) { return kv.first.starts_with("xdg"); });
        std::erase_if(want, [](const auto& kv) { return kv.first.starts_with("xdg"); });
        EXPECT_EQ(now, want);
    }

    // Runs one flow to its end. The engine's exit is signalled before the start, so the flow finds
    // it already stopped when it gets to that wait. Since wait_idle returns at once on a false
    // flag, this relies on start() having raised the flag by the time it returns.
    void run_flow() {
        if (stops_) shell_.app().state<Engine>()->exited->set();
        uninstall::start(shell_.app());
        wait_idle();
    }
    // Blocks while the flag is true and returns immediately if it is already false. Results of the
    // flow, such as key_deletions_, should be read after this call, because the flow runs on a
    // different thread from the test.
    void wait_idle() { state()->in_progress.wait(true); }

    // No value means the tool was not run at all, which is different from a run with unexpected
    // arguments.
    std::optional<std::string> tool_args(const std::string& name) {
        const auto p = tools_.path() / (name + ".args");
        if (!fs::exists(p)) return std::nullopt;
        return read_text(p);
    }
    void mdfind_prints(const std::string& text) { write_file(tools_.path() / "mdfind.out", text); }
    std::vector<platform::MessageDialog> dialogs() { return shell_.backend().fake_dialogs().messages(); }
    void answer(bool confirm) { shell_.backend().fake_dialogs().answer_message(confirm); }

    cv_testing::TempDir apps_;
    cv_testing::TempDir tools_;
    ShellFixture shell_;
    HomeEnv env_;
    RawServer server_;
    std::map<std::string, std::string> before_;
    bool stops_ = true;
    // Waits that would time out (an engine that never stops) end at once.
    std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
    // Counts attempts, successful or not.
    int key_deletions_ = 0;
    workspace_key::keychain::Status key_status_ = 0;
};

// Set leaves the fixture's folder in place. The other three are values of the home variable that
// the flow must refuse before it shows a dialog or runs a tool.
enum class Home { Set, Unset, Empty, Relative };

// One case: the inputs first, then the expected results. The defaults of the results describe a
// flow that refused to start, so such rows name just their inputs. Rows are filled by position, so
// a new field in the middle shifts the values after it.
struct Row {
    const char* name;
    Home home = Home::Set;
    bool confirm = true;
    bool stops = true;
    bool other_present = false;
    // What follows.
    std::size_t dialogs = 0;
    std::optional<std::string> request;  ///< the body the engine received
    // The number of listed paths, not of files beneath them. Zero means the home folder must be
    // unchanged.
    std::size_t deleted = 0;
    bool key_deleted = false;
    // True when the flow got to the end: permissions reset, bundle trashed, exit code 0 requested
    // and the leftover record stored.
    bool completed = false;
};

class UninstallOutcome : public UninstallFlow, public ::testing::WithParamInterface<Row> {};

TEST_P(UninstallOutcome, DoesExactlyWhatItsRowSays) {
    const auto& row = GetParam();
    build();
    populate(stable_id);
    if (row.other_present) mdfind_prints("/Volumes/Disk/Clipvane Dev.app\n");
    answer(row.confirm);
    engine_stops(row.stops);
    // The variable is changed after build() and populate(), so the files are in the real test
    // folder and would show up as missing if the flow deleted anything in spite of the bad value.
    if (row.home == Home::Unset) HomeEnv::home(std::nullopt);
    if (row.home == Home::Empty) HomeEnv::home("");
    if (row.home == Home::Relative) HomeEnv::home("relative/home");

    run_flow();

    EXPECT_EQ(dialogs().size(), row.dialogs);
    // The search runs even when the user then cancels, because the confirmation text depends on
    // whether the other edition was found. With an unusable home folder the flow ends before the
    // search.
    EXPECT_EQ(tool_args("mdfind").has_value(), row.home == Home::Set);
    const auto requests = server_.requests();
    if (row.request) {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(requests[0].starts_with("POST /api/uninstall HTTP/1.1\r\n")) << requests[0];
        EXPECT_NE(requests[0].find("Authorization: Bearer bearer-1\r\n"), std::string::npos) << requests[0];
        // Matching from the blank line to the end checks the entire body, so extra fields or
        // trailing bytes would fail.
        EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + *row.request)) << requests[0];
    } else {
        EXPECT_TRUE(requests.empty());
    }
    const auto listed = uninstall_policy::paths(home(), stable_id, row.other_present);
    expect_home_without(row.deleted ? listed : std::vector<fs::path>{});
    // The deletion check above uses the policy's own list, so a path missing from that list would
    // go unnoticed there. The fixed count in the row catches it.
    if (row.deleted) { EXPECT_EQ(listed.size(), row.deleted); }
    EXPECT_EQ(key_deletions_, row.key_deleted ? 1 : 0);
    EXPECT_EQ(tool_args("tccutil"),
              row.completed ? std::optional<std::string>("reset\nAll\ncom.orvento.clipvane\n") : std::nullopt);
    EXPECT_EQ(trash().trashed(), (row.completed ? Trashed{{bundle(), "Clipvane.app"}} : Trashed{}));
    EXPECT_EQ(shell_.backend().exit_requested(), row.completed ? std::optional<int>(0) : std::nullopt);
    {
        // The leftover record is shared with the exit handling and is read under its mutex.
        std::lock_guard lock(state()->mutex);
        ASSERT_EQ(state()->leftover.has_value(), row.completed);
        if (row.completed) {
            EXPECT_EQ(state()->leftover->home, home());
            // The record must equal the list just deleted, because the final exit goes through it
            // a second time.
            EXPECT_EQ(state()->leftover->paths, listed);
        }
    }
    EXPECT_EQ(shell_.stderr_text(), "");
}

// The rows follow the flow to the point where it ends. "not_confirmed" stops after one dialog with
// no request. "engine_not_stopped" has sent its request but shows a second dialog and deletes
// nothing. In the two completed rows the other edition decides the rest: present means keepShared
// true, 28 paths and the key kept; absent means keepShared false, 44 paths and the key deleted.
INSTANTIATE_TEST_SUITE_P(
    Rows, UninstallOutcome,
    ::testing::Values(Row{"home_unset", Home::Unset}, Row{"home_empty", Home::Empty},
                      Row{"home_relative", Home::Relative}, Row{"not_confirmed", Home::Set, false, true, false, 1},
                      Row{"engine_not_stopped", Home::Set, true, false, false, 2, R"({"keepShared":false})"},
                      Row{"other_present", Home::Set, true, true, true, 1, R"({"keepShared":true})", 28, false, true},
                      Row{"other_absent", Home::Set, true, true, false, 1, R"({"keepShared":false})", 44, true, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The engine is kept running so that one run shows both the confirmation and the failure dialog.
TEST_F(UninstallFlow, DialogsCarryTheirTitlesKindsButtonsAndTexts) {
    build();
    populate(stable_id);
    // A sparse file: its size counts, its blocks need not exist.
    const auto big = home() / "Library" / "Caches" / stable_id / "big";
    {
        int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file to its full length without writing data, so the test needs almost no
        // disk space.
        ASSERT_EQ(::ftruncate(fd, 2'500'000'000), 0);
        ::close(fd);
    }
    answer(true);
    engine_stops(false);
    run_flow();

    const auto d = dialogs();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].title, "Uninstall Clipvane");
    EXPECT_EQ(d[0].kind, platform::MessageKind::Warning);
    EXPECT_EQ(d[0].buttons, (std::vector<std::string>{"Uninstall", "Cancel"}));
    // The size is in decimal units with one digit after the point: 2,500,000,000 bytes give "2.5
    // GB". The small files from populate() add too little to change the rounded figure, which is
    // why the next check can pass the round number.
    EXPECT_NE(d[0].message.find("settings (2.5 GB), then"), std::string::npos) << d[0].message;
    EXPECT_EQ(d[0].message, uninstall_policy::confirmation_message("Clipvane", "Clipvane Dev", false, 2'500'000'000));
    EXPECT_EQ(d[1].title, "Uninstall Clipvane");
    EXPECT_EQ(d[1].kind, platform::MessageKind::Info);
    EXPECT_TRUE(d[1].buttons.empty());
    // The ten seconds belong to the message; the test doesn't wait them out, because the fixture's
    // clock lets the timeout end at once.
    EXPECT_EQ(d[1].message,
              "Clipvane couldn't stop its engine, so nothing was deleted. Engine did not exit within "
              "10 seconds (stop error: None). Quit and reopen Clipvane before retrying.");

    // A later request starts a new flow, which can now complete.
    engine_stops(true);
    answer(true);
    run_flow();
    // The fake keeps the dialogs of both runs: two from the failed one and a single confirmation
    // from this one. It also shows that a failed flow lowers its in-progress flag, as otherwise
    // this request would be ignored.
    EXPECT_EQ(dialogs().size(), 3u);
    EXPECT_EQ(shell_.backend().exit_requested(), 0);
}

// Holds the first confirmation open with two latches: `shown` tells the test that the dialog is
// up, and `answered` keeps the dialog's callback blocked until the other requests have been made.
TEST_F(UninstallFlow, ASecondRequestWhileTheConfirmationIsOpenStartsNothing) {
    auto& app = build();
    std::latch shown(1), answered(1);
    std::atomic<int> asked{0};
    shell_.backend().fake_dialogs().answer_messages_with([&](const platform::MessageDialog&) {
        // Only the first dialog blocks. Later ones return false, a cancel, straight away, so a
        // wrongly started second flow would raise the count instead of hanging.
        if (asked++ == 0) {
            shown.count_down();
            answered.wait();
        }
        return false;
    });
    uninstall::start(app);
    shown.wait();
    menu_action(app, "uninstall");
    // The join guarantees that this request has been handled before the first dialog is answered.
    std::thread([app] { uninstall::start(app); }).join();  // as the engine output task would
    EXPECT_TRUE(state()->in_progress.load());
    // This has to come before wait_idle(), since the first flow can't finish while its dialog is
    // blocked.
    answered.count_down();
    wait_idle();
    EXPECT_EQ(asked.load(), 1);

    run_flow();
    // Once the first flow was cancelled, a new request is accepted again and asks a second time.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(shell_.backend().exit_requested(), std::nullopt);
}

enum class Folder { None, System, Home };

// One way in which the other edition may or may not be found: by the search listing or by an
// application folder. `present` is the expected verdict, which then decides the dialog's opening,
// the key, the path list and the request body.
struct Presence {
    const char* name;
    const char* running;
    /// What Spotlight prints; "{home}" and "{trash}" stand for the folders.
    std::string spotlight;
    Folder folder = Folder::None;  ///< which Applications folder holds `app`
    const char* app = "";
    bool present = false;
};

class UninstallPresence : public UninstallFlow, public ::testing::WithParamInterface<Presence> {};

TEST_P(UninstallPresence, DecidesWhatIsListedAndWhetherTheKeyGoes) {
    const auto& c = GetParam();
    build(c.running);
    populate(c.running);
    auto listing = c.spotlight;
    for (auto [token, value] :
         {std::pair<std::string, std::string>{"{home}", home().string()}, {"{trash}", trash_folder().string()}})
        for (auto at = listing.find(token); at != std::string::npos; at = listing.find(token))
            listing.replace(at, token.size(), value);
    mdfind_prints(listing);
    if (c.folder == Folder::System) fs::create_directories(apps_.path() / "Applications" / c.app);
    if (c.folder == Folder::Home) fs::create_directories(home() / "Applications" / c.app);
    // The Applications folder was created in the home folder after populate() took its snapshot,
    // so the snapshot is renewed to make it part of what must stay.
    if (c.folder != Folder::None) before_ = snapshot(home());
    answer(true);
    run_flow();

    const auto other = uninstall_policy::other_edition(c.running);
    // The search must ask for the other edition's identifier, not the running one's, or the app
    // would find itself.
    EXPECT_EQ(tool_args("mdfind"), "kMDItemCFBundleIdentifier == '" + std::string(other.identifier) + "'\n");
    ASSERT_EQ(dialogs().size(), 1u);
    EXPECT_EQ(dialogs()[0].message.starts_with(std::string(other.name) + " is also on this Mac"), c.present);
    EXPECT_EQ(key_deletions_, c.present ? 0 : 1);
    expect_home_without(uninstall_policy::paths(home(), c.running, c.present));
    EXPECT_EQ(tool_args("tccutil"), "reset\nAll\n" + std::string(c.running) + "\n");
    const auto request = server_.requests();
    ASSERT_EQ(request.size(), 1u);
    EXPECT_TRUE(request[0].ends_with(c.present ? R"({"keepShared":true})" : R"({"keepShared":false})"));
    EXPECT_EQ(shell_.backend().exit_requested(), 0);
}

// The listings also cover untidy output: "\r\n" line ends, blank lines, and a last line without a
// newline. Copies in either Trash don't count as present, but ".Trash2" does, so the Trash check
// must compare a whole folder name. "same_edition_installed" shows that a copy of the running
// edition isn't taken for the other one.
INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallPresence,
    ::testing::Values(Presence{"nothing", stable_id, ""},
                      Presence{"only_in_the_trashes", stable_id,
                               "{home}/.Trash/Clipvane Dev.app\r\n\n{trash}/files/Clipvane Dev 3.app\n"},
                      Presence{"trash_lookalike", stable_id, "{home}/.Trash2/Clipvane Dev.app\n", Folder::None, "",
                               true},
                      Presence{"build_folder", stable_id, "\n/tmp/build/Clipvane Dev.app", Folder::None, "", true},
                      Presence{"system_applications", stable_id, "", Folder::System, "Clipvane Dev.app", true},
                      Presence{"home_applications", stable_id, "", Folder::Home, "Clipvane Dev.app", true},
                      Presence{"same_edition_installed", stable_id, "", Folder::Home, "Clipvane.app", false},
                      Presence{"dev_finds_stable", dev_id, "", Folder::System, "Clipvane.app", true},
                      Presence{"dev_alone", dev_id, "{home}/.Trash/Clipvane.app\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Candidate names for the Trash are numbered from 0. `taken` and `fails_at` set how the fake
// answers them, and `asked` is how many the flow should try before it succeeds or gives up.
struct Trashing {
    const char* name;
    std::vector<int> taken;  ///< numbers of the names someone else holds
    std::optional<int> fails_at;
    // What follows: the number of the name the bundle takes, or the fallback.
    std::optional<int> moved_as;
    std::size_t asked = 1;
};

class UninstallTrashing : public UninstallFlow, public ::testing::WithParamInterface<Trashing> {};

TEST_P(UninstallTrashing, TheBundleTakesTheFirstFreeNameElseTheUserIsShownItAndAskedToFinish) {
    const auto& c = GetParam();
    build();
    for (int n : c.taken) trash().take(uninstall_policy::trash_name("Clipvane", n));
    if (c.fails_at) trash().fail_at(uninstall_policy::trash_name("Clipvane", *c.fails_at));
    // What the file manager had been asked by the time the last dialog showed.
    std::vector<std::string> shown_before_dialog;
    shell_.backend().fake_dialogs().answer_messages_with([&](const platform::MessageDialog&) {
        // Overwritten at each dialog, so the value left is from the last one. The fallback needs
        // this to prove that the bundle was shown in the file manager before the user was asked to
        // drag it.
        shown_before_dialog = shell_.backend().fake_files().shown();
        return true;
    });
    run_flow();

    EXPECT_EQ(trash().asked().size(), c.asked);
    const auto d = dialogs();
    if (c.moved_as) {
        EXPECT_EQ(trash().trashed(), (Trashed{{bundle(), uninstall_policy::trash_name("Clipvane", *c.moved_as)}}));
        EXPECT_EQ(d.size(), 1u);
        EXPECT_TRUE(shell_.backend().fake_files().shown().empty());
    } else {
        EXPECT_EQ(trash().trashed(), Trashed{});
        ASSERT_EQ(d.size(), 2u);
        EXPECT_EQ(d[1].title, "Uninstall Clipvane");
        EXPECT_EQ(d[1].kind, platform::MessageKind::Info);
        EXPECT_TRUE(d[1].buttons.empty());
        EXPECT_EQ(d[1].message, "Clipvane's data is deleted. Drag Clipvane to the Trash to finish.");
        EXPECT_EQ(shown_before_dialog, std::vector<std::string>{bundle().string()});
        EXPECT_EQ(shell_.backend().fake_files().shown(), std::vector<std::string>{bundle().string()});
    }
    // Failing to move the bundle doesn't undo the uninstall: the data is gone, so the app still
    // exits with 0 and the record for the final deletion is kept.
    EXPECT_EQ(shell_.backend().exit_requested(), 0);
    std::lock_guard lock(state()->mutex);
    EXPECT_TRUE(state()->leftover.has_value());
}

// The numbers 0 to 99. With all of them taken the flow asks 100 times and then falls back to the
// dialog.
std::vector<int> all_names() {
    std::vector<int> all(100);
    std::iota(all.begin(), all.end(), 0);
    return all;
}

// A taken name leads to the next number, while a real failure ends the search. With 0 and 1 taken
// the bundle gets number 2 on the third try; with 0 and 2 taken it gets 1 on the second. With 0
// taken and 1 failing, the flow stops after two tries and doesn't ask for 2.
INSTANTIATE_TEST_SUITE_P(Cases, UninstallTrashing,
                         ::testing::Values(Trashing{"free", {}, std::nullopt, 0},
                                           Trashing{"first_two_taken", {0, 1}, std::nullopt, 2, 3},
                                           Trashing{"gaps_are_used", {0, 2}, std::nullopt, 1, 2},
                                           Trashing{"all_taken", all_names(), std::nullopt, std::nullopt, 100},
                                           Trashing{"no_trash_takes_it", {}, 0, std::nullopt, 1},
                                           Trashing{"fails_after_a_taken_name", {0}, 1, std::nullopt, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UninstallFlowOutsideABundle, DeletesTheDataMovesNothingAndExits) {
    ShellFixture shell;  // its executable lies in a plain folder
    HomeEnv env(shell.home());
    shell.build();
    auto state = shell.app().state<uninstall::Uninstalling>();
    // Neither tool exists at this path. The test expects the flow to carry on without a line on
    // stderr.
    state->tools.mdfind = state->tools.tccutil = shell.home() / "missing-tool";
    state->tools.delete_key = [] { return std::expected<void, workspace_key::keychain::Status>{}; };
    shell.app().state<Engine>()->exited->set();
    const auto lab = shell.home() / "murk-engine-lab" / "f";
    write_file(lab, "x");
    shell.backend().fake_dialogs().answer_message(true);

    uninstall::start(shell.app());
    state->in_progress.wait(true);

    EXPECT_FALSE(fs::exists(lab));
    EXPECT_EQ(shell.backend().fake_dialogs().messages().size(), 1u);
    // With no bundle around the executable there is nothing to move, so the Trash isn't asked and
    // the user gets no request to finish by hand.
    EXPECT_TRUE(shell.backend().fake_trash().asked().empty());
    EXPECT_TRUE(shell.backend().fake_files().shown().empty());
    EXPECT_EQ(shell.backend().exit_requested(), 0);
    EXPECT_EQ(shell.stderr_text(), "");
}

/// A data folder as `scripts/bundle install` leaves it, with another
/// application's files beside it, and a record the user has written to; the
/// running bundle is the installed one or one elsewhere.
class InstalledBundle {
public:
    // root_ is declared first because data() and the bundle path are derived from it in the
    // initializer list. When `installed` is true the running bundle is the one under data(), and
    // both shell files written below are the same file.
    explicit InstalledBundle(bool installed)
        : bundle_((installed ? data() / "clipvane" : root_.path() / "apps") / "Clipvane.app"),
          shell_(bundle_ / "Contents" / "MacOS"),
          env_(shell_.home(), data()) {
        write_file(bundle_ / "Contents" / "MacOS" / "murk-engine-app", "shell");
        write_file(data() / "clipvane" / "Clipvane.app" / "Contents" / "MacOS" / "murk-engine-app", "shell");
        write_file(data() / "applications" / "com.orvento.clipvane.desktop", "[Desktop Entry]\n");
        write_file(data() / "applications" / "other.desktop", "[Desktop Entry]\n");
        // The record is a list of folders, one per line, with parents ahead of their children. To
        // remove emptied folders, a reader has to deal with the children first.
        record_ = (data() / "clipvane").string() + "\n" + (data() / "icons").string() + "\n" +
                  (data() / "icons" / "hicolor").string() + "\n";
        for (auto size : {"32x32", "128x128", "256x256", "512x512"}) {
            const auto folder = data() / "icons" / "hicolor" / size;
            write_file(folder / "apps" / "com.orvento.clipvane.png", "png");
            record_ += folder.string() + "\n" + (folder / "apps").string() + "\n";
        }
        // Another application's icon keeps 128x128/apps and its parents from becoming empty, so
        // they must survive although the record names them.
        write_file(data() / "icons" / "hicolor" / "128x128" / "apps" / "other.png", "png");
        record_ += (data() / "applications").string() + "\n";
        // Empty folders the record must not reach: beyond the data folder,
        // above it, through "..", and through a link inside it.
        fs::create_directories(outside() / "empty");
        fs::create_directories(outside() / "linked" / "sub");
        fs::create_directory_symlink(outside() / "linked", data() / "link");
        record_ += (outside() / "empty").string() + "\n" + (data() / ".." / "outside" / "empty").string() + "\n" +
                   (data() / "link" / "sub").string() + "\n" + root_.path().string() + "\n";
        write_file(record(), record_);
    }

    fs::path data() const { return root_.path() / "data"; }
    fs::path outside() const { return root_.path() / "outside"; }
    fs::path record() const { return data() / "clipvane" / "install-record"; }

    /// Confirms the uninstall and waits for the flow's end. What the data
    /// folder holds afterwards, but for the Trash. `record_read`: whether the
    /// record could name the bundle's folder, which goes once the bundle went.
    std::map<std::string, std::string> uninstall(bool record_read = true) {
        shell_.build();
        auto state = shell_.app().state<uninstall::Uninstalling>();
        state->tools.mdfind = state->tools.tccutil = shell_.home() / "missing-tool";
        state->tools.delete_key = [] { return std::expected<void, workspace_key::keychain::Status>{}; };
        shell_.app().state<Engine>()->exited->set();
        shell_.backend().fake_dialogs().answer_message(true);
        uninstall::start(shell_.app());
        state->in_progress.wait(true);
        EXPECT_EQ(shell_.backend().exit_requested(), 0);
        EXPECT_EQ(shell_.stderr_text(), "");
        // The fake Trash moves nothing: the bundle, and so its folder, stay.
        const auto trashed = shell_.backend().fake_trash().trashed();
        EXPECT_EQ(trashed.size(), 1u);
        EXPECT_TRUE(fs::is_directory(outside() / "empty"));
        EXPECT_TRUE(fs::is_directory(outside() / "linked" / "sub"));
        auto now = snapshot(data());
        // As if the trashed bundle had gone: its folder counts as empty when nothing else is in it.
        const bool installed_one = !trashed.empty() && trashed[0].item == data() / "clipvane" / "Clipvane.app";
        std::erase_if(now, [&](const auto& kv) {
            return kv.first.starts_with("Trash") || (installed_one && kv.first.starts_with("clipvane/Clipvane.app"));
        });
        // If anything else remains in the folder, such as an undeleted record, the entry stays in
        // the result and the caller's comparison fails.
        if (installed_one && record_read &&
            std::none_of(now.begin(), now.end(), [](const auto& kv) { return kv.first.starts_with("clipvane/"); }))
            now.erase("clipvane");
        return now;
    }

private:
    cv_testing::TempDir root_;
    fs::path bundle_;
    ShellFixture shell_;
    HomeEnv env_;
    std::string record_;
};

// The three icon sizes that held just this app's file disappear with their folders, while folders
// shared with other files remain. The link stays too, as does what it points to.
TEST(UninstallFlowInstalledBundle, WhatTheInstallerAddedGoesWithItsOwnBundle) {
    InstalledBundle b(true);
    EXPECT_EQ(b.uninstall(), (std::map<std::string, std::string>{{"applications", "<dir>"},
                                                                 {"applications/other.desktop", "[Desktop Entry]\n"},
                                                                 {"icons", "<dir>"},
                                                                 {"icons/hicolor", "<dir>"},
                                                                 {"icons/hicolor/128x128", "<dir>"},
                                                                 {"icons/hicolor/128x128/apps", "<dir>"},
                                                                 {"icons/hicolor/128x128/apps/other.png", "png"},
                                                                 {"link", "-> " + (b.outside() / "linked").string()}}));
}

// The bundle in the data folder isn't the running one, so its icons, desktop entry and record must
// be unchanged in the before and after snapshots.
TEST(UninstallFlowInstalledBundle, ABundleElsewhereLeavesTheInstallersFilesAlone) {
    InstalledBundle b(false);
    const auto before = snapshot(b.data());
    EXPECT_EQ(b.uninstall(), before);
}

// An unusable record costs just the folder cleanup. The files with known names and the record
// itself are still deleted, but the emptied folders stay.
TEST(UninstallFlowInstalledBundle, ARecordThatIsNoPlainFileNamesNoFolder) {
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO without a writer" : "larger than any record");
        InstalledBundle b(true);
        fs::remove(b.record());
        if (fifo) {
            // An ordinary blocking open for reading on a FIFO waits for a writer, so a flow that
            // opened the record that way would hang here.
            ASSERT_EQ(::mkfifo(b.record().c_str(), 0600), 0);
        } else {
            // The lines are valid folder names and the loop runs until the text exceeds 65,536
            // bytes, so size is the one reason to reject this record.
            std::string record;
            while (record.size() <= 64 * 1024) record += (b.data() / "clipvane").string() + "\n";
            write_file(b.record(), record);
        }
        const auto now = b.uninstall(false);
        // Checked without opening the file or following links, which also works for the FIFO.
        EXPECT_FALSE(fs::exists(fs::symlink_status(b.record())));
        EXPECT_EQ(now.count("clipvane"), 1u);
        EXPECT_EQ(now.count("icons/hicolor/32x32/apps"), 1u);
        EXPECT_EQ(now.count("applications/com.orvento.clipvane.desktop"), 0u);
    }
}

TEST_F(UninstallFlow, FailuresOnTheWayAreLinesAndTheFlowGoesOn) {
    build();
    populate(stable_id);
    key_status_ = -25300;
    // Replaces the link that build() set, so it has to come after it. The port is one where no
    // engine is expected to listen, which makes the connection fail.
    shell_.app().state<SettingsLink>()->set({boost::urls::url("http://127.0.0.1:1"), "bearer-1"});
    answer(true);
    run_flow();

    // The order of the lines shows the order of the steps: the engine is asked first and the key
    // is deleted later. Neither failure stops the deletion of the files or the exit.
    EXPECT_EQ(shell_.stderr_text(),
              "[shell] /api/uninstall: could not connect to the engine\n"
              "[uninstall] the engine did not confirm its cleanup\n"
              "[workspace-key] couldn't delete the key (OSStatus -25300)\n");
    expect_home_without(uninstall_policy::paths(home(), stable_id, false));
    EXPECT_EQ(shell_.backend().exit_requested(), 0);
}

TEST_F(UninstallFlow, WithoutAConnectionNoRequestIsSentAndNothingIsSaid) {
    build();
    // An absent connection is a normal state and is passed over silently, unlike the refused
    // connection in the test above, which leaves two lines.
    shell_.app().state<SettingsLink>()->value.reset();
    answer(true);
    run_flow();
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(shell_.stderr_text(), "");
    EXPECT_EQ(shell_.backend().exit_requested(), 0);
}

TEST_F(UninstallFlow, TheFinalExitDeletesTheRecordedPathsOnceMore) {
    auto& app = build();
    populate(stable_id);
    answer(true);
    run_flow();
    ASSERT_EQ(shell_.backend().exit_requested(), 0);
    // The engine wrote again before it went away.
    const auto cache = home() / "Library" / "Caches" / stable_id / "late";
    const auto lab = home() / "murk-engine-lab" / "late";
    write_file(cache, "late");
    write_file(lab, "late");
    write_file(home() / "Library" / "Caches" / "com.other" / "late", "stays");

    // The exit event deletes the recorded paths again, which removes the two folders that the late
    // writes brought back.
    main_::on_run_event(app, {platform::RunEvent::Kind::Exit, 0});

    EXPECT_FALSE(fs::exists(cache.parent_path()));
    EXPECT_FALSE(fs::exists(lab.parent_path()));
    EXPECT_TRUE(fs::exists(home() / "Library" / "Caches" / "com.other" / "late"));
    {
        std::lock_guard lock(state()->mutex);
        // The record is used up by the first exit event, so a later one has nothing to delete.
        EXPECT_FALSE(state()->leftover.has_value());
    }
    write_file(lab, "after");  // a second exit event finds no record
    main_::on_run_event(app, {platform::RunEvent::Kind::Exit, 0});
    EXPECT_TRUE(fs::exists(lab));
    EXPECT_EQ(shell_.stderr_text(), "");
}

}  // namespace

}  // namespace main_
