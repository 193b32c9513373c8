// clipvane-sync through line mode against its SQLite store:
//   1. "claim"/"release" pairs, requests per second;
//   2. "send" of 100 KB documents, requests per second;
//   3. one "fetch" of 10,000 handoff records;
// each with the tool's peak memory, and for 1 and 2 the sqlite3 command doing the same inserts in
// the same number of write transactions, same journal and sync settings (the ratio is tool / sqlite3).
// Usage: handoff_bench [pairs] [sends] [fetched records] [work folder]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/row.hpp"
#include "codec.hpp"
#include "support/tool_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMarker = "bench-done";
const std::filesystem::path kTool = CV_HANDOFF_TOOL;

// The child's own peak resident size. (wait4's figure will not do: a child started by
// posix_spawn shares this process's memory until its exec and inherits its high-water mark.)
long peakKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

struct Outcome {
    double seconds = 0;
    long peakKb = 0;
    std::string output;
};

// Runs `executable` on `storeFile`, feeds `input` and reads the output up to `lines` lines, or up
// to the marker line that the sqlite3 scripts end with; the child's peak memory is read before its
// input is closed.
Outcome runWhole(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 const std::string& storeFile, const std::string& input, long lines = -1) {
    const auto start = Clock::now();
    handoff_test::ToolProcess child(args, {{"CLIPVANE_SYNC_STORE", storeFile}}, executable);
    std::thread feeder([&] { child.write(input); });
    Outcome o;
    for (long n = 0; lines < 0 || n < lines; ++n) {
        auto line = child.readLine();
        if (!line || (lines < 0 && *line == kMarker)) break;
        o.output += *line + "\n";
    }
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    o.peakKb = peakKb(child.pid());
    feeder.join();
    child.finish();
    return o;
}

long countNot(const std::string& output, const std::string& line) {
    long bad = 0, total = 0;
    std::size_t start = 0;
    while (start < output.size()) {
        const std::size_t nl = output.find('\n', start);
        if (output.compare(start, nl - start, line) != 0) ++bad;
        ++total;
        start = nl + 1;
    }
    return bad;
}

const char* kSqlitePrologue =
    "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\n"
    "CREATE TABLE IF NOT EXISTS zones(owner TEXT, name TEXT, UNIQUE(owner, name));\n"
    "CREATE TABLE IF NOT EXISTS receipts(name TEXT PRIMARY KEY, project TEXT, openedOn TEXT, openedAt REAL);\n"
    "CREATE TABLE IF NOT EXISTS handoffs(name TEXT PRIMARY KEY, doc BLOB, sentAt REAL, minReader INTEGER,"
    " schemaVersion INTEGER);\n";

