/*
 * Runs the app's update flow and a periodic background check that only changes the menu item.
 * `request` claims the busy flag and spawns `run`, which checks, asks, downloads, asks again and
 * installs; each blocking step goes through `off_task`, and its result starts the next step. An
 * ending short of a restart calls `done`, which leads to `finish`, where the menu text and the
 * busy flag are reset. `schedule` calls `notice` on its own thread, which reads the flag but never
 * claims it.
 */
#include "updates.hpp"

#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <build_settings.hpp>
#include <config_data.hpp>
#include <nlohmann/json.hpp>

#include "alert.hpp"
#include "diag.hpp"
#include "engine_state.hpp"
#include "launch.hpp"
#include "updater.hpp"

namespace updates {

namespace {

using Result = std::expected<void, std::string>;
using Done = std::function<void(Result)>;

constexpr const char* title = "Clipvane Updates";
constexpr const char* idle_text = "Check for Updates…";
constexpr const char* checking_text = "Checking for Updates…";
constexpr const char* downloading_text = "Downloading Update…";
constexpr const char* ready_text = "Update Ready to Install…";
constexpr const char* later = "Later";

constexpr const char* already_running = "An update check or download is already running.";
// Ends in a label because `run` appends the website address to it.
constexpr const char* not_configured =
    "Automatic updates are not configured in this development build. A release build needs the Clipvane "
    "updater public key. Downloads: ";
constexpr const char* up_to_date = "You are using the latest Clipvane version.";
constexpr const char* download_question_tail =
    "Download now? You can keep working during the download. You will be asked to finish your work before "
    "installation and restart.";
constexpr const char* install_question =
    "The update is downloaded and verified. Finish any rendering or indexing and save your work before "
    "continuing. Install now and restart Clipvane?";
constexpr const char* failed_task = "An update step could not run: ";

// Without a registered `CheckMenu` this does nothing, and a failed text change is ignored, so the
// flow never depends on the menu.
void set_menu_text(const platform::App& app, std::string text) {
    if (auto menu = app.state<CheckMenu>()) (void)menu->item.set_text(std::move(text));
}

// The runtime has no awaiting: work that blocks (a dialog's answer, the
// network, the engine's stop, the installation) runs on the blocking pool,
// and its result comes back as a new task, so no task worker ever waits on
// it. `R` is a std::expected with a text error: an exception, or a pool
// that cannot take the work, becomes that error.
template <class R>
void off_task(const platform::App& app, std::function<R()> work, std::function<void(R)> next) {
    // Whichever path hands the result on first wins; the other does nothing.
    auto handed = std::make_shared<std::atomic<bool>>(false);
    // Both the worker and the handler for a pool that refuses the work call this. The exchange
    // lets one call through, so `next` cannot run twice and ask a question or install a second
    // time.
    auto hand_on = [app, next, handed](R result) {
        if (handed->exchange(true)) return;
        try {
            app.runtime().spawn([next, result = std::move(result)]() mutable { next(std::move(result)); });
        } catch (const std::system_error&) {
            next(std::move(result));  // no thread for a task: carry on here
        }
    };
    try {
        (void)app.runtime().spawn_blocking([work = std::move(work), hand_on]() mutable {
            R result;
            try {
                // Only exceptions derived from std::exception become an error text here, so work
                // passed in should throw nothing else.
                result = work();
            } catch (const std::exception& e) { result = std::unexpected(failed_task + std::string(e.what())); }
            hand_on(std::move(result));
        });
    } catch (const std::system_error& e) { hand_on(std::unexpected(failed_task + std::string(e.what()))); }
}

// The download's progress in the menu item: the whole-number percentage of
// the declared total, shown only when it changes.
struct Progress {
    platform::MenuItem item;
    std::uint64_t received = 0;
    // `download` keeps one instance behind a shared pointer, so copies of the progress callback
    // add to the same counters.
    std::uint64_t shown = 101;  // above every regular value, so the first one shows

