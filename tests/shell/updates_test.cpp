// The update flow, its finish step and the background pass, on the fake
// backend with a scripted updater. The fake's event loop runs on a thread of
// its own, as the main thread would; alerts are answered by a script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <thread>

#include "configuration.hpp"
#include "diag.hpp"
#include "engine_state.hpp"
#include "fake.hpp"
#include "launch.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"
#include "updates.hpp"

using namespace std::chrono_literals;
using cv_testing::TempDir;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// The longest a test waits for something that should happen soon. It is reached when a test is
// about to fail, so it may be generous without slowing a passing run.
constexpr auto limit = 20s;

// The fixed end of the first question. question() puts the version and the notes in front of it,
// and the tests compare the whole text.
const std::string download_tail =
    "Download now? You can keep working during the download. You will be asked to finish your work before "
    "installation and restart.";
const std::string install_question =
    "The update is downloaded and verified. Finish any rendering or indexing and save your work before "
    "continuing. Install now and restart Clipvane?";

// What the scripted updater does and what was asked of it.
struct Script {
    // Taken by the scripted callbacks, which may run on the update thread. Tests fill in the
    // script before a request and read the counts after it has ended.
    std::mutex mutex;
    std::optional<std::string> build_error;
    // Three outcomes in two layers: an error means the check failed, an empty optional means there
    // is nothing newer, and a string is the version on offer. The default is "nothing newer".
    std::expected<std::optional<std::string>, std::string> check = std::nullopt;  // the offered version
    std::optional<std::string> notes = "Faster imports.";
    // Each pair is the size of one chunk and the total announced with it, if there is one. The
    // sizes are not cumulative.
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks{{4, 4}};
    std::optional<std::string> download_error;
    std::optional<std::string> install_error;
    // Runs before the first chunk and without the mutex held, so it may start another request.
    std::function<void()> during_download;

    // finishes goes up after on_finish has returned, including for a download that is then
    // reported as failed.
    int builds = 0, checks = 0, downloads = 0, finishes = 0;
    // One entry per attempt to install, added even when install_error makes the attempt fail.
    std::vector<updates::Bytes> installed;
    bool engine_exited_at_install = false;
    bool marked_at_install = false;  // the next launch would report "updated"
    // The timeout the flow passed when it last asked for an updater.
    std::chrono::nanoseconds timeout{};
};

// A complete app on the fake backend, with its event loop already running once the constructor
// returns. Several callbacks hold the address of the object, so it must stay where it was built;
// the parameterized test builds it inside an optional for that reason.
class Rig {
public:
    // The key is any JSON value, so that a test can give one of the wrong type. An empty optional
    // removes the entry from the configuration altogether.
    explicit Rig(std::optional<nlohmann::json> pubkey = std::string("RWQ-test-key")) {
        auto ctx = main_::inner(platform::AssetTable{});
        if (pubkey) ctx.config.plugins["updater"]["pubkey"] = *pubkey;
        else ctx.config.plugins["updater"].erase("pubkey");
        backend_ = std::make_shared<platform::fake::FakeBackend>(
            platform::fake::test_paths(home_.path(), home_.path() / "bin"));
        platform::Builder b;
        b.manage(check).manage(engine).manage(std::make_shared<updates::UpdaterSource>(source()));
        app_.emplace(*b.build(std::move(ctx), backend_));
        // Records the texts in the order they are set, from whichever thread sets them, hence the
        // lock. The text the item was created with is not among them.
        menu.item.set_observer([this](const platform::MenuItem::State& s) {
            std::lock_guard lock(mutex_);
            texts_.push_back(s.text);
        });
        app_->manage(std::make_shared<updates::CheckMenu>(menu));
        // Stopping the engine waits for this flag. Left unset with no engine running, every
        // installation would run into the stop's time limit, which the "engine_stop" case brings
        // about on purpose.
        engine->exited->set();  // no engine running unless a test starts one
        // The sink is shared by the whole process and captures this object, so the destructor has
        // to take it out again.
        diag::set_sink([this](std::string_view s) {
            std::lock_guard lock(mutex_);
            stderr_.append(s);
        });
        // Started last, when the menu, the engine flag and the sink are in place, since jobs may
        // run from this moment on.
        loop_ = std::thread([this] {
            try {
                // A restart reaches the test as an exception out of run(). It has to be caught on
                // this thread, because an exception that leaves a thread's function ends the
                // process.
                app_->run(nullptr);
            } catch (const platform::fake::RestartRequested&) { restarted_ = true; }
        });
    }
    // The order matters. The engine is stopped first, or the watcher would keep the join waiting
    // until the sleep command ends by itself. The event loop is ended and joined next, and after
    // that the sink and the windows are released, when the loop can no longer use them.
    ~Rig() {
        if (watch_.joinable()) {
            (void)engine->stop(main_::real_clock());
            watch_.join();
        }
        backend_->request_exit(0);
        loop_.join();
        diag::set_sink(nullptr);
        app_->release_windows();
        backend_->release_windows();
    }

