// Throughput of the engine's log path: about 1 GB of engine output lines (a
// mix of short lines, long ones past the sidecar's 8 KiB buffer, lines with
// "token=" values and the engine's own secrets, UTF-8 text, and control lines
// that do not match) from a child process through the sidecar facility's line
// events and the engine output task (decode, redaction, control-line scan) to
// the shell's standard error on /dev/null; against `cat` reading the same
// bytes from the same kind of child through a pipe to /dev/null
// (`cat file | cat > /dev/null`). Each side runs in its own process, so its
// peak resident memory (wait4) is its own; the shell's side also reports its
// resident memory early in the run, to show against the peak that it is flat.
// The two sides run alternately, round after round.
//
// Usage: bench_shell_log [megabytes] [rounds] [work folder]   (at least five rounds)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/row.hpp"
#include "diag.hpp"
#include "engine_state.hpp"
#include "setup.hpp"
#include "support/raw_server.hpp"
#include "support/shell_fixture.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* engine_token = "Zq7dK2vX9pLm4NwR8tYb3HcJ6sFg1AeU";
constexpr const char* engine_bearer = "bearer-5f0c9e2a7d314b6f8e1a2c3d4e5f6a7b";

struct Run {
    double seconds = 0;
    long peak_kib = 0;
};

// Runs `body` in a child process: its wall time and peak resident memory.
Run measure(const std::function<int()>& body) {
    std::fflush(nullptr);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measured run failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    return -1;
}

