// Verifies and installs a signed update archive of about 100 MB, and compares
// the wall time with `minisign -V` followed by `tar -xzf` of the same archive
// in the same run, the two alternately. Each side runs in its own child
// process so that its peak memory (maximum resident set) is its own.
//
//   updater_bench [megabytes] [rounds]   (at least five rounds)
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/common/row.hpp"
#include "install.hpp"
#include "minisign.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// peak_kib holds ru_maxrss as wait4 fills it in, which Linux counts in KiB.
struct Run {
    double seconds;
    long peak_kib;
};

// Runs `body` in a child; its wall time and peak resident memory.
Run measure(const std::function<int()>& body) {
    auto start = Clock::now();
    pid_t pid = fork();
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor writes out
    // buffered output copied by the fork a second time. Messages on stderr still appear, as that
    // stream is unbuffered.
    if (pid == 0) _exit(body());
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child together with the descendants it has waited for. For
    // those, ru_maxrss is the largest single process and not a sum, so a shell command's figure is
    // that of its biggest tool.
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // One failed run ends the whole benchmark, so a median never includes the time of a side that
    // gave up early.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a measured run failed\n");
        std::exit(1);
    }
    return {seconds, usage.ru_maxrss};
}

// Reduces the wait status to 0 or 1 because the result may go straight to _exit, which keeps only
// the low 8 bits. A command that exits with 1 makes std::system return 256 on Linux, and
// _exit(256) would look like success.
int run(const std::string& command) { return std::system(command.c_str()) == 0 ? 0 : 1; }

// Quotes a path for the shell. The path must contain no single quote itself, which holds for the
// names used here under the mkdtemp folder.
std::string q(const fs::path& p) {
    std::string s = "'";
    s += p.string();
    s += '\'';
    return s;
}

std::string read_text(const fs::path& p) {
    std::string s(fs::file_size(p), '\0');
    std::ifstream f(p, std::ios::binary);
    f.read(s.data(), static_cast<std::streamsize>(s.size()));
    return s;
}