    platform::App& app() { return *app_; }

    /// A running engine, whose end a watcher reports as the output task would.
    void start_engine() {
        // A plain sleep plays the engine: it does nothing but stay alive until it is killed. Call
        // this at most once per Rig, because assigning to a thread that is still joinable ends the
        // process.
        auto spawned = platform::Command{"/bin/sleep", {"30"}, {}}.spawn();
        ASSERT_TRUE(spawned) << spawned.error();
        auto [events, child] = std::move(*spawned);
        // A fresh flag, since the constructor has already set the old one. It must be in place
        // before the watcher starts, which keeps its own reference to it.
        engine->exited = std::make_shared<main_::ExitedFlag>();
        engine->child.emplace(std::move(child));
        watch_ = std::thread([events = std::move(events), exited = engine->exited]() mutable {
            // recv() returns nothing once the channel has closed, which ends the loop and lets the
            // destructor join.
            while (auto e = events.recv())
                if (e->kind == platform::CommandEvent::Kind::Terminated) exited->set();
        });
    }

    /// The engine was killed and its end seen.
    bool engine_stopped() {
        // The update flow may be changing the child on another thread, so it is read under the
        // engine's own lock.
        std::lock_guard lock(engine->child_mutex);
        return !engine->child && engine->exited->get();
    }
    platform::fake::FakeBackend& backend() { return *backend_; }

    /// Answers alerts whose informative text contains `needle` with `yes`; others false.
    void answer(std::vector<std::pair<std::string, bool>> answers, std::function<void()> while_open = {}) {
        // The first needle found in the text decides; an alert that matches none is answered with
        // false, which means "Later" for a question.
        backend_->fake_dialogs().answer_alerts([answers, while_open](const platform::Alert& a) {
            // Two buttons mark a question. Plain messages must not call the hook, or a hook that
            // itself causes a message would call itself again without end.
            if (while_open && a.buttons.size() == 2) while_open();
            for (const auto& [needle, yes] : answers)
                if (a.informative.find(needle) != std::string::npos) return yes;
            return false;
        });
    }

