// clipvane-sync through line mode against its PostgreSQL store, on a server of the benchmark's own:
//   1. "claim"/"release" pairs;
//   2. "send" of 100 KB documents;
//   3. one "fetch" of 10,000 handoff records;
// each beside psql sending the statements the store sends, in the same transactions, to a database
// of its own on the same server (the ratio is tool / psql; both times include starting the process
// and logging in).
// Usage: postgres_bench [pairs] [sends] [fetched records]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "codec.hpp"
#include "support/postgres_server.hpp"
#include "support/tool_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using handoff_test::claimThenRelease;
using handoff_test::numbered;

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s = "'\\x";
    for (unsigned char v : bytes) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s + "'";
}

// Runs `executable` with `input` on its standard input; reads `lines` reply lines (all of its
// output when negative) and returns the seconds taken and the replies that were not `expected`.
std::pair<double, long> timed(const std::string& executable, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, const std::string& input, long lines,
                              const std::string& expected = "") {
    const auto start = Clock::now();
    handoff_test::ToolProcess child(args, env, executable);
    std::thread feeder([&] {
        child.write(input);
        if (lines < 0) child.closeInput();
    });
    long bad = 0;
    for (long n = 0; n < lines; ++n) {
        auto line = child.readLine();
        if (!line || (!expected.empty() && *line != expected)) ++bad;
    }
    feeder.join();
    std::string out, err;
    if (child.finish(&out, &err) != 0 || !err.empty()) {
        std::fprintf(stderr, "%s failed: %s\n", executable.c_str(), err.c_str());
        ++bad;
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), bad};
}

void report(const char* what, long requests, std::pair<double, long> tool, std::pair<double, long> psql) {
    if (tool.second || psql.second) std::printf("!! %ld failed replies, %ld psql failures\n", tool.second, psql.second);
    std::printf("%-28s %7ld requests  tool %8.3f s %8.0f req/s  | psql %8.3f s  ratio %.2f\n", what, requests,
                tool.first, requests / tool.first, psql.first, tool.first / psql.first);
}

// The statements of the store, for psql. The zone is the psql variable :z, set by kZone.
const std::string kContainer = hex("iCloud.com.orvento.clipvane");
const std::string kZoneWhere = "container = " + kContainer +
                               " AND account = session_user AND owner = " + hex("__defaultOwner__") +
                               " AND name = " + hex("Handoff");
const std::string kZone = "SELECT id AS z FROM clipvane_sync.zones WHERE " + kZoneWhere + " \\gset\n";

