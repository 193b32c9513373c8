// murk (stand-in): a small engine of our own that keeps the engine's side of
// the contract with the shell, for the demo and the end-to-end tests.
//
//   murk serve --shell-startup-url --port N [--ui DIR]
//
// Reads the workspace key line from standard input when
// MURK_WORKSPACE_KEY_STDIN is "1" (checks its form, never prints it), binds
// 127.0.0.1:N, prints the start-up link "http://127.0.0.1:N/?token=..." on
// standard output, then serves the JSON API, the page at "/" and the page's
// control requests (see engine.cpp). Each request is logged on standard error
// as "murk: METHOD PATH STATUS"; no token, bearer or session is ever logged.
// SIGTERM and SIGINT end it with status 0.
//
// Exit statuses: 64 bad arguments or settings; 69 the port cannot be bound;
// any status asked for by MURK_STANDIN_EXIT_BEFORE_LINK.
//
// Settings for tests (environment):
//   MURK_STANDIN_LINK_DELAY_MS=<ms>        wait this long (serving already) before
//                                          printing the link
//   MURK_STANDIN_EXIT_BEFORE_LINK=<status> exit with this status before binding and
//                                          before the link (after the key line)
//   MURK_STANDIN_REJECT=<path>[,<path>...] answer these API paths ("all": every
//                                          "/api/" path) with 500
//                                          {"error": "rejected by stand-in"}
//   MURK_STANDIN_IMPORT_ERRORS=<json>      a JSON object of import paths and error
//                                          texts: "/api/imports" answers those
//                                          paths with 422 {"error": <text>}
//   MURK_STANDIN_WINDOW_URL=<url>          answer "/api/auth/window" with this url
//                                          instead of a minted one
//   MURK_STANDIN_PRINT_BEFORE=<text>       print this on standard output just
//                                          before the link
//   MURK_STANDIN_PRINT=<text>              print this on standard output just
//                                          after the link

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine.hpp"
#include "output.hpp"

namespace {

constexpr int exit_usage = 64;
constexpr int exit_unavailable = 69;

// One line from standard input, at most `limit` bytes, without its line feed.
// Read byte by byte so nothing after the line is taken from the pipe.
std::string read_line(std::size_t limit) {
    std::string line;
    char c = 0;
    while (line.size() <= limit) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

void take_workspace_key() {
    std::string line = read_line(4096);
    murk::log(murk::is_key_line(line) ? "workspace key received" : "workspace key malformed");
    // The stand-in has no library to unlock: the key is dropped at once.
    explicit_bzero(line.data(), line.size());
}

// Waits for SIGTERM, SIGINT or (from the server thread) SIGUSR1, at most
// `limit` when given. Returns the signal, or 0 when the time ran out.
int wait_signal(const sigset_t& set, std::optional<std::chrono::milliseconds> limit) {
    for (;;) {
        int sig = 0;
        if (!limit) {
            if (sigwait(&set, &sig) == 0) return sig;
            continue;
        }
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(limit->count() / 1000);
        ts.tv_nsec = static_cast<long>(limit->count() % 1000) * 1'000'000L;
        sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Signals are taken by sigwait in this thread only; every thread started
    // later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = murk::parse_arguments(args);
    if (!options) {
        murk::log(options.error());
        murk::log("usage: murk serve --shell-startup-url --port N [--ui DIR]");
        return exit_usage;
    }
    auto knobs = murk::read_knobs();
    if (!knobs) {
        murk::log(knobs.error());
        return exit_usage;
    }

    const char* key_stdin = std::getenv("MURK_WORKSPACE_KEY_STDIN");
    if (key_stdin != nullptr && std::string_view(key_stdin) == "1") take_workspace_key();

    if (knobs->exit_before_link) {
        murk::log("exiting before the link with status " + std::to_string(*knobs->exit_before_link));
        return *knobs->exit_before_link;
    }

    auto delay = knobs->link_delay;
    auto before = knobs->print_before;
    auto after = knobs->print_after;
    murk::Engine engine(*options, std::move(*knobs));
    if (!engine.bind()) {
        murk::log("cannot listen on 127.0.0.1:" + std::to_string(options->port) + ": " + std::strerror(errno));
        return exit_unavailable;
    }

    std::atomic<bool> served{false};
    std::atomic<bool> serve_failed{false};
    std::thread server([&] {
        serve_failed = !engine.serve();
        served = true;
        ::kill(::getpid(), SIGUSR1);
    });
    // stop() only reaches a server that has started; wait for it.
    while (!engine.running() && !served) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    int sig = 0;
    if (delay.count() > 0) sig = wait_signal(signals, delay);
    if (sig == 0) {
        if (before) murk::say(*before);
        murk::say(engine.startup_link());
        if (after) murk::say(*after);
        murk::log("listening on 127.0.0.1:" + std::to_string(options->port));
        do { sig = wait_signal(signals, std::nullopt); } while (sig == SIGUSR1 && !served);
    }

    engine.stop();
    server.join();
    if (serve_failed) {
        murk::log("the server stopped with an error");
        return exit_unavailable;
    }
    murk::log(sig == SIGUSR1 ? "the server stopped" : "stopping on a signal");
    return 0;
}