// Engine output of about `bytes` bytes, in lines of the mix described above.
void write_engine_output(const fs::path& file, std::uint64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    const char* paths[] = {"/api/projects", "/api/projects/41/clips", "/media/thumb/9912.jpg", "/api/timeline/3",
                           "/api/render/status"};
    const std::string payload_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string chunk;
    std::uint64_t written = 0;
    std::uint64_t n = 0;
    while (written < bytes) {
        chunk.clear();
        for (int i = 0; i < 4096; ++i, ++n) {
            const unsigned pick = static_cast<unsigned>(rng() % 1000);
            if (pick < 550) {  // short request lines
                chunk += "murk: GET ";
                chunk += paths[n % 5];
                chunk += " 200 " + std::to_string(n % 97) + "ms\n";
            } else if (pick < 800) {  // medium lines with some detail
                chunk +=
                    "2025-03-01T09:30:" + std::to_string(10 + n % 50) +
                    "Z INFO render worker=3 job=" + std::to_string(n) +
                    " frames=240/240 codec=h264 bitrate=12000k elapsed=1.82s queue=0 \"Projekt Straße — Schnitt 2\"\n";
            } else if (pick < 880) {  // "token=" values
                chunk += "murk: GET /media/stream?clip=" + std::to_string(n) + "&token=" + std::string(engine_token) +
                         "&range=0-65535 206 1ms\n";
            } else if (pick < 900) {  // the engine's own secrets, plain
                chunk += "murk: session bearer " + std::string(engine_bearer) + " refreshed\n";
            } else if (pick < 950) {  // control lines that are no command
                const char* lines[] = {"clipvane:progress 45%\n", "clipvane:choose-video-later\n",
                                       "  clipvane:uninstall-requested\n", "clipvane:shared 3 items\n",
                                       "clipvane:capture-access-status granted\n"};
                chunk += lines[n % 5];
            } else if (pick < 995) {  // long lines: a JSON dump
                const std::size_t len = 1000 + rng() % 5000;
                chunk += "murk: state {\"clips\":\"";
                for (std::size_t k = 0; k < len; ++k) chunk += payload_chars[(n + k * 7) % 64];
                chunk += "\"}\n";
            } else {  // past the 8 KiB read buffer
                const std::size_t len = 9000 + rng() % 20000;
                chunk += "murk: trace ";
                for (std::size_t k = 0; k < len; ++k) chunk += payload_chars[(n * 3 + k) % 64];
                chunk += '\n';
            }
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The shell's side: setup starts "murk" (a script printing the start-up link
// of a local stand-in for the engine's API, then the output file), the output
// task bootstraps the window and logs every line to standard error, which is
// /dev/null. Done when the task has seen the engine end.
int run_shell(const fs::path& output, long* resident_early) {
    RawServer api([](RawConnection& c) {
        const std::string request = c.read_request();
        std::string body;
        if (request.find("/api/auth/bootstrap") != std::string::npos)
            body = std::string(R"({"bearer":")") + engine_bearer + "\"}";
        else body = R"({"url":"http://127.0.0.1:)" + std::to_string(c.port()) + "/?token=" + engine_token + "w\"}";
        c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body);
    });
    ShellFixture f;
    write_script(f.exe_dir() / "murk", "printf 'murk: listening on http://127.0.0.1:" + std::to_string(api.port()) +
                                           "/?token=" + engine_token + "\\n'\nexec cat " + quoted(output) + "\n");
    auto& app = f.build();
    diag::set_sink(nullptr);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
    if (!main_::setup(app)) return 1;
    auto exited = app.state<main_::Engine>()->exited;
    // Sampled while the bytes flow, early on: against the peak it shows
    // whether memory grows with the bytes logged.
    std::thread sampler([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        *resident_early = resident_kib();
    });
    {
        std::unique_lock lock(exited->mutex);
        exited->cv.wait(lock, [&] { return exited->value; });
    }
    sampler.join();
    if (f.window("main")->navigations().empty()) return 2;  // the bootstrap must have run
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
    const int rounds = bench::rounds_from(argc > 2 ? argv[2] : nullptr, 9);
    const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "cv-log-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path output = work / "engine-output.txt";
    write_engine_output(output, static_cast<std::uint64_t>(megabytes) << 20);
    const auto size = fs::file_size(output);

    // The resident size sampled inside the measured child comes back through a pipe.
    bench::Series ours, peer, ours_kib, peer_kib, early;
    bench::alternate(
        rounds,
        [&] {
            int fds[2];
            if (::pipe(fds) != 0) std::exit(1);
            const Run run = measure([&] {
                ::close(fds[0]);
                long sampled = -1;
                const int rc = run_shell(output, &sampled);
                (void)!::write(fds[1], &sampled, sizeof sampled);
                return rc;
            });
            ::close(fds[1]);
            long sampled = -1;
            (void)!::read(fds[0], &sampled, sizeof sampled);
            ::close(fds[0]);
            ours.add(run.seconds);
            ours_kib.add(static_cast<double>(run.peak_kib));
            early.add(static_cast<double>(sampled));
        },
        [&] {
            const Run run = measure(
                [&] { return std::system(("cat " + quoted(output) + " | cat > /dev/null").c_str()) == 0 ? 0 : 1; });
            peer.add(run.seconds);
            peer_kib.add(static_cast<double>(run.peak_kib));
        });
    const double ratio = ours.median() / peer.median();
    std::printf("engine output: %.1f MB, %d rounds each side, alternately: median (lowest–highest)\n", size / 1e6,
                rounds);
    std::printf("shell log path: %s (%.0f MB/s), peak RSS %s, RSS after 0.2 s %s\n", bench::seconds(ours).c_str(),
                size / 1e6 / ours.median(), bench::mib(ours_kib).c_str(), bench::mib(early).c_str());
    std::printf("cat | cat > /dev/null: %s (%.0f MB/s), peak RSS %s\n", bench::seconds(peer).c_str(),
                size / 1e6 / peer.median(), bench::mib(peer_kib).c_str());
    std::printf("ratio (shell / cat): %.2f\n", ratio);
    char what[96];
    std::snprintf(what, sizeof what, "engine log path: %.0f MB of engine output", size / 1e6);
    bench::row(what, bench::seconds(ours), "`cat` piped to `cat`, to /dev/null, " + bench::seconds(peer), ratio,
               bench::mib(ours_kib) + " (" + bench::mib(early) + " early) / " + bench::mib(peer_kib),
               "≤ 1.0, memory flat");
    fs::remove_all(work);
    return 0;
}