    /// Waits for the request to end (flag clear) or restart, then for every
    /// alert posted so far to have run.
    void settle() {
        auto end = std::chrono::steady_clock::now() + limit;
        // Polls both signs of an end, because after a restart the busy flag stays set and waiting
        // for it alone would take the full limit.
        while (check->busy.load() && !restarted_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(!check->busy.load() || restarted_) << "the request never ended";
        // After a restart the event loop has ended and would never run the job that settle_main()
        // posts.
        if (!restarted_) settle_main();
    }

    /// Waits until every job posted to the main thread so far has run.
    void settle_main() {
        // Posts one more job and waits for it. Jobs run in the order they were posted, so when
        // this one has run, the earlier ones have too.
        std::promise<void> ran;
        auto fut = ran.get_future();
        ASSERT_TRUE(app_->run_on_main([&ran] { ran.set_value(); }));
        ASSERT_EQ(fut.wait_for(limit), std::future_status::ready);
    }

    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::string err() {
        std::lock_guard lock(mutex_);
        return stderr_;
    }
    // The body texts of all alerts so far, questions as well as messages, in the order they were
    // shown.
    std::vector<std::string> informative() {
        std::vector<std::string> out;
        for (const auto& a : backend_->fake_dialogs().alerts()) out.push_back(a.informative);
        return out;
    }
    bool restarted() const { return restarted_; }

    Script script;
    // The app and the test share this object, so a test can read the busy flag or set it to play a
    // request that is already running.
    std::shared_ptr<updates::UpdateCheck> check = std::make_shared<updates::UpdateCheck>();
    std::shared_ptr<main_::Engine> engine = std::make_shared<main_::Engine>();
    updates::CheckMenu menu{platform::MenuItem::create("check_updates", "Check for Updates…", true, std::nullopt)};

private:
    // Stands in for the real updater. The build is counted and its timeout noted before
    // build_error is looked at, so failed builds show up in the count as well.
    updates::UpdaterSource source() {
        return {[this](const platform::App&,
                       std::chrono::nanoseconds timeout) -> std::expected<updates::Updater, std::string> {
            std::lock_guard lock(script.mutex);
            ++script.builds;
            script.timeout = timeout;
            if (script.build_error) return std::unexpected(*script.build_error);
            return updates::Updater{[this]() { return scripted_check(); }};
        }};
    }

    std::expected<std::optional<updates::Release>, std::string> scripted_check() {
        // The lock is held just while the release is put together. The download and install
        // callbacks run later and take it themselves.
        std::lock_guard lock(script.mutex);
        ++script.checks;
        if (!script.check) return std::unexpected(script.check.error());
        if (!*script.check) return std::nullopt;
        updates::Release r;
        r.version = **script.check;
        r.notes = script.notes;
        // Takes the mutex in two short sections instead of throughout. The hook and the chunk
        // callbacks run in between, and a second request made from there could need the same
        // mutex, which is not recursive.
        r.download = [this](const updates::OnChunk& on_chunk,
                            const std::function<void()>& on_finish) -> std::expected<updates::Bytes, std::string> {
            std::function<void()> during;
            {
                std::lock_guard l(script.mutex);
                ++script.downloads;
                during = script.during_download;
            }
            if (during) during();
            for (auto [n, total] : script.chunks) on_chunk(n, total);
            on_finish();
            std::lock_guard l(script.mutex);
            ++script.finishes;
            // The error comes after all chunks and on_finish, so the script can play a failure
            // that shows up only when the transfer is over, such as a wrong signature.
            if (script.download_error) return std::unexpected(*script.download_error);
            return updates::Bytes{'t', 'a', 'r', '!'};
        };
        // Notes the state at the very moment the bundle would be replaced: whether the engine has
        // ended and whether the marker file exists. Looking after the request could not show which
        // came first.
        r.install = [this](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
            std::lock_guard l(script.mutex);
            script.installed.emplace_back(bytes.begin(), bytes.end());
            script.engine_exited_at_install = engine->exited->get();
            script.marked_at_install = std::filesystem::exists(app_->paths().data / "just-updated");
            if (script.install_error) return std::unexpected(*script.install_error);
            return {};
        };
        return r;
    }

    // Declared before the backend and the app, whose paths lie in this folder, so it is destroyed
    // after them.
    TempDir home_;
    std::shared_ptr<platform::fake::FakeBackend> backend_;
    std::optional<platform::App> app_;
    std::thread loop_;
    std::thread watch_;
    // Atomic because the loop's thread sets it while settle() polls it from the test's thread.
    std::atomic<bool> restarted_{false};
    // Guards texts_ and stderr_, which the menu observer and the sink fill while a test may be
    // reading them.
    std::mutex mutex_;
    std::vector<std::string> texts_;
    std::string stderr_;
};

// The notes go in unchanged between two blank lines. Empty notes therefore leave four line breaks
// in a row.
std::string question(const std::string& version, const std::string& notes) {
    return "Clipvane " + version + " is available.\n\n" + notes + "\n\n" + download_tail;
}

}  // namespace

// What `interactive` changes, situation by situation.
struct InteractiveCase {
    // More than a label: the test compares it with "not_configured" to choose the key, and the
    // suite uses it as the test's name, which GoogleTest limits to letters, digits and
    // underscores.
    const char* name;
    std::function<void(Rig&)> arrange;
    std::vector<std::string> menu_alerts;  // informative texts with interactive on
    std::string launch_stderr;             // standard error with interactive off
};

