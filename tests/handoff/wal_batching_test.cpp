// The file layer that gathers a commit's log writes: what it holds back must be in the file before
// anyone can read it, and a write that fails late must fail the commit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/wal_batching_vfs.hpp"
#include "support/tool_process.hpp"

namespace handoff_test {
namespace {

// A connection to `file`, through the batching layer or SQLite's own; in write-ahead-log mode
// unless told otherwise.
struct Connection {
    Connection(const std::string& file, bool batching, const char* synchronous = "FULL", const char* journal = "WAL") {
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  batching ? cloud::walBatchingVfs() : nullptr),
                  SQLITE_OK);
        exec(std::string("PRAGMA journal_mode = ") + journal);
        exec(std::string("PRAGMA synchronous = ") + synchronous);
        // Keeps the log from being copied back into the file: readers must find the rows in it.
        exec("PRAGMA wal_autocheckpoint = 0");
    }
    ~Connection() { sqlite3_close(db); }
    int exec(const std::string& sql) const { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    int insert(const std::vector<unsigned char>& blob) const {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?1)", -1, &stmt, nullptr);
        sqlite3_bind_blob64(stmt, 1, blob.data(), blob.size(), SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        return rc;
    }
    std::vector<std::vector<unsigned char>> rows() const {
        std::vector<std::vector<unsigned char>> out;
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT v FROM t ORDER BY rowid", -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
            out.emplace_back(p, p + sqlite3_column_bytes(stmt, 0));
        }
        sqlite3_finalize(stmt);
        return out;
    }
    sqlite3* db = nullptr;
};

std::vector<unsigned char> blobOf(std::size_t size, int seed) {
    std::vector<unsigned char> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed) % 251);
    return b;
}

