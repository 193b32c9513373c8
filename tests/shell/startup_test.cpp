// Start-up order, the compiled-in context and the final exit handler.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>

#include "configuration.hpp"
#include "minisign.hpp"
#include "updater.hpp"
#include "engine_state.hpp"
#include "platform/sidecar.hpp"
#include "startup.hpp"
#include "support/shell_fixture.hpp"
#include "uninstall.hpp"
#include "updates.hpp"

namespace main_ {

using platform::PageOrigin;

TEST(Startup, RegistersEveryFacilityAndStateButNoWindowOrMenuState) {
    ShellFixture f;
    auto& app = f.build();
    using F = platform::Facility;
    // The comparison covers the order as well as the members, so moving a registration fails here
    // too.
    EXPECT_EQ(app.facilities(), (std::vector<F>{F::Sidecar, F::Dialog, F::WindowState, F::Updater}));
    // Each of these is looked up later without a check; a missing one would
    // end the program then, not here.
    EXPECT_TRUE(app.state<updates::UpdateCheck>());
    EXPECT_TRUE(app.state<SettingsLink>());
    EXPECT_TRUE(app.state<uninstall::Uninstalling>());
    EXPECT_TRUE(app.state<Engine>());
    // Menu items are registered by setup, not at start-up.
    EXPECT_FALSE(app.state<updates::CheckMenu>());
    EXPECT_FALSE(app.state<SettingsMenu>());
    // Nothing declares a window: none exists before setup.
    EXPECT_FALSE(app.get_window("main"));
}

TEST(Startup, StateRegisteredOnceKeepsTheFirst) {
    ShellFixture f;
    auto& app = f.build();
    auto first = app.state<SettingsLink>();
    // `manage` refuses a second object of a type that is already registered and reports that with
    // false. The next line compares pointers to show that the first object is still the one handed
    // out.
    EXPECT_FALSE(app.manage(std::make_shared<SettingsLink>()));
    EXPECT_EQ(app.state<SettingsLink>(), first);
}

// The build compiles the settings file in; what the program carries is what
// the file says, whatever version or name it holds today.
TEST(Context, CarriesTheSettingsFileAsWritten) {
    // Reads the settings from the source tree at run time, so the test needs that tree to be
    // present where it was built.
    std::ifstream in(std::string(CV_SOURCE_DIR) + "/config/app.json");
    ASSERT_TRUE(in);
    const auto file = nlohmann::json::parse(in);
    auto ctx = main_::inner(platform::AssetTable{});
    // `at` throws on a missing key, so a setting renamed in the file fails the test instead of
    // comparing against null.
    EXPECT_EQ(ctx.config.product_name, file.at("productName"));
    EXPECT_EQ(ctx.config.version, file.at("version"));
    EXPECT_EQ(ctx.config.identifier, file.at("identifier"));
    EXPECT_EQ(ctx.config.frontend_dist, file.at("build").at("frontendDist"));
    EXPECT_EQ(ctx.config.bundle_icons, file.at("bundle").at("icon").get<std::vector<std::string>>());
    EXPECT_EQ(ctx.config.external_bin, file.at("bundle").at("externalBin").get<std::vector<std::string>>());
    EXPECT_EQ(ctx.package.name, file.at("package").at("name"));
    // The package takes its version from the top level of the file, while its name, description
    // and crate name come from the `package` section.
    EXPECT_EQ(ctx.package.version, file.at("version"));
    EXPECT_EQ(ctx.package.description, file.at("package").at("description"));
    EXPECT_EQ(ctx.package.crate_name, file.at("package").at("crateName"));
    // The icon is held as pixels, 32 by 32 with four bytes each, which makes 4096 bytes.
    EXPECT_EQ(ctx.default_window_icon.size(), 32u * 32u * 4u);
}

TEST(Context, PluginSettingsHoldOnlyTheUpdater) {
    auto ctx = main_::inner(platform::AssetTable{});
    const auto& plugins = ctx.config.plugins;
    ASSERT_TRUE(plugins.is_object());
    // Together with the lookup of `updater` below, a count of one proves that no other plugin has
    // settings. The loop only gives a clearer message for the likely ones.
    EXPECT_EQ(plugins.size(), 1u);
    for (const char* other : {"shell", "dialog", "window-state", "sidecar"}) EXPECT_FALSE(plugins.contains(other));

    const auto& u = plugins.at("updater");
    // Exactly the three keys read below: `endpoints`, `requireSignedVersion` and `pubkey`. A new
    // key in the settings has to be added here too.
    EXPECT_EQ(u.size(), 3u);
    ASSERT_EQ(u.at("endpoints").size(), 1u);
    auto endpoint_text = u.at("endpoints")[0].get<std::string>();
    auto endpoint = boost::urls::parse_uri(endpoint_text);
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->scheme(), "https");
    // Only scheme and path are fixed by this test; the host may change without failing it.
    EXPECT_EQ(endpoint->path(), "/stable/latest.json");
    EXPECT_EQ(u.at("requireSignedVersion"), true);
    auto pubkey = u.at("pubkey").get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    // The first character that is not white space is at position 0, so the key has no leading
    // blank.
    EXPECT_EQ(pubkey.find_first_not_of(" \t\n"), 0u);
}

