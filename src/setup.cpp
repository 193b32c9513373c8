/*
 * Brings up the shell's interface and its engine in one pass: menu bar, main window, then the
 * engine process with its arguments, environment and key. The child goes into the shared Engine
 * state, its event stream to a bootstrap task, and a watchdog thread runs beside them. Task and
 * thread both take the window and one common flag, so the window has to exist first. A failed menu
 * bar, window, sidecar, spawn or watchdog thread ends setup with an error, and the update check at
 * the end is then not reached.
 */
#include "setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <build_settings.hpp>

#include "accent.hpp"
#include "clock.hpp"
#include "diag.hpp"
#include "text/text.hpp"
#include "engine_output.hpp"
#include "engine_state.hpp"
#include "import.hpp"
#include "json_text.hpp"
#include "launch.hpp"
#include "menu_commands.hpp"
#include "navigation.hpp"
#include "platform/keychain.hpp"
#include "platform/os.hpp"
#include "updates.hpp"
#include "workspace_key.hpp"

namespace main_ {

namespace {

constexpr std::uint16_t fallback_port = 8765;

// Per-user program folder of the developer toolchain the engine's helpers
// are installed with (cargo installs into ~/.cargo/bin).
constexpr const char* toolchain_bin = "/.cargo/bin";

// An unset variable and one that is not UTF-8 both come back as an empty string, so callers can't
// tell them apart.
std::string valid_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_utf8(v)) return {};
    return v;
}

}  // namespace

std::uint16_t free_port() {
    int fd = platform::os::tcp_socket(false);
    if (fd < 0) return fallback_port;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back into addr. If either
    // call fails, port keeps the fallback.
    addr.sin_port = 0;
    std::uint16_t port = fallback_port;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

std::string engine_path() {
    std::string home = valid_env("HOME");
    // These folders come before the inherited PATH, so their tools win. With HOME=/Users/a and
    // PATH=/usr/bin the result ends in "/Users/a/.local/bin:/Users/a/.cargo/bin:/usr/bin".
    std::string path = "/opt/homebrew/bin:/usr/local/bin:" + home + "/.local/bin:" + home + toolchain_bin;
    const char* inherited = std::getenv("PATH");
    if (inherited && text::is_utf8(inherited)) path += std::string(":") + inherited;
    return path;
}

std::expected<void, std::string> setup(const platform::App& app) {
    if (auto r = build_menu_bar(app); !r) return r;

    auto desc =
        engine_window(app, "main", platform::WindowContent::app("index.html"), "Clipvane", {1280, 860}, {960, 640});
    // Both scripts must be in the description before build_window, which takes it by move.
    desc.init_scripts.push_back("window.__cvLaunch = " + json_text(launch::take(app)) + ";");
    desc.init_scripts.push_back(accent::script(app));

    auto main_window = app.build_window(std::move(desc));
    if (!main_window) return std::unexpected(main_window.error());
    accent::follow(app, *main_window);
    import_::watch_drops(app, *main_window);
    (void)app.window_state().restore(*main_window, platform::state_flags::all);

    auto port = free_port();
    std::vector<std::string> args{"serve", "--shell-startup-url", "--port", std::to_string(port)};
    if (const auto& resources = app.paths().resources) {
        auto ui = *resources / "ui";
        std::error_code ec;
        // symlink_status does not follow a link, so index.html counts as present even when it is a
        // link. An error or a missing entry just leaves "--ui" out.
        auto st = std::filesystem::symlink_status(ui / "index.html", ec);
        if (!ec && st.type() != std::filesystem::file_type::not_found) {
            args.push_back("--ui");
            args.push_back(text::to_utf8_lossy(ui.native()));
        }
    }

    auto sidecar = app.sidecar();
    if (!sidecar) return std::unexpected(sidecar.error());
    auto command = sidecar->command("murk");
    if (!command) return std::unexpected(command.error());
    for (auto& a : args) command->arg(a);
    command->set_env("PATH", engine_path())
        .set_env("MURK_TELEMETRY_URL", build_settings::telemetry_url)
        .set_env("MURK_EDITS_URL", build_settings::edits_url);

    // The key itself is written to the child after the spawn; the environment carries only a
    // marker, set just when a key line will follow.
    auto key_line = workspace_key::engine_handoff();
    if (key_line) command->set_env("MURK_WORKSPACE_KEY_STDIN", "1");

    auto spawned = command->spawn();
    if (!spawned) {
        // The key buffer is wiped on both paths out of the spawn: here, and after the write
        // whether or not it succeeded.
        if (key_line) platform::keychain::wipe(key_line->data(), key_line->size());
        return std::unexpected(spawned.error());
    }
    auto [events, child] = std::move(*spawned);
    if (key_line) {
        // A failed write is only logged; the engine keeps running and setup goes on.
        if (auto w = child.write(*key_line); !w)
            diag::write("[workspace-key] couldn't hand the key to the engine: " + w.error() + "\n");
        platform::keychain::wipe(key_line->data(), key_line->size());
    }

    auto engine = app.state<Engine>();
    {
        // From here on_run_event can find the child and kill it at exit; it takes the same mutex.
        std::lock_guard lock(engine->child_mutex);
        engine->child.emplace(std::move(child));
    }
    auto exited = engine->exited;
    auto window_opened = std::make_shared<std::atomic<bool>>(false);

    try {
        // The detached thread keeps the clock alive as long as it sleeps on it.
        std::thread([w = *main_window, window_opened, clock = clock_of(app)] {
            engine_watchdog(w, window_opened, *clock);
        }).detach();
    } catch (const std::system_error& e) { return std::unexpected(std::string("failed to spawn thread: ") + e.what()); }

    // A unique_ptr capture would make the lambda move-only; the shared_ptr around it keeps the
    // lambda copyable. The first call moves the stream out, so the task can run only once.
    auto stream = std::make_shared<std::unique_ptr<EngineEvents>>(std::make_unique<SidecarEvents>(std::move(events)));
    app.runtime().spawn([app, w = *main_window, stream, window_opened, exited]() mutable {
        engine_bootstrap(app, w, std::move(*stream), window_opened, exited);
    });

    updates::request(app, false);
    updates::schedule(app);
    return {};
}

}  // namespace main_