std::string lockZone() {
    return "SELECT id, changes FROM clipvane_sync.zones WHERE " + kZoneWhere + " FOR NO KEY UPDATE;\n";
}
std::string readZone() { return "SELECT id, changes FROM clipvane_sync.zones WHERE " + kZoneWhere + ";\n"; }
std::string loadRecord(const std::string& name, bool lock) {
    return "SELECT type, change, plain, encrypted FROM clipvane_sync.records WHERE zone = :z AND name = " + hex(name) +
           (lock ? " FOR UPDATE;\n" : ";\n");
}
std::string storeRecord(const std::string& name, const std::string& type, const std::string& plain,
                        const std::string& encrypted) {
    return "WITH c AS (UPDATE clipvane_sync.zones SET changes = changes + 1 WHERE id = :z RETURNING changes), "
           "tomb AS (DELETE FROM clipvane_sync.deletions WHERE zone = :z AND name = " +
           hex(name) +
           ") "
           "INSERT INTO clipvane_sync.records(zone, name, type, change, plain, encrypted) SELECT :z, " +
           hex(name) + ", " + hex(type) + ", c.changes, " + plain + ", " + encrypted +
           " FROM c ON CONFLICT (zone, name) DO UPDATE "
           "SET type = EXCLUDED.type, change = EXCLUDED.change, plain = EXCLUDED.plain, encrypted = EXCLUDED.encrypted "
           "RETURNING change;\n";
}
std::string eraseRecord(const std::string& name) {
    return "WITH gone AS (DELETE FROM clipvane_sync.records WHERE zone = :z AND name = " + hex(name) +
           " RETURNING 1), "
           "c AS (UPDATE clipvane_sync.zones SET changes = changes + 1 WHERE id = :z AND EXISTS (SELECT 1 FROM gone) "
           "RETURNING changes) INSERT INTO clipvane_sync.deletions(zone, name, change) SELECT :z, " +
           hex(name) + ", c.changes FROM c ON CONFLICT (zone, name) DO UPDATE SET change = EXCLUDED.change;\n";
}
std::string saveZone() {
    return "BEGIN;\nINSERT INTO clipvane_sync.zones(container, account, owner, name) VALUES(" + kContainer +
           ", session_user, " + hex("__defaultOwner__") + ", " + hex("Handoff") +
           ") ON CONFLICT DO NOTHING;\nCOMMIT;\n";
}

}  // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 2000;
    const long sends = argc > 2 ? std::atol(argv[2]) : 200;
    const long fetched = argc > 3 ? std::atol(argv[3]) : 10000;

    std::string whyNot;
    handoff_test::PostgresServer* server = handoff_test::PostgresServer::shared(&whyNot);
    if (!server) {
        std::fprintf(stderr, "postgres_bench: %s\n", whyNot.c_str());
        return 1;
    }
    const std::string psql = server->programs() + "/psql";
    const std::string ok = R"({"ok":true})";
    handoff_test::TempDir home;
    // A database for each: the tool's, where psql's tables and zone are made by the tool first.
    const auto databases = [&] {
        const std::string toolDb = server->newDatabase(), psqlDb = server->newDatabase();
        for (const auto& uri : {toolDb, psqlDb}) {
            timed(CV_HANDOFF_TOOL, {}, {{"HOME", home.path().string()}, {"CLIPVANE_SYNC_STORE", uri}},
                  R"({"op":"send","record":"zone","doc":""})"
                  "\n",
                  1, ok);
        }
        return std::pair{
            std::map<std::string, std::string>{{"HOME", home.path().string()}, {"CLIPVANE_SYNC_STORE", toolDb}},
            std::vector<std::string>{"-X", "-q", "-o", "/dev/null", "-v", "ON_ERROR_STOP=1", psqlDb}};
    };
    const std::string receiptFields(60, 'r');

    // 1. claim: one write transaction; release: a read transaction (the receipt) and a write one.
    {
        auto [toolEnv, psqlArgs] = databases();
        std::string input, script = kZone;
        for (long i = 0; i < pairs; ++i) {
            const std::string p = numbered("p", i), r = "receipt-" + p;
            input += claimThenRelease(p);
            script += "BEGIN;\n" + lockZone() + loadRecord(r, true) +
                      storeRecord(r, "Receipt", hex(receiptFields), "''") + "COMMIT;\n";
            script +=
                "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;\n" + readZone() + loadRecord(r, false) + "COMMIT;\n";
            script += "BEGIN;\n" + lockZone() + loadRecord(r, true) + eraseRecord(r) + "COMMIT;\n";
        }
        report("claim/release pairs", 2 * pairs, timed(CV_HANDOFF_TOOL, {}, toolEnv, input, 2 * pairs, ok),
               timed(psql, psqlArgs, {}, script, -1));
    }

    // 2. send: the zone saved in one write transaction, the record in another.
    {
        auto [toolEnv, psqlArgs] = databases();
        std::string input, script = kZone;
        for (long i = 0; i < sends; ++i) {
            std::string doc(100 * 1024, '\0');
            for (std::size_t k = 0; k < doc.size(); ++k) doc[k] = static_cast<char>((i * 7 + k * 13) % 256);
            const std::string p = numbered("s", i);
            input += R"({"op":"send","record":")" + p + R"(","doc":")" +
                     handoff::encodeBase64(cloud::Bytes(doc.begin(), doc.end())) + "\"}\n";
            script += saveZone();
            script += "BEGIN;\n" + lockZone() + loadRecord(p, true) +
                      storeRecord(p, "Handoff", hex(receiptFields), hex(doc)) + "COMMIT;\n";
        }
        report("send of 100 KB documents", sends, timed(CV_HANDOFF_TOOL, {}, toolEnv, input, sends, ok),
               timed(psql, psqlArgs, {}, script, -1));
    }

    // 3. one fetch of many records (1 KB documents), read in pages of 400 (401 asked for, to know
    // whether more come), each page one read transaction.
    {
        auto [toolEnv, psqlArgs] = databases();
        std::string seed;
        for (long i = 0; i < fetched; ++i) {
            const cloud::Bytes doc(1024, static_cast<std::uint8_t>(i));
            seed += R"({"op":"send","record":"f)" + std::to_string(i) + R"(","doc":")" + handoff::encodeBase64(doc) +
                    "\"}\n";
        }
        timed(CV_HANDOFF_TOOL, {}, toolEnv, seed, fetched, ok);
        // psql's database gets the same records, through the tool.
        std::map<std::string, std::string> peerEnv = toolEnv;
        peerEnv["CLIPVANE_SYNC_STORE"] = psqlArgs.back();
        timed(CV_HANDOFF_TOOL, {}, peerEnv, seed, fetched, ok);

        std::string script = kZone;
        for (long after = 0; after <= fetched + 1; after += 400) {
            script +=
                "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;\n" + readZone() +
                "SELECT name, type, change, plain, encrypted FROM clipvane_sync.records WHERE zone = :z AND change > " +
                std::to_string(after) +
                " ORDER BY change LIMIT 401;\n"
                "SELECT name FROM clipvane_sync.deletions WHERE zone = :z AND change > " +
                std::to_string(after) + " AND change <= " + std::to_string(after + 400) +
                " ORDER BY change;\nCOMMIT;\n";
        }
        report("one fetch of 10,000 records", 1, timed(CV_HANDOFF_TOOL, {}, toolEnv, "{\"op\":\"fetch\"}\n", 1),
               timed(psql, psqlArgs, {}, script, -1));
    }
    return 0;
}
