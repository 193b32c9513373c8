// Start-up of the shell to the engine's page in its main window, against a
// minimal WebKitGTK program on the same engine page, runs alternating (at
// least five of each; the side that goes first changes every round).
//
// Both are timed from their start to the engine's log line of the page request
// ("murk: GET / 200"), which is when the window's page arrives. The shell
// starts the engine itself and makes the bootstrap and window-link requests;
// for the peer, this program does those first, so the peer is shown twice:
// the window alone, and engine start + requests + window (the same work the
// shell does, minus the shell). Memory: the sum of the peak resident sizes
// (VmHWM) of the program's process tree (its web processes included, the
// engine left out), read one second after the page arrived.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench/common/row.hpp"
#include "child.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Sample {
    double ms = 0;
    double peak_mib = 0;
};

std::string status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
    return {};
}

// Peak resident sizes of `root` and its descendants, but for processes whose
// name is in `skip`.
double tree_peak_mib(pid_t root, const std::set<std::string>& skip) {
    std::map<pid_t, pid_t> parent;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::string ppid = status_field(pid, "PPid");
            if (!ppid.empty()) parent[pid] = std::atoi(ppid.c_str());
        }
        closedir(d);
    }
    std::function<bool(pid_t)> below = [&](pid_t p) {
        for (int hops = 0; p > 1 && hops < 64; ++hops) {
            if (p == root) return true;
            auto it = parent.find(p);
            if (it == parent.end()) return false;
            p = it->second;
        }
        return false;
    };
    double kib = 0;
    for (const auto& [pid, _] : parent) {
        if (!below(pid)) continue;
        std::string name = status_field(pid, "Name");
        name.erase(0, name.find_first_not_of(" \t"));
        if (skip.contains(name)) continue;
        kib += std::atof(status_field(pid, "VmHWM").c_str());
    }
    return kib / 1024.0;
}

// A port nobody listens on now, as the shell picks one for its engine.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    if (port == 0) std::exit(1);
    return port;
}

std::filesystem::path fresh_home() {
    char tmpl[] = "/tmp/cv-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::exit(1);
    return tmpl;
}

std::vector<std::pair<std::string, std::string>> env_for(const std::filesystem::path& home) {
    return {{"HOME", home.string()}, {"NO_AT_BRIDGE", "1"}};
}

[[noreturn]] void fail(const std::string& what, const gtktest::Child& c) {
    std::fprintf(stderr, "%s\n%s", what.c_str(), c.log().c_str());
    std::exit(1);
}

Sample run_shell() {
    auto home = fresh_home();
    auto start = Clock::now();
    gtktest::Child shell({CV_SHELL_BIN}, env_for(home));
    if (!shell.wait_line({"[engine] murk: GET / 200"}, 120s)) fail("the shell never showed the engine's page", shell);
    Sample s;
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    s.peak_mib = tree_peak_mib(shell.pid(), {"murk"});
    shell.stop(SIGTERM);
    std::filesystem::remove_all(home);
    return s;
}

// The peer: engine, bootstrap and window link by this program, then the window.
std::pair<Sample, Sample> run_minimal() {
    auto home = fresh_home();
    int port = free_port();
    auto start = Clock::now();
    gtktest::Child engine({CV_ENGINE_BIN, "serve", "--shell-startup-url", "--port", std::to_string(port)},
                          env_for(home));
    auto link = engine.wait_line({"http://127.0.0.1:"}, 30s);
    if (!link) fail("the engine printed no start-up link", engine);
    auto token = link->substr(link->find("token=") + 6);
    token = token.substr(0, token.find_first_of(" &\r"));
    httplib::Client api("127.0.0.1", port);
    auto boot = api.Post("/api/auth/bootstrap", nlohmann::json{{"token", token}}.dump(), "application/json");
    if (!boot || boot->status != 200)
        fail("bootstrap failed: " +
                 (boot ? std::to_string(boot->status) + " " + boot->body : httplib::to_string(boot.error())),
             engine);
    auto bearer = nlohmann::json::parse(boot->body).at("bearer").get<std::string>();
    auto win =
        api.Post("/api/auth/window", httplib::Headers{{"Authorization", "Bearer " + bearer}}, "{}", "application/json");
    if (!win || win->status != 200)
        fail("no window link: " +
                 (win ? std::to_string(win->status) + " " + win->body : httplib::to_string(win.error())),
             engine);
    auto url = nlohmann::json::parse(win->body).at("url").get<std::string>();

    auto window_start = Clock::now();
    gtktest::Child minimal({CV_MINIMAL_BIN, url}, env_for(home));
    if (!engine.wait_line({"murk: GET / 200"}, 120s)) {
        (void)minimal.wait_line({}, 100ms);
        fail("the minimal window never asked for the page:\n" + minimal.log(), engine);
    }
    auto end = Clock::now();
    Sample alone{std::chrono::duration<double, std::milli>(end - window_start).count(), 0};
    Sample whole{std::chrono::duration<double, std::milli>(end - start).count(), 0};
    std::this_thread::sleep_for(1s);
    alone.peak_mib = whole.peak_mib = tree_peak_mib(minimal.pid(), {"murk"});
    minimal.stop(SIGTERM);
    engine.stop(SIGTERM);
    std::filesystem::remove_all(home);
    return {alone, whole};
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "needs a display: run it under xvfb-run -a\n");
        return 1;
    }
    // A start-up's rounds spread over a quarter of their median, and the median of nine moved the ratio
    // by 0.05 from one run to the next: fifteen rounds.
    const int runs = bench::rounds_from(argc > 1 ? argv[1] : nullptr, 15);
    bench::Series shell_ms, shell_mib, alone_ms, alone_mib, whole_ms;
    // One unmeasured round of each warms the file cache for both alike.
    (void)run_shell();
    (void)run_minimal();
    bench::alternate(
        runs,
        [&] {
            const Sample s = run_shell();
            shell_ms.add(s.ms);
            shell_mib.add(s.peak_mib);
        },
        [&] {
            auto [a, w] = run_minimal();
            alone_ms.add(a.ms);
            alone_mib.add(a.peak_mib);
            whole_ms.add(w.ms);
        });
    const double time_ratio = shell_ms.median() / whole_ms.median();
    std::printf("start -> engine page in the main window, %d runs each, alternately: median (lowest–highest)\n", runs);
    std::printf("  %-44s %s  %8.1f MiB\n", "shell (murk-engine-app)", bench::spread(shell_ms, "%.1f ms").c_str(),
                shell_mib.median());
    std::printf("  %-44s %s  %8.1f MiB\n", "minimal WebKitGTK window", bench::spread(alone_ms, "%.1f ms").c_str(),
                alone_mib.median());
    std::printf("  %-44s %s\n", "engine + requests + minimal window", bench::spread(whole_ms, "%.1f ms").c_str());
    std::printf("  ratio shell / (engine + requests + minimal):  time %.2f, memory %.2f\n", time_ratio,
                shell_mib.median() / alone_mib.median());
    std::printf("  ratio shell / minimal window alone:           time %.2f\n", shell_ms.median() / alone_ms.median());
    char memory[64];
    std::snprintf(memory, sizeof memory, "%.1f MiB / %.1f MiB", shell_mib.median(), alone_mib.median());
    bench::row("GTK shell: start to the engine page", bench::spread(shell_ms, "%.0f ms"),
               "engine + requests + minimal WebKitGTK window " + bench::spread(whole_ms, "%.0f ms"), time_ratio, memory,
               "≤ 1.05");
}