class Interactive : public testing::TestWithParam<InteractiveCase> {};

// Each situation runs twice, with a new Rig each time. A request from the menu must answer with an
// alert and leave standard error empty; the same request as a launch check must show no alert and
// write at most one line.
TEST_P(Interactive, MenuShowsWhatTheLaunchCheckKeepsQuiet) {
    for (bool interactive : {true, false}) {
        SCOPED_TRACE(interactive ? "menu" : "launch check");
        std::optional<Rig> rig;
        const auto& c = GetParam();
        // The key goes into the configuration before the app is built, so arrange(), which gets a
        // finished Rig, would be too late for it. Tab, space and the wide space U+3000 together
        // still count as no key.
        if (std::string(c.name) == "not_configured") rig.emplace(std::string(" \t\u3000"));
        else rig.emplace();
        c.arrange(*rig);
        updates::request(rig->app(), interactive);
        rig->settle();
        if (interactive) EXPECT_THAT(rig->informative(), ElementsAreArray(c.menu_alerts));
        else EXPECT_THAT(rig->informative(), ElementsAre());
        EXPECT_EQ(rig->err(), interactive ? "" : c.launch_stderr);
        // The same in both modes: the menu item changes while the request runs and always gets its
        // first text back, even if there is no key and no updater is asked.
        EXPECT_THAT(rig->texts(), ElementsAre("Checking for Updates…", "Check for Updates…"));
        // These are plain messages without buttons of their own, unlike the two questions of the
        // flow.
        for (const auto& a : rig->backend().fake_dialogs().alerts()) {
            EXPECT_EQ(a.message, "Clipvane Updates");
            EXPECT_THAT(a.buttons, ElementsAre());
        }
    }
}

// Only the two failures have a line for standard error. A missing key and an up-to-date version
// are no errors, so the launch check passes over them in silence.
INSTANTIATE_TEST_SUITE_P(
    Updates, Interactive,
    testing::Values(
        InteractiveCase{"not_configured",
                        [](Rig&) {},
                        {"Automatic updates are not configured in this development build. A release build needs "
                         "the Clipvane updater public key. Downloads: https://clipvane.orvento.example"},
                        ""},
        InteractiveCase{"up_to_date",
                        [](Rig& r) { r.script.check = std::nullopt; },
                        {"You are using the latest Clipvane version."},
                        ""},
        InteractiveCase{"build_fails",
                        [](Rig& r) { r.script.build_error = "Updater does not have any endpoints set."; },
                        {"Update failed: Updater does not have any endpoints set.\nYou can try again from Check for "
                         "Updates."},
                        "[updates] launch check failed: Updater does not have any endpoints set.\n"},
        InteractiveCase{
            "check_fails",
            [](Rig& r) { r.script.check = std::unexpected("Could not fetch a valid release JSON from the remote"); },
            {"Update failed: Could not fetch a valid release JSON from the remote\nYou can try again "
             "from Check for Updates."},
            "[updates] launch check failed: Could not fetch a valid release JSON from the remote\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Updates, NotConfiguredAsksNoUpdater) {
    // Four keys that count as none: no entry, a number, an empty string, and white space alone,
    // including the no-break space U+00A0.
    for (auto key : {std::optional<nlohmann::json>{}, std::optional<nlohmann::json>{42},
                     std::optional<nlohmann::json>{""}, std::optional<nlohmann::json>{"\u00a0\n "}}) {
        Rig rig(key);
        EXPECT_FALSE(updates::configured(rig.app())) << (key ? key->dump() : "absent");
        updates::request(rig.app(), false);
        rig.settle();
        EXPECT_EQ(rig.script.builds, 0);
    }
    // Blanks around a key do no harm as long as something is left between them.
    Rig rig(std::string(" RWQ "));
    EXPECT_TRUE(updates::configured(rig.app()));
}

// Missing notes and empty notes differ: the first get a substitute sentence, the second are shown
// as they are. Leading blanks and a line end at the close are kept.
TEST(Updates, TheFirstQuestionCarriesTheNotesAsGiven) {
    struct Case {
        std::optional<std::string> notes;
        std::string shown;
    };
    for (const auto& c :
         {Case{std::nullopt, "No release notes provided."}, Case{"", ""}, Case{"  Fixes.\n", "  Fixes.\n"}}) {
        Rig rig;
        rig.script.check = std::string("1.2.3");
        rig.script.notes = c.notes;
        updates::request(rig.app(), true);
        // No answer is scripted here, so the first question has to end as "Later" for the download
        // count to stay at zero.
        rig.settle();
        auto alerts = rig.backend().fake_dialogs().alerts();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message, "Clipvane Updates");
        EXPECT_EQ(alerts[0].informative, question("1.2.3", c.shown));
        EXPECT_THAT(alerts[0].buttons, ElementsAre("Download", "Later"));
        EXPECT_EQ(rig.script.downloads, 0) << "\"Later\" downloads nothing";
        EXPECT_EQ(rig.script.timeout, 30s);
    }
}

// The download's progress in the menu item.
struct ProgressCase {
    const char* name;
    // Sizes of the single chunks with the announced total, as in Script.
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    // Just the texts with a percentage. The test adds the fixed ones before and after them.
    std::vector<std::string> progress_texts;
};

class Progress : public testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, MenuTextFollowsThePercentage) {
    Rig rig;
    rig.script.check = std::string("1.2.3");
    rig.script.chunks = GetParam().chunks;
    // The second question matches nothing and is answered "Later", so the run ends with the menu
    // item's usual text and not with a restart.
    rig.answer({{"is available", true}});
    updates::request(rig.app(), true);
    rig.settle();
    std::vector<std::string> want{"Checking for Updates…", "Downloading Update…"};
    for (const auto& t : GetParam().progress_texts) want.push_back(t);
    want.push_back("Update Ready to Install…");
    want.push_back("Check for Updates…");
    EXPECT_THAT(rig.texts(), ElementsAreArray(want));
}

constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
constexpr auto wordmax = std::numeric_limits<std::size_t>::max();

// The percentage is the sum so far x 100 / total, rounded down, and a text is set only when it
// changes. Chunks of 1, 5 and 10 out of 1000 add up to 1, 6 and 16, which gives 0, 0 and 1 percent
// and so two texts. Without a total, or with a total of zero, no percentage can be worked out and
// none is shown. A sum above the total is not capped.
INSTANTIATE_TEST_SUITE_P(Updates, Progress,
                         testing::Values(ProgressCase{"thirds",
                                                      {{300, 1000}, {300, 1000}, {400, 1000}},
                                                      {"Downloading Update… 30%", "Downloading Update… 60%",
                                                       "Downloading Update… 100%"}},
                                         ProgressCase{"below_one_percent_then_same",
                                                      {{1, 1000}, {5, 1000}, {10, 1000}},
                                                      {"Downloading Update… 0%", "Downloading Update… 1%"}},
                                         ProgressCase{"no_total", {{300, std::nullopt}, {700, std::nullopt}}, {}},
                                         ProgressCase{"total_zero", {{300, 0}, {700, 0}}, {}},
                                         ProgressCase{"more_than_the_total",
                                                      {{100, 100}, {150, 100}},
                                                      {"Downloading Update… 100%", "Downloading Update… 250%"}},
                                         // received x 100 saturates instead of wrapping round to a small number.
                                         ProgressCase{"saturating", {{wordmax, u64max}}, {"Downloading Update… 1%"}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Updates, InstallsInOrderAndRestarts) {
    Rig rig;
    // The flow puts its overlay into the window labelled "main", so the window must exist before
    // the request.
    platform::WindowDescription main;
    main.label = "main";
    ASSERT_TRUE(rig.app().build_window(main));
    // Needed for the check at installation to mean anything: the constructor leaves the exited
    // flag set, and this replaces it with one that is set when the process has really ended.
    rig.start_engine();
    rig.script.check = std::string("1.2.3");
    rig.answer({{"is available", true}, {"downloaded and verified", true}});
    updates::request(rig.app(), true);
    rig.settle();

    EXPECT_TRUE(rig.restarted());
    EXPECT_TRUE(rig.check->busy.load()) << "the finish step does not run before a restart";
    EXPECT_THAT(rig.script.installed, ElementsAre(updates::Bytes{'t', 'a', 'r', '!'}));
    EXPECT_TRUE(rig.script.engine_exited_at_install) << "the engine is stopped before the bundle is replaced";
    EXPECT_TRUE(rig.script.marked_at_install) << "the marker is written before the bundle is replaced";
    EXPECT_EQ(launch::take(rig.app()), "updated") << "the restarted shell reports the update";
    EXPECT_EQ(rig.script.finishes, 1);
    auto alerts = rig.backend().fake_dialogs().alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].informative, install_question);
    EXPECT_THAT(alerts[1].buttons, ElementsAre("Install and Restart", "Later"));
    // A single script ran in the window, the one that shows the overlay.
    auto scripts = rig.backend().window("main")->scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_THAT(scripts[0], HasSubstr("'cv-installing'"));
    // Nothing puts the usual text back, because the event loop ended with the restart.
    EXPECT_EQ(rig.texts().back(), "Update Ready to Install…");
}

