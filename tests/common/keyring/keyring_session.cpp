/*
 * Brings up a private D-Bus bus on a socket in the temporary folder, then gnome-keyring on that
 * bus when asked. Readiness is found by polling with dbus-send, since a started process may not
 * answer yet. `bus_address` names the same socket as the written configuration, and `env` passes
 * it to the keyring and to probes. A test calls `start_keyring` before probing only when it needs
 * a Secret Service.
 */
#include "keyring_session.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace keyring_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls `ready` until it holds; a bound against a daemon that never comes up.
template <class F>
bool wait_until(F ready) {
    // The bound is checked only between calls of `ready`, with a 10 ms pause after each failure.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

KeyringSession::KeyringSession() {
    fs::create_directories(root() / "home");
    // This becomes XDG_RUNTIME_DIR, which must be open to its owner alone, hence mode 0700.
    fs::create_directories(root() / "run");
    ::chmod((root() / "run").c_str(), 0700);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(root() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>"
           "<listen>unix:path="
        << (root() / "bus").string()
        << "</listen>"
           "<auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (root() / "bus.conf").string()},
        Env{});
    bus_->close_stdin();
    wait_until([&] {
        return run({"/usr/bin/dbus-send", "--bus=" + bus_address(), "--dest=org.freedesktop.DBus",
                    "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
                   {})
                   .exit_code == 0;
    });
}

KeyringSession::~KeyringSession() {
    // The keyring ends first, while its bus still exists. The members go after this body, `dir_`
    // last, so the folder outlives both daemons.
    if (keyring_) keyring_->stop();
    if (bus_) bus_->stop();
}

std::string KeyringSession::bus_address() const { return "unix:path=" + (root() / "bus").string(); }

Env KeyringSession::env() const {
    auto home = root() / "home";
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_address()},         {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()}, {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},      {"XDG_RUNTIME_DIR", (root() / "run").string()}};
}

bool KeyringSession::start_keyring(const std::string& password) {
    keyring_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        env());
    // With --unlock the daemon reads the password up to end of file: closing the pipe completes
    // it, and an added line feed would count as part of it.
    keyring_->write_stdin(password);
    keyring_->close_stdin();
    return wait_until([&] {
        auto r = run({"/usr/bin/dbus-send", "--bus=" + bus_address(), "--print-reply", "--dest=org.freedesktop.secrets",
                      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                     {});
        // An unset alias still gets a successful reply, with the path "/", so the exit code alone
        // does not show that the login collection is there.
        return r.exit_code == 0 && r.out.find("/collection/login") != std::string::npos;
    });
}

Outcome probe(const KeyringSession& session, std::vector<std::string> args, const Env& extra) {
    args.insert(args.begin(), CV_KEYCHAIN_PROBE);
    auto env = session.env();
    env.insert(env.end(), extra.begin(), extra.end());
    return run(std::move(args), env);
}

}  // namespace keyring_test