// Takes three bytes as one 24-bit number and cuts it into four 6-bit indexes: "Man" is 0x4D616E,
// giving 19, 22, 5, 46 and so "TWFu".
std::string base64_of(const std::string& bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes. The unsigned char casts matter too: a negative char would set the high bits and push
    // the index past the alphabet.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    // One byte left fills two characters: "M" becomes "TQ==".
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        // Two bytes left fill three characters: "Ma" becomes "TWE=".
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 100;
    const int rounds = bench::rounds_from(argc > 2 ? argv[2] : nullptr, 9);

    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char templ[] = "/tmp/cv-updater-bench-XXXXXX";
    if (!mkdtemp(templ)) return 1;
    const fs::path dir = templ;
    // Set before any fork, so the measured children and the shell commands inherit it, and
    // temporary files that honour TMPDIR land in the folder removed at the end.
    setenv("TMPDIR", dir.c_str(), 1);

    // A bundle of incompressible files, so that the archive is as large as
    // its contents.
    const fs::path app = dir / "src/Clipvane.app";
    fs::create_directories(app / "Contents/Resources");
    // The fixed seed makes the bundle's contents the same on every invocation.
    std::mt19937_64 rng(42);
    // 131,072 words of 8 bytes make 1 MiB, so the default of 100 parts holds about 104.9 MB in the
    // decimal megabytes printed later.
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (int i = 0; i < megabytes; ++i) {
        for (auto& w : block) w = rng();
        std::ofstream f(app / "Contents/Resources" / ("part" + std::to_string(i)), std::ios::binary);
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    const fs::path archive = dir / "app.tar.gz";
    // With -C the entries start at Clipvane.app instead of carrying the path of the work folder.
    if (run("tar -czf " + q(archive) + " -C " + q(dir / "src") + " Clipvane.app") != 0) return 1;
    // -W makes a key without a password, so the signing step below runs without a prompt.
    if (run("minisign -G -W -f -p " + q(dir / "key.pub") + " -s " + q(dir / "key.sec") + " >/dev/null 2>&1") != 0)
        return 1;
    // The trusted comment is covered by the signature and carries the same version string that is
    // handed to verify_update below.
    if (run("minisign -S -s " + q(dir / "key.sec") + " -m " + q(archive) + " -x " + q(dir / "app.sig") +
            " -t 'timestamp:0\tversion:1.0.2802' >/dev/null 2>&1") != 0)
        return 1;
    // The whole key file is encoded, its comment line included, and likewise the signature file.
    const std::string pubkey = base64_of(read_text(dir / "key.pub"));
    const std::string signature = base64_of(read_text(dir / "app.sig"));
    const auto archive_size = fs::file_size(archive);

    bench::Series ours, peer, ours_kib, peer_kib;
    const auto record = [](const Run& run, bench::Series& time, bench::Series& kib) {
        time.add(run.seconds);
        kib.add(static_cast<double>(run.peak_kib));
    };
    bench::alternate(
        rounds,
        [&] {
            // Clearing the last round's result happens outside measure, so it is not timed.
            fs::remove_all(dir / "installed");
            fs::create_directories(dir / "installed/Clipvane.app");
            record(measure([&] {
                       // The archive comes into memory as the download puts it there:
                       // one buffer reserved for its declared length, filled in pieces.
                       std::vector<std::uint8_t> held = platform::updater::detail::archive_buffer(archive_size);
                       {
                           // The last read usually comes up short and fails, so gcount decides
                           // whether bytes remain: a 100,000-byte file arrives as 65,536 and then
                           // 34,464.
                           std::ifstream f(archive, std::ios::binary);
                           std::vector<char> piece(1 << 16);
                           while (f.read(piece.data(), static_cast<std::streamsize>(piece.size())) || f.gcount() > 0)
                               held.insert(held.end(), piece.begin(), piece.begin() + f.gcount());
                       }
                       std::span<const std::uint8_t> bytes(held);
                       // Verification and installation work on the same buffer, so the bytes
                       // unpacked are exactly those that were checked.
                       auto ok = platform::updater::detail::verify_update(pubkey, signature, bytes, "1.0.2802", true);
                       if (!ok) return std::fprintf(stderr, "%s\n", ok.error().c_str()), 1;
                       auto done =
                           platform::updater::detail::install_bundle(bytes, dir / "installed/Clipvane.app", {}, {});
                       if (!done) return std::fprintf(stderr, "%s\n", done.error().c_str()), 1;
                       return 0;
                   }),
                   ours, ours_kib);
        },
        [&] {
            fs::remove_all(dir / "peer");
            fs::create_directories(dir / "peer");
            // The && lets tar start only after minisign has accepted the signature, the same order
            // as on the updater's side.
            record(measure([&] {
                       return run("minisign -V -q -p " + q(dir / "key.pub") + " -m " + q(archive) + " -x " +
                                  q(dir / "app.sig") + " && tar -xzf " + q(archive) + " -C " + q(dir / "peer"));
                   }),
                   peer, peer_kib);
        });
    // Below 1 the updater is the faster side; 0.5 means half the time of the two tools.
    const double ratio = ours.median() / peer.median();
    std::printf("archive: %.1f MB, %d rounds each side, alternately: median (lowest–highest)\n", archive_size / 1e6,
                rounds);
    std::printf("updater verify+install: %s, peak RSS %s\n", bench::seconds(ours).c_str(),
                bench::mib(ours_kib).c_str());
    std::printf("minisign -V + tar -xzf: %s, peak RSS %s (largest of the two tools)\n", bench::seconds(peer).c_str(),
                bench::mib(peer_kib).c_str());
    std::printf("ratio (updater / peer): %.2f\n", ratio);
    char what[96];
    std::snprintf(what, sizeof what, "updater: verify + install a %.0f MB signed archive", archive_size / 1e6);
    bench::row(what, bench::seconds(ours), "`minisign -V` + `tar -xzf` " + bench::seconds(peer), ratio,
               bench::mib(ours_kib) + " / " + bench::mib(peer_kib), "≤ 0.5");
    fs::remove_all(dir);
    return 0;
}