std::string hex(const cloud::Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

void report(const char* what, long requests, const Outcome& tool, const Outcome* peer) {
    std::printf("%-34s %7ld requests  %8.3f s  %9.0f req/s  peak %6ld KiB", what, requests, tool.seconds,
                requests / tool.seconds, tool.peakKb);
    if (peer) {
        std::printf("  | sqlite3 %8.3f s  peak %6ld KiB  ratio %.2f", peer->seconds, peer->peakKb,
                    tool.seconds / peer->seconds);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 2000;
    const long sends = argc > 2 ? std::atol(argv[2]) : 500;
    const long fetched = argc > 3 ? std::atol(argv[3]) : 10000;
    const std::filesystem::path work =
        argc > 4 ? std::filesystem::path(argv[4]) : std::filesystem::temp_directory_path() / "clipvane-sync-bench";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const std::string ok = R"({"ok":true})";

    // 1. claim/release pairs: two write transactions a pair in both runs (the tool's "release" also
    // reads the receipt first, as the sqlite3 script does with its SELECT).
    {
        const std::string store = (work / "pairs.sqlite").string();
        runWhole(kTool, {}, store, "{\"op\":\"send\",\"record\":\"zone\",\"doc\":\"\"}\n", 1);  // creates the zone
        std::string input, script = kSqlitePrologue;
        for (long i = 0; i < pairs; ++i) {
            const std::string p = handoff_test::numbered("p", i);
            input += R"({"op":"claim","record":")" + p +
                     R"(","openedOn":"Bench Mac"})"
                     "\n";
            input += R"({"op":"release","record":")" + p +
                     R"(","openedOn":"Bench Mac"})"
                     "\n";
            script += "BEGIN IMMEDIATE;\nINSERT INTO receipts VALUES('receipt-" + p + "','" + p +
                      "','Bench Mac',julianday('now'));\nCOMMIT;\n";
            script += "BEGIN IMMEDIATE;\nSELECT openedOn FROM receipts WHERE name='receipt-" + p +
                      "';\nDELETE FROM receipts WHERE name='receipt-" + p + "';\nCOMMIT;\n";
        }
        script += std::string("SELECT '") + kMarker + "';\n";
        const Outcome t = runWhole(kTool, {}, store, input, 2 * pairs);
        const Outcome s = runWhole(CV_SQLITE3, {(work / "pairs-peer.sqlite").string()}, "", script);
        if (long bad = countNot(t.output, ok)) std::printf("!! %ld failed replies\n", bad);
        report("claim/release pairs", 2 * pairs, t, &s);
        bench::row("handoff: " + std::to_string(pairs) + " claim/release pairs", bench::seconds(t.seconds),
                   "`sqlite3` " + bench::seconds(s.seconds), t.seconds / s.seconds,
                   bench::mib(t.peakKb) + " / " + bench::mib(s.peakKb));
    }

    // 2. send of 100 KB documents: the zone save and the record save, two write transactions a send.
    {
        std::string input, script = kSqlitePrologue;
        for (long i = 0; i < sends; ++i) {
            cloud::Bytes doc(100 * 1024);
            for (std::size_t k = 0; k < doc.size(); ++k) doc[k] = static_cast<std::uint8_t>((i * 7 + k * 13) % 256);
            const std::string p = handoff_test::numbered("s", i);
            input += R"({"op":"send","record":")" + p + R"(","doc":")" + handoff::encodeBase64(doc) + "\"}\n";
            script += "BEGIN IMMEDIATE;\nINSERT OR IGNORE INTO zones VALUES('__defaultOwner__','Handoff');\nCOMMIT;\n";
            script += "BEGIN IMMEDIATE;\nINSERT OR REPLACE INTO handoffs VALUES('" + p + "',X'" + hex(doc) +
                      "',julianday('now'),1,1);\nCOMMIT;\n";
        }
        script += std::string("SELECT '") + kMarker + "';\n";
        const Outcome t = runWhole(kTool, {}, (work / "sends.sqlite").string(), input, sends);
        const Outcome s = runWhole(CV_SQLITE3, {(work / "sends-peer.sqlite").string()}, "", script);
        if (long bad = countNot(t.output, ok)) std::printf("!! %ld failed replies\n", bad);
        report("send of 100 KB documents", sends, t, &s);
        bench::row("handoff: send of " + std::to_string(sends) + " 100 KB documents", bench::seconds(t.seconds),
                   "`sqlite3` " + bench::seconds(s.seconds), t.seconds / s.seconds,
                   bench::mib(t.peakKb) + " / " + bench::mib(s.peakKb), "≤ 1.2");
    }

    // 3. one fetch of many handoff records (1 KB documents), timed from request to reply in a
    // running tool; its peak memory covers the whole reply.
    {
        const std::string store = (work / "fetch.sqlite").string();
        std::string seed;
        for (long i = 0; i < fetched; ++i) {
            cloud::Bytes doc(1024, static_cast<std::uint8_t>(i));
            seed += R"({"op":"send","record":"f)" + std::to_string(i) + R"(","doc":")" + handoff::encodeBase64(doc) +
                    "\"}\n";
        }
        const Outcome seeded = runWhole(kTool, {}, store, seed, fetched);
        report("(seeding: send of 1 KB documents)", fetched, seeded, nullptr);

        handoff_test::ToolProcess running({}, {{"CLIPVANE_SYNC_STORE", store}}, kTool);
        running.write("{\"op\":\"status\"}\n");
        running.readLine();
        const auto start = Clock::now();
        running.write("{\"op\":\"fetch\"}\n");
        const std::string reply = running.readLine().value_or("");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long peak = peakKb(running.pid());
        running.finish();
        std::size_t items = 0;
        for (std::size_t at = reply.find("\"record\":"); at != std::string::npos;
             at = reply.find("\"record\":", at + 1)) {
            ++items;
        }
        std::printf("%-34s %7zu records   %8.3f s  reply %.1f MiB  peak %6ld KiB\n", "one fetch", items, seconds,
                    reply.size() / 1048576.0, peak);

        const Outcome peer = runWhole(CV_SQLITE3, {store}, "",
                                      "SELECT r.name, f.value FROM records r JOIN fields f ON f.zone = r.zone "
                                      "AND f.record = r.name WHERE f.encrypted = 1;\nSELECT '" +
                                          std::string(kMarker) + "';\n");
        std::printf("%-34s %7ld records   %8.3f s  peak %6ld KiB (same rows, process start included)\n",
                    "  sqlite3 reading the same rows", fetched, peer.seconds, peer.peakKb);
        char what[96];
        std::snprintf(what, sizeof what, "handoff: one fetch of %zu records (%.1f MiB reply)", items,
                      reply.size() / 1048576.0);
        bench::row(what, bench::seconds(seconds), "`sqlite3` " + bench::seconds(peer.seconds), seconds / peer.seconds,
                   bench::mib(peak) + " / " + bench::mib(peer.peakKb), "≤ 2.0");
    }
    std::filesystem::remove_all(work);
    return 0;
}