TEST(Updates, InstallationFailureLeavesTheEngineStoppedAndTheOverlay) {
    Rig rig;
    platform::WindowDescription main;
    main.label = "main";
    ASSERT_TRUE(rig.app().build_window(main));
    rig.start_engine();
    rig.script.check = std::string("1.2.3");
    // The scripted install fails after the engine was stopped and the marker written, so the test
    // sees what a late failure leaves behind.
    rig.script.install_error = "Failed to move the new app into place";
    rig.answer({{"is available", true}, {"downloaded and verified", true}});
    updates::request(rig.app(), true);
    rig.settle();
    EXPECT_FALSE(rig.restarted());
    // The message says more than the updater's own error, since the engine no longer runs at this
    // point and the app cannot simply carry on.
    EXPECT_EQ(rig.informative().back(),
              "Update failed: Failed to move the new app into place. The engine was stopped. Quit and reopen "
              "Clipvane before continuing.\nYou can try again from Check for Updates.");
    EXPECT_EQ(rig.backend().window("main")->scripts().size(), 1u) << "the overlay stays";
    EXPECT_TRUE(rig.engine_stopped()) << "the engine stays stopped";
    EXPECT_EQ(launch::take(rig.app()), "updated") << "the next launch reports the update";
    EXPECT_EQ(rig.texts().back(), "Check for Updates…");
    EXPECT_FALSE(rig.check->busy.load());
}

TEST(Updates, FailuresOnTheWayReachTheFinishStep) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        std::string text;
        // How many questions come before the failure: one if the download fails, two if the engine
        // cannot be stopped, as that happens after the user agreed to install.
        std::size_t questions;
        // "updated" for the engine case shows that the marker is already written when the stop
        // fails. A failed download never gets that far and leaves "first".
        const char* next_launch;  // what the next launch reports
    };
    const std::vector<Case> cases{
        {"download", [](Rig& r) { r.script.download_error = "`Download request failed with status: 404 Not Found`"; },
         "`Download request failed with status: 404 Not Found`", 1, "first"},
        {"signature",
         [](Rig& r) {
             r.script.download_error = "The signature was created with a different key than the one provided";
         },
         "The signature was created with a different key than the one provided", 1, "first"},
        {"engine_stop",
         [](Rig& r) {
             // Replaces the flag the constructor had set, so the stop waits for an end that never
             // comes. The test clock stands in for the real one during that ten-second wait.
             r.engine->exited = std::make_shared<main_::ExitedFlag>();  // an engine that never reports its end
             r.app().manage(std::shared_ptr<main_::Clock>(std::make_shared<TestClock>()));
         },
         "Engine did not exit within 10 seconds (stop error: None). Quit and reopen Clipvane before retrying.", 2,
         "updated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool interactive : {true, false}) {
            Rig rig;
            rig.script.check = std::string("1.2.3");
            c.arrange(rig);
            rig.answer({{"is available", true}, {"downloaded and verified", true}});
            updates::request(rig.app(), interactive);
            rig.settle();
            // The mode decides where the failure goes, an alert or standard error. The questions
            // themselves are asked in both modes.
            if (interactive) {
                EXPECT_EQ(rig.informative().back(),
                          "Update failed: " + c.text + "\nYou can try again from Check for Updates.");
                EXPECT_EQ(rig.err(), "");
            } else {
                EXPECT_EQ(rig.informative().size(), c.questions) << "the questions, nothing else";
                EXPECT_EQ(rig.err(), "[updates] launch check failed: " + c.text + "\n");
            }
            EXPECT_TRUE(rig.script.installed.empty());
            EXPECT_EQ(launch::take(rig.app()), std::string(c.next_launch));
            EXPECT_EQ(rig.texts().back(), "Check for Updates…");
            EXPECT_FALSE(rig.check->busy.load());
        }
    }
}

