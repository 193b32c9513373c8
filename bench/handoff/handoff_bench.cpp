// clipvane-sync through line mode against its SQLite store:
//   1. "claim"/"release" pairs, requests per second;
//   2. "send" of 100 KB documents, requests per second;
//   3. one "fetch" of 10,000 handoff records;
// each with the tool's peak memory; for 1 and 2 beside the sqlite3 command doing the same inserts in
// the same number of write transactions, same journal and sync settings, for 3 beside sqlite3
// reading the same rows (the ratio is tool / sqlite3). Both sides run alternately, round after round.
// Usage: handoff_bench [pairs] [sends] [fetched records] [rounds] [work folder]   (at least five rounds)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/row.hpp"
#include "cloud/sqlite_store.hpp"
#include "codec.hpp"
#include "records.hpp"
#include "support/tool_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Series;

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
};

// A string with room for `bytes` that is already in memory: a run reading its output into it pays
// neither for growing it nor for the pages it first touches, so that the time is the child's.
std::string roomFor(std::size_t bytes) {
    std::string room(bytes, '\0');
    room.clear();
    return room;
}

// Runs `executable` on `storeFile`, feeds `input` and reads the output into `output` up to `lines`
// lines, or up to the marker line that the sqlite3 scripts end with; the child's peak memory is
// read before its input is closed.
Outcome runWhole(const std::filesystem::path& executable, const std::vector<std::string>& args,
                 const std::string& storeFile, const std::string& input, std::string& output, long lines = -1) {
    const auto start = Clock::now();
    handoff_test::ToolProcess child(args, {{"CLIPVANE_SYNC_STORE", storeFile}}, executable);
    std::thread feeder([&] { child.write(input); });
    Outcome o;
    output.clear();
    std::string line;
    for (long n = 0; lines < 0 || n < lines; ++n) {
        if (!child.readLine(line) || (lines < 0 && line == kMarker)) break;
        output += line;
        output += '\n';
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

// Starts a store of the tool's own at `file` holding `count` handoffs of 1 KB documents, as "send"
// leaves them, written through the store layer in one transaction instead of one send at a time.
void seedHandoffs(const std::string& file, long count) {
    auto container = cloud::openSqliteContainer("bench", cloud::SqliteOptions{file});
    cloud::Database& db = container->privateCloudDatabase();
    const cloud::ZoneId zone{std::string(handoff::kZoneName), std::string(cloud::kCurrentUserDefaultName)};
    std::vector<cloud::Record> records;
    for (long i = 0; i < count; ++i) {
        cloud::Record r;
        r.recordType = handoff::kHandoffType;
        r.recordId = cloud::RecordId{"f" + std::to_string(i), zone};
        r.encryptedValues.emplace("doc", cloud::Bytes(1024, static_cast<std::uint8_t>(i)));
        r.values.emplace("sentAt", handoff::systemNow());
        r.values.emplace("minReader", std::int64_t{1});
        r.values.emplace("schemaVersion", std::int64_t{1});
        records.push_back(std::move(r));
    }
    if (!db.modifyRecordZones({cloud::RecordZone{zone}}) ||
        !db.modifyRecords(records, {}, cloud::SavePolicy::AllKeys, true)) {
        std::fprintf(stderr, "handoff_bench: the fetch store could not be filled\n");
        std::exit(1);
    }
}

// Both sides of one load, round by round.
struct Sides {
    Series tool, toolKib, peer, peerKib;

    void addTool(double seconds, long peakKb) {
        tool.add(seconds);
        toolKib.add(static_cast<double>(peakKb));
    }
    void addPeer(const Outcome& o) {
        peer.add(o.seconds);
        peerKib.add(static_cast<double>(o.peakKb));
    }
    // The load's line: both sides' median and spread, ratio, peak memory; then its row.
    void report(const char* what, long requests, const std::string& rowName, const char* goal) const {
        const double ratio = tool.median() / peer.median();
        std::printf("%-28s %6ld requests  %s  peak %s  | sqlite3 %s  peak %s  ratio %.2f\n", what, requests,
                    bench::seconds(tool).c_str(), bench::mib(toolKib).c_str(), bench::seconds(peer).c_str(),
                    bench::mib(peerKib).c_str(), ratio);
        bench::row(rowName, bench::seconds(tool), "`sqlite3` " + bench::seconds(peer), ratio,
                   bench::mib(toolKib) + " / " + bench::mib(peerKib), goal);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 2000;
    const long sends = argc > 2 ? std::atol(argv[2]) : 500;
    const long fetched = argc > 3 ? std::atol(argv[3]) : 10000;
    const int rounds = bench::rounds_from(argc > 4 ? argv[4] : nullptr, 9);
    const std::filesystem::path work =
        argc > 5 ? std::filesystem::path(argv[5]) : std::filesystem::temp_directory_path() / "clipvane-sync-bench";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const std::string ok = R"({"ok":true})";
    std::printf("%d rounds each side, alternately: median (lowest–highest)\n", rounds);

    // Each round starts from new store files on both sides.
    const auto fresh = [&](const std::string& name) {
        const std::filesystem::path file = work / name;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        return file.string();
    };

    // 1. claim/release pairs: two write transactions a pair in both runs (the tool's "release" also
    // reads the receipt first, as the sqlite3 script does with its SELECT).
    {
        std::string input, script = kSqlitePrologue;
        for (long i = 0; i < pairs; ++i) {
            const std::string p = handoff_test::numbered("p", i);
            input += handoff_test::claimThenRelease(p);
            script += "BEGIN IMMEDIATE;\nINSERT INTO receipts VALUES('receipt-" + p + "','" + p +
                      "','Bench Mac',julianday('now'));\nCOMMIT;\n";
            script += "BEGIN IMMEDIATE;\nSELECT openedOn FROM receipts WHERE name='receipt-" + p +
                      "';\nDELETE FROM receipts WHERE name='receipt-" + p + "';\nCOMMIT;\n";
        }
        script += std::string("SELECT '") + kMarker + "';\n";
        Sides sides;
        long bad = 0;
        std::string output = roomFor(static_cast<std::size_t>(pairs) * 64);
        bench::alternate(
            rounds,
            [&] {
                const std::string store = fresh("pairs.sqlite");
                runWhole(kTool, {}, store, "{\"op\":\"send\",\"record\":\"zone\",\"doc\":\"\"}\n", output,
                         1);  // the zone
                const Outcome t = runWhole(kTool, {}, store, input, output, 2 * pairs);
                bad += countNot(output, ok);
                sides.addTool(t.seconds, t.peakKb);
            },
            [&] { sides.addPeer(runWhole(CV_SQLITE3, {fresh("pairs-peer.sqlite")}, "", script, output)); });
        if (bad) std::printf("!! %ld failed replies\n", bad);
        sides.report("claim/release pairs", 2 * pairs, "handoff: " + std::to_string(pairs) + " claim/release pairs",
                     "≤ 1.0");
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
        Sides sides;
        long bad = 0;
        std::string output = roomFor(static_cast<std::size_t>(sends) * 64);
        bench::alternate(
            rounds,
            [&] {
                const Outcome t = runWhole(kTool, {}, fresh("sends.sqlite"), input, output, sends);
                bad += countNot(output, ok);
                sides.addTool(t.seconds, t.peakKb);
            },
            [&] { sides.addPeer(runWhole(CV_SQLITE3, {fresh("sends-peer.sqlite")}, "", script, output)); });
        if (bad) std::printf("!! %ld failed replies\n", bad);
        sides.report("send of 100 KB documents", sends,
                     "handoff: send of " + std::to_string(sends) + " 100 KB documents", "≤ 1.2");
    }

    // 3. one fetch of many handoff records (1 KB documents), timed from request to reply in a
    // running tool; its peak memory covers the whole reply. sqlite3 reads the same rows from a copy
    // of the store laid out again in its own default pages of 4 KiB: it reads the tool's pages of
    // 1 KiB more slowly, and the ratio is to say nothing of that.
    {
        const std::string store = fresh("fetch.sqlite");
        seedHandoffs(store, fetched);
        const std::string peerStore = fresh("fetch-peer.sqlite");
        std::filesystem::copy_file(store, peerStore);
        // Both sides read into the same room, made for 2 KB a record: more than either writes.
        std::string output = roomFor(static_cast<std::size_t>(fetched) * 2048);
        // The copy is of the file alone: its count of records shows that nothing stayed behind in
        // the store's log.
        runWhole(CV_SQLITE3, {peerStore}, "",
                 "PRAGMA journal_mode=DELETE;\nPRAGMA page_size=4096;\nVACUUM;\n"
                 "PRAGMA journal_mode=WAL;\nSELECT count(*) FROM records;\nSELECT '" +
                     std::string(kMarker) + "';\n",
                 output);
        if (!output.ends_with("\n" + std::to_string(fetched) + "\n")) {
            std::fprintf(stderr, "handoff_bench: the copy of the fetch store for sqlite3 is incomplete\n");
            return 1;
        }
        Sides sides;
        std::size_t items = 0, replyBytes = 0;
        // A round takes a tenth of a second, and one that a busy moment of the machine stretches
        // moves the median of a few: three times the rounds of the others.
        const int fetchRounds = 3 * rounds;
        bench::alternate(
            fetchRounds,
            [&] {
                handoff_test::ToolProcess running({}, {{"CLIPVANE_SYNC_STORE", store}}, kTool);
                running.write("{\"op\":\"status\"}\n");
                running.readLine();
                const auto start = Clock::now();
                running.write("{\"op\":\"fetch\"}\n");
                if (!running.readLine(output)) output.clear();
                sides.addTool(std::chrono::duration<double>(Clock::now() - start).count(), peakKb(running.pid()));
                running.finish();
                items = 0;
                for (std::size_t at = output.find("\"record\":"); at != std::string::npos;
                     at = output.find("\"record\":", at + 1)) {
                    ++items;
                }
                replyBytes = output.size();
            },
            [&] {
                sides.addPeer(runWhole(CV_SQLITE3, {peerStore}, "",
                                       "SELECT r.name, f.value FROM records r JOIN fields f ON f.zone = r.zone "
                                       "AND f.record = r.name WHERE f.encrypted = 1;\nSELECT '" +
                                           std::string(kMarker) + "';\n",
                                       output));
            });
        if (items != static_cast<std::size_t>(fetched)) std::printf("!! %zu records listed\n", items);
        std::printf(
            "  %zu records, reply %.1f MiB; sqlite3 reads the same rows in 4 KiB pages, process start "
            "included; %d rounds each side\n",
            items, replyBytes / 1048576.0, fetchRounds);
        char what[96];
        std::snprintf(what, sizeof what, "handoff: one fetch of %zu records (%.1f MiB reply)", items,
                      replyBytes / 1048576.0);
        sides.report("one fetch", 1, what, "≤ 1.0, memory ≤ 2x");
    }
    std::filesystem::remove_all(work);
    return 0;
}