TEST(Context, UpdaterSettingsAreAcceptedByTheUpdater) {
    auto ctx = main_::inner(platform::AssetTable{});
    const auto& u = ctx.config.plugins.at("updater");
    auto config = platform::updater::Config::from_json(u);
    ASSERT_TRUE(config) << config.error();
    // The key is wrapped twice. The setting is base64 around the text of a whole key file, and
    // that text is what `parse` then reads, so both steps must succeed.
    auto file = platform::updater::detail::base64_decode(u.at("pubkey").get<std::string>());
    ASSERT_TRUE(file) << file.error();
    auto key = platform::updater::detail::PublicKey::parse(std::string(file->begin(), file->end()));
    EXPECT_TRUE(key) << key.error();
}

TEST(Context, GrantTableResolvesTheTwoGroups) {
    auto ctx = main_::inner(platform::AssetTable{});
    const auto& table = ctx.grants.commands;
    // The number of distinct commands granted. It changes whenever a command is added to the
    // grants or taken out, and must then be updated here.
    EXPECT_EQ(table.size(), 93u);

    const auto& toggle = table.at("plugin:window|internal_toggle_maximize");
    // One command can be granted by several entries, and their order is checked: first the local
    // grant for `main` alone, then the local one for both windows, then the one for pages served
    // from the loopback address.
    ASSERT_EQ(toggle.size(), 3u);
    EXPECT_FALSE(toggle[0].remote_pattern);
    EXPECT_EQ(toggle[0].windows, std::vector<std::string>{"main"});
    EXPECT_FALSE(toggle[1].remote_pattern);
    EXPECT_EQ(toggle[1].windows, (std::vector<std::string>{"main", "settings"}));
    EXPECT_EQ(toggle[2].remote_pattern, "http://127.0.0.1:*");
    EXPECT_EQ(table.at("plugin:window|start_dragging").size(), 2u);
    // Just one entry, so the engine's page cannot read the title; the cases of the next test show
    // that only `main` with a local page may.
    EXPECT_EQ(table.at("plugin:window|title").size(), 1u);
}

TEST(Context, GrantChecksFollowWindowAndOrigin) {
    auto ctx = main_::inner(platform::AssetTable{});
    const auto engine = PageOrigin::remote("http://127.0.0.1:48123/library?x=1");
    const auto local = PageOrigin::local();
    // Window, origin and command have to fit the same entry. The title is allowed to `main` on a
    // local page but not on the engine's, and not to `settings` at all. Names are compared whole,
    // so `mainx` does not pass as `main`.
    struct Case {
        const char* command;
        const char* window;
        PageOrigin origin;
        bool allowed;
    } cases[] = {
        {"plugin:window|start_dragging", "main", engine, true},
        {"plugin:window|internal_toggle_maximize", "main", engine, true},
        {"plugin:window|title", "main", engine, false},
        {"plugin:app|version", "main", engine, false},
        {"plugin:window|title", "main", local, true},
        {"plugin:path|join", "main", local, true},
        {"plugin:event|listen", "main", local, true},
        {"plugin:window|title", "settings", local, false},
        {"plugin:window|start_dragging", "settings", local, true},
        {"plugin:window|internal_toggle_maximize", "settings", engine, true},
        {"plugin:window|start_dragging", "main", PageOrigin::remote("http://localhost:48123/"), false},
        {"plugin:window|start_dragging", "main", PageOrigin::remote("https://127.0.0.1:48123/"), false},
        {"plugin:window|start_dragging", "main", PageOrigin::remote("http://10.0.0.1:48123/"), false},
        {"plugin:window|start_dragging", "other", local, false},
        {"plugin:window|title", "mainx", local, false},
        {"plugin:updater|check", "main", local, false},
        {"plugin:dialog|open", "main", local, false},
        {"plugin:shell|spawn", "main", local, false},
        {"plugin:window-state|restore_state", "main", local, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctx.grants.allows(c.command, c.window, c.origin), c.allowed)
            << c.command << " in " << c.window << " from " << c.origin.url;
    }
}