TEST(Updates, LaterOnTheSecondQuestionDropsTheDownload) {
    Rig rig;
    rig.script.check = std::string("1.2.3");
    // Only the first question gets a yes; the second falls through to "Later".
    rig.answer({{"is available", true}});
    updates::request(rig.app(), true);
    rig.settle();
    // Works on the same Rig, which also shows that the first request gave the busy flag back.
    updates::request(rig.app(), true);
    rig.settle();
    EXPECT_EQ(rig.script.downloads, 2) << "the next request downloads again";
    EXPECT_TRUE(rig.script.installed.empty());
    EXPECT_EQ(rig.informative().size(), 4u) << "two questions each time, no message";
    EXPECT_EQ(rig.texts().back(), "Check for Updates…");
}

TEST(Updates, SecondRequestWhileOneRunsChangesNothingElse) {
    for (const char* when : {"question", "download"}) {
        SCOPED_TRACE(when);
        Rig rig;
        rig.script.check = std::string("1.2.3");
        // Runs in the middle of the first request and makes two more. The texts are compared at
        // once, so a refused request may not touch the menu item even for a moment.
        auto again = [&rig] {
            auto before = rig.texts();
            updates::request(rig.app(), true);   // from the menu
            updates::request(rig.app(), false);  // a launch check
            EXPECT_EQ(rig.texts(), before);
        };
        // An empty list answers "Later", and the hook runs while the first question is open. In
        // the other case it runs inside the download instead.
        if (std::string(when) == "question") rig.answer({}, again);
        else {
            rig.script.during_download = again;
            rig.answer({{"is available", true}});
        }
        updates::request(rig.app(), true);
        rig.settle();
        EXPECT_EQ(rig.script.checks, 1);
        // This message comes from the menu request. The launch check is refused without a word, as
        // the empty standard error shows.
        EXPECT_THAT(rig.informative(), testing::Contains("An update check or download is already running."));
        EXPECT_EQ(rig.err(), "");
    }
}