TEST(WalBatching, EveryCommitIsReadWholeByAnotherConnection) {
    // From a row that fits a page to transactions larger than one write to the file may be, and
    // one larger than the page cache, which SQLite spills to the log before the commit.
    const std::size_t sizes[] = {10, 4000, 100 * 1024, 300 * 1024, 3 * 1024 * 1024};
    for (const char* synchronous : {"FULL", "OFF"}) {
        TempDir dir;
        const std::string file = (dir.path() / "s.sqlite").string();
        Connection writer(file, true, synchronous);
        ASSERT_EQ(writer.exec("PRAGMA cache_size = -256"), SQLITE_OK);
        ASSERT_EQ(writer.exec("CREATE TABLE t(v BLOB)"), SQLITE_OK);
        Connection reader(file, false);
        std::vector<std::vector<unsigned char>> expected;
        for (std::size_t size : sizes) {
            expected.push_back(blobOf(size, static_cast<int>(expected.size())));
            ASSERT_EQ(writer.insert(expected.back()), SQLITE_DONE) << size << " " << sqlite3_errmsg(writer.db);
            // Without a sync at the commit (synchronous OFF), nothing but the layer's own flush puts the
            // log's new pages in the file before the reader is told of them.
            EXPECT_EQ(reader.rows(), expected) << size << " bytes, synchronous " << synchronous;
        }
        ASSERT_EQ(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        EXPECT_EQ(reader.rows(), expected);
    }
}

// The database file is read ahead a chunk at a time: what another connection changed in the file
// since (rows rewritten in place, the file grown, the file cut short) is what the next transaction
// reads, in either journal mode.
TEST(WalBatching, ReadingAheadNeverShowsAnOlderFile) {
    for (const char* journal : {"WAL", "DELETE"}) {
        SCOPED_TRACE(journal);
        TempDir dir;
        const std::string file = (dir.path() / "s.sqlite").string();
        Connection writer(file, false, "FULL", journal);
        ASSERT_EQ(writer.exec("CREATE TABLE t(v BLOB)"), SQLITE_OK);
        const auto apply = [&](const std::string& sql) {
            ASSERT_EQ(writer.exec(sql), SQLITE_OK) << sqlite3_errmsg(writer.db);
            // Into the file itself, where the reader reads it ahead, not only into the log.
            ASSERT_EQ(writer.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        };
        std::vector<std::vector<unsigned char>> expected;
        for (int i = 0; i < 60; ++i) {
            expected.push_back(blobOf(3000, i));
            ASSERT_EQ(writer.insert(expected.back()), SQLITE_DONE);
        }
        apply("SELECT 1");
        Connection reader(file, true, "FULL", journal);
        ASSERT_EQ(reader.rows(), expected);

        // In place: the same pages, other bytes.
        apply("UPDATE t SET v = zeroblob(3000) WHERE rowid % 2 = 0");
        for (std::size_t i = 1; i < expected.size(); i += 2) expected[i] = std::vector<unsigned char>(3000, 0);
        EXPECT_EQ(reader.rows(), expected);

        // A longer file, and one cut short again: its end moves within a chunk and past one.
        for (int i = 0; i < 30; ++i) {
            expected.push_back(blobOf(5000, 100 + i));
            ASSERT_EQ(writer.insert(expected.back()), SQLITE_DONE);
        }
        apply("SELECT 1");
        EXPECT_EQ(reader.rows(), expected);
        apply("DELETE FROM t WHERE rowid > 10");
        apply("VACUUM");
        expected.resize(10);
        EXPECT_EQ(reader.rows(), expected);
    }
}

// What this process has read so far: bytes and read calls.
struct ReadCount {
    long long bytes = 0;
    long long calls = 0;
};
ReadCount readSoFar() {
    std::ifstream io("/proc/self/io");
    ReadCount c;
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") c.bytes = value;
        if (key == "syscr:") c.calls = value;
    }
    return c;
}

// A table read in order is read a chunk at a time; pages that lookups through an index land on
// are read one by one, not a chunk each.
TEST(WalBatching, OnlyReadingThatGoesOnIsReadAhead) {
    TempDir dir;
    const std::string file = (dir.path() / "s.sqlite").string();
    constexpr int kRows = 20000;
    {
        Connection setup(file, false);
        ASSERT_EQ(setup.exec("CREATE TABLE t(k INTEGER, v BLOB)"), SQLITE_OK);
        ASSERT_EQ(
            setup.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(kRows) + ") INSERT INTO t SELECT (i * 7919) % 20011, randomblob(200) FROM n"),
            SQLITE_OK);
        ASSERT_EQ(setup.exec("CREATE INDEX t_k ON t(k)"), SQLITE_OK);
        ASSERT_EQ(setup.exec("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    }
    Connection reader(file, true);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader.db, "PRAGMA page_size", -1, &q, nullptr), SQLITE_OK);
    const long long pageSize = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_finalize(q);
    ASSERT_GT(pageSize, 0);
    const long long pages = static_cast<long long>(std::filesystem::file_size(file)) / pageSize;

    ASSERT_EQ(reader.exec("PRAGMA cache_size = 16"), SQLITE_OK);
    ReadCount before = readSoFar();
    ASSERT_EQ(reader.exec("SELECT sum(length(v)) FROM t"), SQLITE_OK);
    ReadCount after = readSoFar();
    EXPECT_LT(after.calls - before.calls, pages / 4) << "the table was not read ahead";

    constexpr int kLookups = 300;
    std::string lookups = "SELECT sum(length(v)) FROM t WHERE k IN (";
    for (int i = 0; i < kLookups; ++i) lookups += (i ? "," : "") + std::to_string((i * 104729) % 20011);
    lookups += ")";
    before = readSoFar();
    ASSERT_EQ(reader.exec(lookups), SQLITE_OK);
    after = readSoFar();
    // Each lookup reads an index page and a table page or two it has not read before.
    EXPECT_LT(after.bytes - before.bytes, kLookups * 4LL * pageSize) << "lookups read whole chunks";
}

TEST(WalBatching, AWriteThatFailsLateFailsTheCommit) {
    TempDir dir;
    const std::string file = (dir.path() / "s.sqlite").string();
    {
        Connection setup(file, true);
        ASSERT_EQ(setup.exec("CREATE TABLE t(v BLOB)"), SQLITE_OK);
        ASSERT_EQ(setup.insert(blobOf(100, 1)), SQLITE_DONE);
    }
    // In a child, where files may not grow past 64 KiB: the log cannot take a 200 KB row, and that
    // shows only when the gathered writes go to the file.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, cloud::walBatchingVfs());
        sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?1)", -1, &stmt, nullptr);
        const std::vector<unsigned char> big = blobOf(200 * 1024, 2);
        sqlite3_bind_blob64(stmt, 1, big.data(), big.size(), SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        _exit(rc == SQLITE_DONE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the commit reported success";
    Connection after(file, false);
    EXPECT_EQ(after.rows(), std::vector<std::vector<unsigned char>>{blobOf(100, 1)});
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(after.db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
}

}  // namespace
}  // namespace handoff_test