    void operator()(std::size_t length, std::optional<std::uint64_t> total) {
        // Counted before the total is looked at, so chunks that came without a total are included
        // once one is known. Until then the menu keeps the plain downloading text.
        received += length;
        if (!total || *total == 0) return;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        // Multiplying first keeps the whole-number division useful: 1,500 of 6,000 bytes gives
        // 150,000 / 6,000 = 25. Where the product would overflow 64 bits, the largest value is
        // used instead of a wrapped one.
        std::uint64_t scaled = received > max / 100 ? max : received * 100;
        std::uint64_t percent = scaled / *total;
        if (percent == shown) return;
        shown = percent;
        (void)item.set_text(std::string(downloading_text) + " " + std::to_string(percent) + "%");
    }
};

std::string download_question(const Release& release) {
    return "Clipvane " + release.version + " is available.\n\n" + release.notes.value_or("No release notes provided.") +
           "\n\n" + download_question_tail;
}

void finish(const platform::App& app, bool interactive, const Result& outcome) {
    if (!outcome) {
        if (interactive)
            message(app, "Update failed: " + outcome.error() + "\nYou can try again from Check for Updates.");
        else diag::write("[updates] launch check failed: " + outcome.error() + "\n");
    }
    // The text is reset before the flag is cleared. The other way round, a new request could claim
    // the flag and set its checking text, only to have it overwritten with the idle one.
    set_menu_text(app, idle_text);
    if (auto check = app.state<UpdateCheck>()) check->busy.store(false, std::memory_order_release);
}

// A registered `UpdaterSource` with a build function takes the place of the platform's updater;
// both get the same timeout.
std::expected<Updater, std::string> build_updater(const platform::App& app) {
    if (auto source = app.state<UpdaterSource>(); source && source->build) return source->build(app, request_timeout);
    return facility_updater(app, request_timeout);
}

// Unicode white space, as UTF-8, for trimming the key setting.
std::size_t space_at_start(std::string_view s) {
    static constexpr std::string_view spaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    // Returns the length in bytes, one to three, for `blank` to cut off. No entry is the beginning
    // of another, so their order does not matter.
    for (auto sp : spaces)
        if (s.starts_with(sp)) return sp.size();
    return 0;
}

// An empty string counts as blank. The first character that is not white space ends the loop.
bool blank(std::string_view s) {
    while (!s.empty()) {
        auto n = space_at_start(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

using Checked = std::expected<std::optional<Release>, std::string>;
using Downloaded = std::expected<Bytes, std::string>;
using Answer = std::expected<bool, std::string>;

// Steps after the second question: marker, overlay, engine stop,
// installation, restart.
void install(const platform::App& app, std::shared_ptr<const Bytes> bytes,
             std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)> install_bytes, Done done) {
    launch::mark_updated(app);
    if (auto main_window = app.get_window("main")) (void)main_window->eval(std::string(installing_overlay));
    off_task<Result>(
        app,
        [app]() -> Result {
            auto engine = app.state<main_::Engine>();
            // With no engine registered there is nothing to stop, and the empty result lets the
            // installation go on.
            return engine ? engine->stop(*main_::clock_of(app)) : Result{};
        },
        [app, bytes, install_bytes, done](Result stopped) {
            // The installation starts only after a successful stop, so a failed stop ends the flow
            // with nothing installed.
            if (!stopped) return done(stopped);
            off_task<Result>(
                app, [bytes, install_bytes]() { return install_bytes(*bytes); },
                [app, done](Result installed) {
                    // From here on the engine is stopped and this flow does not start it again, so
                    // the error text asks for a reopen. After a successful installation `done` is
                    // not called: the busy flag stays set until the restart, and no second flow
                    // can begin.
                    if (!installed)
                        return done(std::unexpected(installed.error() +
                                                    ". The engine was stopped. Quit and reopen Clipvane before "
                                                    "continuing."));
                    // The backend restarts from the main thread; when that
                    // takes no more work the restart happens here.
                    if (!app.run_on_main([app] { app.restart(); })) app.restart();
                });
        });
}

void download(const platform::App& app, Release release, Done done) {
    set_menu_text(app, downloading_text);
    auto menu = app.state<CheckMenu>();
    // Without a menu item the pointer is null and the download runs with no progress shown.
    auto progress = menu ? std::make_shared<Progress>(Progress{menu->item}) : nullptr;
    auto fetch = release.download;
    off_task<Downloaded>(
        app,
        [fetch, progress]() {
            return fetch(
                [progress](std::size_t n, std::optional<std::uint64_t> total) {
                    if (progress) (*progress)(n, total);
                },
                [] {});
        },
        [app, install_bytes = std::move(release.install), done](Downloaded got) {
            if (!got) return done(std::unexpected(got.error()));
            // Shared ownership lets the question and the installation pass the downloaded bytes
            // along without copying them.
            auto bytes = std::make_shared<const Bytes>(std::move(*got));
            set_menu_text(app, ready_text);
            confirm(app, install_question, "Install and Restart", [app, bytes, install_bytes, done](bool yes) {
                if (!yes) return done({});  // the bytes go with this task
                install(app, bytes, install_bytes, done);
            });
        });
}

}  // namespace

std::expected<Updater, std::string> facility_updater(const platform::App& app, std::chrono::nanoseconds timeout) {
    namespace up = platform::updater;
    const auto& plugins = app.config().plugins;
    // A missing "updater" section is handed on as an empty object, so `Config::from_json` decides
    // what that means and supplies any error text.
    auto entry = plugins.is_object() ? plugins.find("updater") : plugins.end();
    auto config = up::Config::from_json(entry != plugins.end() ? *entry : nlohmann::json::object());
    if (!config) return std::unexpected(config.error());
    auto current = semver::Version::parse(app.package_info().version);
    if (!current) return std::unexpected(current.error());
    up::UpdaterBuilder builder(std::move(*config), std::move(*current));
    builder.timeout(timeout);
    if (*config_data::update_extra_ca) builder.extra_ca_file(config_data::update_extra_ca);
    auto updater = builder.build();
    if (!updater) return std::unexpected(updater.error());
    // The returned check has three outcomes: an error, an empty optional when there is no update,
    // or a `Release`. The updater is moved into the function, so it lives as long as the `Updater`
    // holding it.
    return Updater{[updater = std::move(*updater)]() -> std::expected<std::optional<Release>, std::string> {
        auto found = updater.check();
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::nullopt;
        // `Release` is copied from task to task. Its two functions share this one update, which
        // stays alive until the last copy is gone.
        auto update = std::make_shared<const up::Update>(std::move(**found));
        return Release{update->version(), update->notes(),
                       [update](const OnChunk& on_chunk, const std::function<void()>& on_finish) {
                           return update->download(on_chunk, on_finish);
                       },
                       [update](std::span<const std::uint8_t> bytes) { return update->install(bytes); }};
    }};
}

// Tells whether a key is present, not whether it is valid. The type is tested at each level first,
// because `get_ref` throws on a value that is not a string.
bool configured(const platform::App& app) {
    const auto& plugins = app.config().plugins;
    if (!plugins.is_object()) return false;
    auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object()) return false;
    auto key = updater->find("pubkey");
    if (key == updater->end() || !key->is_string()) return false;
    return !blank(key->get_ref<const std::string&>());
}

void request(platform::App app, bool interactive) {
    auto check = app.state<UpdateCheck>();
    if (!check) return;
    // Setting and testing the flag in one step means that of two simultaneous requests only one
    // goes on. From here every ending without a restart has to reach `finish`, or later requests
    // would be turned away.
    if (check->busy.exchange(true, std::memory_order_acq_rel)) {
        if (interactive) message(app, already_running);
        return;
    }
    set_menu_text(app, checking_text);
    auto task = [app, interactive] {
        run(app, interactive, [app, interactive](Result outcome) { finish(app, interactive, outcome); });
    };
    try {
        app.runtime().spawn(task);
    } catch (const std::system_error& e) {
        // The task never started, so `run` cannot report back; calling `finish` here releases the
        // flag.
        finish(app, interactive, std::unexpected(failed_task + std::string(e.what())));
    }
}

// `interactive` decides whether a missing configuration or an up-to-date version is reported. A
// release that is found leads to the download question either way.
void run(const platform::App& app, bool interactive, Done done) {
    if (!configured(app)) {
        if (interactive) message(app, not_configured + std::string(build_settings::website_url));
        return done({});
    }
    off_task<Checked>(
        app,
        [app]() -> Checked {
            auto updater = build_updater(app);
            if (!updater) return std::unexpected(updater.error());
            return updater->check();
        },
        [app, interactive, done](Checked checked) {
            if (!checked) return done(std::unexpected(checked.error()));
            if (!*checked) {
                if (interactive) message(app, up_to_date);
                return done({});
            }
            Release release = std::move(**checked);
            auto question = download_question(release);
            confirm(app, std::move(question), "Download", [app, release, done](bool yes) {
                if (!yes) return done({});
                download(app, release, done);
            });
        });
}

void confirm(const platform::App& app, std::string question, std::string_view action,
             std::function<void(bool)> answer) {
    auto receiver = alert::show(app, title, std::move(question), {std::string(action), later});
    off_task<Answer>(
        app, [receiver]() mutable -> Answer { return receiver.recv().value_or(false); },
        [answer = std::move(answer)](Answer got) { answer(got && *got); });
}

// The dialog's result is dropped and not waited for, so the flow can finish while the message is
// still open.
void message(const platform::App& app, std::string_view text) { (void)alert::show(app, title, std::string(text), {}); }

void schedule(platform::App app) {
    // The passes run on this thread one after another; the check blocks it,
    // so the next pause starts when the previous pass has ended.
    try {
        std::thread([clock = main_::clock_of(app), app = std::move(app)] {
            for (;;) {
                // The pause comes first, so the first background check happens one full period
                // after the start.
                clock->sleep(background_period);
                notice(app);
            }
        }).detach();
    } catch (const std::system_error& e) {
        diag::write(std::string("failed to spawn thread: ") + e.what() + "\n");
        std::abort();
    }
}

// Shows no dialog. An updater that cannot be built ends the pass silently, a failed check goes to
// the diagnostics, and a found release only changes the menu text; the download itself needs a
// `request`.
void notice(const platform::App& app) {
    if (!configured(app)) return;
    auto check = app.state<UpdateCheck>();
    // While a flow runs, the menu text belongs to it, so this pass is skipped. Because the flag is
    // only read, a slow background check does not turn a user's request away.
    if (check && check->busy.load(std::memory_order_acquire)) return;
    auto updater = build_updater(app);
    if (!updater) return;
    auto found = updater->check();
    if (!found) {
        diag::write("[updates] background check failed: " + found.error() + "\n");
        return;
    }
    if (*found) set_menu_text(app, "Update to Clipvane " + (*found)->version + " Available…");
}

}  // namespace updates