namespace {
// The sleep is long enough for the process to be running still when it is killed, yet ends by
// itself if a test fails before that. Errors are thrown because ASSERT cannot be used in a
// function that returns a value.
std::pair<platform::CommandEvents, platform::CommandChild> spawn_sleeper() {
    platform::Command cmd{"/bin/sleep", {"30"}, {}};
    auto spawned = cmd.spawn();
    if (!spawned) throw std::runtime_error(spawned.error());
    return std::move(*spawned);
}
// Reads until the stream ends, so it blocks for as long as the process runs. The result is empty
// only if no event came at all.
std::optional<platform::CommandEvent> last_event(platform::CommandEvents& events) {
    std::optional<platform::CommandEvent> last;
    while (auto e = events.recv()) last = std::move(e);
    return last;
}
}  // namespace

TEST(ExitHandler, KillsTheEngineOnceAndOnlyOnTheFinalExit) {
    ShellFixture f;
    auto& app = f.build();
    auto [events, child] = spawn_sleeper();
    auto engine = app.state<Engine>();
    // The engine state now owns the handle, as it would after setup; the events stay with the test
    // so that it can watch the process end.
    engine->child.emplace(std::move(child));

    main_::on_run_event(app, {platform::RunEvent::Kind::Ready, 0});
    EXPECT_TRUE(engine->child) << "only the final exit kills the engine";

    main_::on_run_event(app, {platform::RunEvent::Kind::Exit, 0});
    EXPECT_FALSE(engine->child);
    // Waits for the process to be gone. Without the kill this would last the full 30 seconds and
    // end with an exit code instead of a signal.
    auto end = last_event(events);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, platform::CommandEvent::Kind::Terminated);
    // Signal 9 is SIGKILL, which the process can neither catch nor delay.
    EXPECT_EQ(end->signal, 9);
    EXPECT_FALSE(engine->exited->get()) << "the exit handler never touches exited";

    // A second final exit finds nothing to kill.
    main_::on_run_event(app, {platform::RunEvent::Kind::Exit, 0});
    EXPECT_FALSE(engine->child);
}

TEST(ExitHandler, WithoutEngineDoesNothingAndIgnoresAFailedKill) {
    ShellFixture f;
    auto& app = f.build();
    main_::on_run_event(app, {platform::RunEvent::Kind::Exit, 0});
    EXPECT_FALSE(app.state<Engine>()->child);

    // An engine that already ended: the handle is still taken, the kill's failure is silent.
    platform::Command cmd{"/bin/true", {}, {}};
    auto spawned = cmd.spawn();
    ASSERT_TRUE(spawned);
    // Bound by reference, so the handle moved out further down is the one inside `spawned`, not a
    // copy.
    auto& [events, child] = *spawned;
    // Reading the events to their end makes sure the process is over before its handle goes to the
    // engine state; otherwise the kill might still succeed and the test would miss the failing
    // case.
    ASSERT_TRUE(last_event(events));
    app.state<Engine>()->child.emplace(std::move(child));
    main_::on_run_event(app, {platform::RunEvent::Kind::Exit, 0});
    EXPECT_FALSE(app.state<Engine>()->child);
    EXPECT_EQ(f.stderr_text(), "");
}

TEST(Startup, RunStopsWithSetupErrorWhenTheEngineIsMissing) {
    // No engine beside the executable: setup fails, the application stops.
    ShellFixture f;
    TempDir home;
    // The executable's folder is the fixture's, where no engine script was written, while the home
    // is a fresh folder of its own.
    auto backend = std::make_shared<platform::fake::FakeBackend>(platform::fake::test_paths(home.path(), f.exe_dir()));
    // `run` is given a function that makes the backend. The test keeps its own pointer to the same
    // object and can therefore look at the windows after `run` has returned.
    int status = main_::run([&] { return std::expected<std::shared_ptr<platform::Backend>, std::string>(backend); },
                            platform::AssetTable{});
    EXPECT_NE(status, 0);
    EXPECT_TRUE(backend->window("main")) << "the window is built before the engine is started";
    backend->release_windows();
}

TEST(Startup, BackendThatCannotStartEndsWithStatus101) {
    // No application is built from it; the fixture is here for the error output it captures.
    ShellFixture f;
    int status = main_::run(
        [] { return std::expected<std::shared_ptr<platform::Backend>, std::string>(std::unexpected("no display")); },
        platform::AssetTable{});
    // A backend failure has its own status, apart from a failed setup, for which the test above
    // only asks that the status is not zero.
    EXPECT_EQ(status, 101);
    EXPECT_EQ(f.stderr_text(), "couldn't start Clipvane: no display\n");
}

}  // namespace main_