TEST(Updates, AnAnswerThatNeverComesCountsAsLater) {
    Rig rig;
    rig.script.check = std::string("1.2.3");
    // The event loop takes no more work: the question's channel closes unanswered.
    rig.script.during_download = [] { FAIL() << "no download after an unanswered question"; };
    // From here on no job can be posted to the main thread, so settle() is no use and the test
    // polls the busy flag itself.
    rig.backend().close_main_queue();
    updates::request(rig.app(), true);
    auto end = std::chrono::steady_clock::now() + limit;
    while (rig.check->busy.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(rig.check->busy.load());
    EXPECT_EQ(rig.script.downloads, 0);
    EXPECT_EQ(rig.texts().back(), "Check for Updates…");
    EXPECT_EQ(rig.err(), "") << "no error";
}

// A stop while a question is open ends it as "Later", even when its action is
// clicked after the stop came, and what the question would start never begins.
TEST(Updates, AStopWhileAQuestionIsOpenStartsNothing) {
    for (const char* open : {"is available", "downloaded and verified"}) {
        SCOPED_TRACE(open);
        Rig rig;
        rig.script.check = std::string("1.2.3");
        // Says yes to everything, but asks the app to exit while the chosen question is still
        // open. The yes therefore arrives after the stop and must not count.
        rig.backend().fake_dialogs().answer_alerts([&rig, open = std::string(open)](const platform::Alert& a) {
            if (a.informative.find(open) != std::string::npos) rig.app().exit(128 + 15);
            return true;
        });
        updates::request(rig.app(), false);
        auto end = std::chrono::steady_clock::now() + limit;
        while (rig.check->busy.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(rig.check->busy.load());
        EXPECT_EQ(rig.backend().exit_requested(), 128 + 15);
        // A stop at the first question prevents the download; at the second question the one
        // download has already taken place.
        EXPECT_EQ(rig.script.downloads, std::string(open) == "is available" ? 0 : 1);
        EXPECT_TRUE(rig.script.installed.empty());
        EXPECT_FALSE(rig.restarted());
        EXPECT_FALSE(std::filesystem::exists(rig.app().paths().data / "just-updated"));
        EXPECT_EQ(rig.err(), "");
    }
}

TEST(Background, PassAnnouncesANewerReleaseOnlyInTheMenu) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        // The menu text the pass should set, or empty if the item must stay as it is.
        std::optional<std::string> text;
        std::string err;
        int checks;
    };
    // A pass is quieter than a request. It skips its check while a request is running, and an
    // updater that cannot be built leaves no line on standard error, whereas a failed check does.
    const std::vector<Case> cases{
        {"newer", [](Rig& r) { r.script.check = std::string("1.2.3"); }, "Update to Clipvane 1.2.3 Available…", "", 1},
        {"none", [](Rig&) {}, std::nullopt, "", 1},
        {"busy",
         [](Rig& r) {
             r.script.check = std::string("1.2.3");
             r.check->busy = true;
         },
         std::nullopt, "", 0},
        {"failed", [](Rig& r) { r.script.check = std::unexpected("error sending request for url (https://x/)"); },
         std::nullopt, "[updates] background check failed: error sending request for url (https://x/)\n", 1},
        {"build_fails", [](Rig& r) { r.script.build_error = "Updater does not have any endpoints set."; }, std::nullopt,
         "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        bool busy_before = rig.check->busy.load();
        updates::notice(rig.app());
        // The new menu text may still be waiting as a job for the main thread, so the texts are
        // read after that queue has run.
        rig.settle_main();
        EXPECT_EQ(rig.script.checks, c.checks);
        if (c.text) EXPECT_THAT(rig.texts(), ElementsAre(*c.text));
        else EXPECT_THAT(rig.texts(), ElementsAre());
        EXPECT_EQ(rig.err(), c.err);
        EXPECT_EQ(rig.check->busy.load(), busy_before) << "the flag is only read";
        EXPECT_TRUE(rig.backend().fake_dialogs().alerts().empty());
        EXPECT_EQ(rig.script.downloads, 0);
    }
}

TEST(Background, SleepsBeforeEachPassCountedFromTheEndOfTheLast) {
    Rig rig;
    rig.script.check = std::string("1.2.3");
    // Shared with the update thread, which outlives the test asleep.
    auto clock = std::make_shared<TestClock>(TestClock::Mode::Manual);
    rig.app().manage(std::shared_ptr<main_::Clock>(clock));
    updates::schedule(rig.app());
    // Waits until the update thread has begun its first sleep. Without this, the zero below could
    // merely mean that the thread had not started yet.
    ASSERT_TRUE(clock->await_waits(1));
    EXPECT_EQ(rig.script.checks, 0) << "no pass before the first sleep";
    clock->advance(6h - 1s);
    EXPECT_EQ(rig.script.checks, 0) << "not before six hours";
    clock->advance(1s);
    // The second sleep begins when the pass is over, so waiting for it makes sure the check has
    // been counted before the next line reads the count.
    ASSERT_TRUE(clock->await_waits(2));
    EXPECT_EQ(rig.script.checks, 1) << "the next sleep starts after the pass";
    EXPECT_THAT(clock->waits(), ElementsAre(6h, 6h));
    EXPECT_THAT(rig.texts(), ElementsAre("Update to Clipvane 1.2.3 Available…"));
}
