#include "sqlite_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "modify.hpp"
#include "wal_batching_vfs.hpp"

namespace cloud {
namespace {

constexpr std::string_view kSqliteDomain = "SQLiteErrorDomain";
constexpr std::string_view kPosixDomain = "NSPOSIXErrorDomain";

// Tables: zones (one row a zone, with the number of its last change), records (type and the change
// that last wrote it, which doubles as its change tag), fields (one row a value, plain or
// encrypted) and deletions (tombstones, so a reading from a change token sees removed records).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS zones(
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  changes INTEGER NOT NULL DEFAULT 0,
  UNIQUE(owner, name));
CREATE TABLE IF NOT EXISTS records(
  zone INTEGER NOT NULL,
  name BLOB NOT NULL,
  type TEXT NOT NULL,
  change INTEGER NOT NULL,
  PRIMARY KEY(zone, name));
CREATE INDEX IF NOT EXISTS records_by_change ON records(zone, change);
CREATE TABLE IF NOT EXISTS fields(
  zone INTEGER NOT NULL,
  record BLOB NOT NULL,
  encrypted INTEGER NOT NULL,
  key TEXT NOT NULL,
  kind INTEGER NOT NULL,
  value,
  PRIMARY KEY(zone, record, encrypted, key));
CREATE TABLE IF NOT EXISTS deletions(
  zone INTEGER NOT NULL,
  name BLOB NOT NULL,
  change INTEGER NOT NULL,
  PRIMARY KEY(zone, name));
PRAGMA user_version = 1;
)sql";
constexpr std::int64_t kSchemaVersion = 1;

enum Kind : int { TextValue = 0, BytesValue = 1, IntegerValue = 2, DateValue = 3 };

// The kind stored beside a field's value. Written out explicitly, so that
// reordering Value's alternatives can never renumber existing files.
Kind kindOf(const Value& v) {
    if (std::holds_alternative<Bytes>(v)) return BytesValue;
    if (std::holds_alternative<std::int64_t>(v)) return IntegerValue;
    if (std::holds_alternative<Date>(v)) return DateValue;
    return TextValue;
}

Error sqliteError(sqlite3* db, int rc) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return cloudKitError(Code::ServiceUnavailable, "The store is busy: " + text);
        case SQLITE_FULL: return cloudKitError(Code::QuotaExceeded, "The store is full: " + text);
        default: return Error{std::string(kSqliteDomain), rc, "The store failed: " + text, nullptr};
    }
}

Error posixError(int err, const std::string& what) {
    return Error{std::string(kPosixDomain), err, what + ": " + std::strerror(err), nullptr};
}

// One use of a cached prepared statement: bindings and state are cleared when it goes.
class Query {
public:
    Query(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    Query& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
    Query& bindText(int i, std::string_view v) {
        return check(sqlite3_bind_text64(stmt_, i, v.empty() ? "" : v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
    }
    Query& bindBlob(int i, const void* data, std::size_t size) {
        // An empty blob stays a blob: binding a null pointer would store NULL.
        return check(size == 0 ? sqlite3_bind_zeroblob(stmt_, i, 0)
                               : sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_STATIC));
    }
    Query& bindName(int i, std::string_view name) { return bindBlob(i, name.data(), name.size()); }
    Query& bindValue(int i, const Value& v) {
        if (auto* s = std::get_if<std::string>(&v)) return bindText(i, *s);
        if (auto* b = std::get_if<Bytes>(&v)) return bindBlob(i, b->data(), b->size());
        if (auto* n = std::get_if<std::int64_t>(&v)) return bind(i, *n);
        return check(sqlite3_bind_double(stmt_, i, std::get<Date>(v).secondsSince1970));
    }

    /// True for a row, false at the end; the error of the statement otherwise.
    Result<bool> step() {
        if (bindError_ != SQLITE_OK) return std::unexpected(sqliteError(db_, bindError_));
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return std::unexpected(sqliteError(db_, rc));
    }
    Result<void> run() {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        return {};
    }

    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string blobText(int col) const { return std::string(blobView(col)); }
    /// Valid until the next step.
    std::string_view textView(int col) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
    }
    /// Valid until the next step.
    std::string_view blobView(int col) const {
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string_view();
    }
    /// `target` set to the value in `valueCol` of the kind in `kindCol`, in the room it already holds.
    void assignValue(int kindCol, int valueCol, Value& target) const {
        switch (integer(kindCol)) {
            case BytesValue: return assignRun<Bytes>(blobView(valueCol), target);
            case IntegerValue: target = integer(valueCol); return;
            case DateValue: target = Date{real(valueCol)}; return;
            default: return assignRun<std::string>(textView(valueCol), target);
        }
    }

private:
    // `target` made a `Run` of `bytes`, in the room of the one it holds when it holds one.
    template <class Run>
    static void assignRun(std::string_view bytes, Value& target) {
        Run* run = std::get_if<Run>(&target);
        if (!run) run = &target.emplace<Run>();
        const auto* first = reinterpret_cast<const typename Run::value_type*>(bytes.data());
        run->assign(first, first + bytes.size());
    }

    Query& check(int rc) {
        if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
        return *this;
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    int bindError_ = SQLITE_OK;
};

Result<void> makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(posixError(errno, "cannot create the folder " + partial.string()));
        }
    }
    return {};
}

// `file` in its folder's canonical form: no link, "." or ".." left in the folder part; the file's
// own name as it is.
Result<std::filesystem::path> resolveFolder(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real) return std::unexpected(posixError(errno, "cannot find the folder " + folder.string()));
    return std::filesystem::path(real.get()) / file.filename();
}

// SQLite counts all the memory it holds under a lock taken on every allocation and release, a few
// hundred a request; nothing here reads the count. Settings take only before SQLite starts: a
// process that started it already keeps counting, which costs only time.
void configureSqlite() {
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
}

class SqliteDatabase final : public Database, private RecordTable {
public:
    explicit SqliteDatabase(SqliteOptions options) : options_(std::move(options)) {}
    ~SqliteDatabase() override { closeConnection(); }

    Result<Record> fetchRecord(const RecordId& id) override {
        return inTransaction(false, [&]() -> Result<Record> {
            auto zone = zoneRow(id.zoneId);
            if (!zone) return std::unexpected(zone.error());
            if (!*zone) return std::unexpected(zoneNotFound(id.zoneId));
            auto record = load(id);
            if (!record) return std::unexpected(record.error());
            if (!*record) return std::unexpected(cloudKitError(Code::UnknownItem, "The record does not exist."));
            return std::move(**record);
        });
    }

    Result<ModifyRecordsResult> modifyRecords(const std::vector<Record>& saving,
                                              const std::vector<RecordDeletion>& deleting, SavePolicy policy,
                                              bool atomically) override {
        return inTransaction(true, [&] { return applyModify(*this, saving, deleting, policy, atomically); });
    }

    Result<ModifyZonesResult> modifyRecordZones(const std::vector<RecordZone>& saving) override {
        return inTransaction(true, [&]() -> Result<ModifyZonesResult> {
            ModifyZonesResult result;
            for (const RecordZone& zone : saving) {
                auto q = query("INSERT OR IGNORE INTO zones(owner, name) VALUES(?1, ?2)");
                if (!q) return std::unexpected(q.error());
                auto done = q->bindText(1, zone.zoneId.ownerName).bindText(2, zone.zoneId.zoneName).run();
                if (!done) return std::unexpected(done.error());
                zoneCache_.erase(zone.zoneId);
                result.saveResults.emplace(zone.zoneId, zone);
            }
            return result;
        });
    }

    Result<ZoneChanges> fetchRecordZoneChanges(const ZoneId& zoneId, const std::optional<ChangeToken>& since,
                                               const RecordWasChanged& recordWasChanged) override {
        const auto start = changeNumberAfter(since);
        if (!start) return std::unexpected(start.error());
        const std::int64_t after = *start;
        return inTransaction(false, [&]() -> Result<ZoneChanges> {
            auto zone = zoneRow(zoneId);
            if (!zone) return std::unexpected(zone.error());
            if (!*zone) return std::unexpected(zoneNotFound(zoneId));
            const auto [zoneKey, zoneChanges] = **zone;

            ZoneChanges page;
            // The page ends at the change of its last record; reading up to that change in the index's
            // order needs no sorting of the fields (documents included) it joins.
            std::int64_t last = INT64_MAX;
            if (options_.pageSize > 0) {
                auto end = query(
                    "SELECT change FROM records WHERE zone = ?1 AND change > ?2 ORDER BY change LIMIT 1 OFFSET ?3");
                if (!end) return std::unexpected(end.error());
                auto row = end->bind(1, zoneKey).bind(2, after).bind(3, options_.pageSize - 1).step();
                if (!row) return std::unexpected(row.error());
                if (*row) last = end->integer(0);
            }
            auto q = query(
                "SELECT r.name, r.type, r.change, f.encrypted, f.key, f.kind, f.value FROM records r "
                "LEFT JOIN fields f ON f.zone = r.zone AND f.record = r.name "
                "WHERE r.zone = ?1 AND r.change > ?2 AND r.change <= ?3 ORDER BY r.change");
            if (!q) return std::unexpected(q.error());
            q->bind(1, zoneKey).bind(2, after).bind(3, last);
            std::int64_t lastChange = after;
            int count = 0;
            Result<Record> record{std::in_place};
            // The identifier apart from the record, which the callee may move from.
            RecordId id{{}, zoneId};
            auto read = readRecordsInto(*q, zoneId, record, [&](std::int64_t change) {
                lastChange = change;
                ++count;
                id.recordName.assign(record->recordId.recordName);
                recordWasChanged(id, record);
            });
            if (!read) return std::unexpected(read.error());

            if (count == options_.pageSize) {
                auto more = query("SELECT EXISTS(SELECT 1 FROM records WHERE zone = ?1 AND change > ?2)");
                if (!more) return std::unexpected(more.error());
                auto row = more->bind(1, zoneKey).bind(2, lastChange).step();
                if (!row) return std::unexpected(row.error());
                page.moreComing = more->integer(0) != 0;
            }
            const std::int64_t upTo = page.moreComing ? lastChange : zoneChanges;
            auto gone =
                query("SELECT name FROM deletions WHERE zone = ?1 AND change > ?2 AND change <= ?3 ORDER BY change");
            if (!gone) return std::unexpected(gone.error());
            gone->bind(1, zoneKey).bind(2, after).bind(3, upTo);
            for (;;) {
                auto row = gone->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                page.deletions.push_back(RecordId{gone->blobText(0), zoneId});
            }
            page.changeToken = ChangeToken{std::to_string(upTo)};
            return page;
        });
    }

private:
    struct ZoneRow {
        std::int64_t key;
        std::int64_t changes;
    };

    static Error zoneNotFound(const ZoneId& zone) {
        return cloudKitError(Code::ZoneNotFound, "The zone \"" + zone.zoneName + "\" does not exist.");
    }

    Result<sqlite3*> connection() {
        if (db_) return db_;
        const std::filesystem::path& file = options_.file;
        if (file.has_parent_path()) {
            auto made = makeFolders(file.parent_path());
            if (!made) return std::unexpected(made.error());
        }
        // SQLite's no-follow flag refuses a link in any part of the path, and a home folder reached
        // through a link is common. The folder is resolved first, so that the flag (and O_NOFOLLOW
        // here) refuse only a link as the store file itself.
        auto resolved = resolveFolder(file);
        if (!resolved) return std::unexpected(resolved.error());
        // Created here rather than by SQLite so that it is private from its first byte; SQLite gives
        // its journal files the permissions of the database file.
        int fd = ::open(resolved->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::unexpected(posixError(errno, "cannot open the store " + file.string()));
        ::close(fd);

        configureSqlite();
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(resolved->c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, walBatchingVfs());
        if (rc != SQLITE_OK) {
            Error e = sqliteError(db, rc);
            sqlite3_close(db);
            return std::unexpected(e);
        }
        sqlite3_busy_timeout(db, static_cast<int>(options_.busyTimeout.count()));
        // WAL lets readers go on while another process writes; FULL makes a reply of success mean the
        // change is on disk. A request touches a few dozen pages, and "fetch" reads each page of the
        // zone once: a page cache of 256 KiB instead of SQLite's 2 MiB keeps what is used again.
        // The log is copied back into the file at SQLite's usual 1000 pages, though a request writes
        // several: a log that holds the same few pages many times makes each commit's entry in its
        // index a longer search, which costs more than the copies saved.
        // A new file gets pages of 1 KiB instead of 4: a claim or release changes one row in each of
        // six to eight b-trees, and every changed page goes whole into the log, is summed there and
        // is synced, so smaller pages make the commit that a reply waits for several times smaller.
        // A file that already has pages keeps their size (SQLite ignores the setting then).
        for (const char* sql : {"PRAGMA page_size = 1024", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL",
                                "PRAGMA cache_size = -256"}) {
            rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) {
                Error e = sqliteError(db, rc);
                sqlite3_close(db);
                return std::unexpected(e);
            }
        }
        db_ = db;
        // Only a file without the tables takes the write lock to make them, so that a process whose
        // first request only reads does not wait for another process that writes.
        auto version = schemaVersion();
        if (!version) {
            closeConnection();
            return std::unexpected(version.error());
        }
        if (*version >= kSchemaVersion) return db_;
        auto schema = inTransaction(true, [&]() -> Result<void> {
            int r = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
            if (r != SQLITE_OK) return std::unexpected(sqliteError(db_, r));
            return {};
        });
        if (!schema) {
            closeConnection();
            return std::unexpected(schema.error());
        }
        return db_;
    }

    // The version of the tables in the file (0 before they are made); a read only.
    Result<std::int64_t> schemaVersion() {
        auto q = query("PRAGMA user_version");
        if (!q) return std::unexpected(q.error());
        auto row = q->step();
        if (!row) return std::unexpected(row.error());
        return *row ? q->integer(0) : 0;
    }

    void closeConnection() {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        statements_.clear();
        if (db_) sqlite3_close(db_);
        db_ = nullptr;
        zoneCache_.clear();
        zonesVersion_ = -1;
    }

    Result<Query> query(const char* sql) {
        auto it = statements_.find(sql);
        if (it == statements_.end()) {
            sqlite3_stmt* stmt = nullptr;
            int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_, rc));
            it = statements_.emplace(sql, stmt).first;
        }
        return Result<Query>(std::in_place, db_, it->second);
    }

    Result<void> exec(const char* sql) {
        auto q = query(sql);
        if (!q) return std::unexpected(q.error());
        return q->run();
    }

    // Runs `body` in one transaction (a write transaction when `write`, taken at once so that two
    // writers never deadlock on a lock upgrade); commits when it succeeds, rolls back otherwise.
    template <class F>
    auto inTransaction(bool write, F&& body) -> decltype(body()) {
        auto db = connection();
        if (!db) return std::unexpected(db.error());
        auto begun = exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        if (!begun) return std::unexpected(begun.error());
        auto result = [&]() -> decltype(body()) {
            if (auto fresh = forgetZonesIfChanged(); !fresh) return std::unexpected(fresh.error());
            return body();
        }();
        if (result) {
            auto committed = exec("COMMIT");
            if (committed) return result;
            result = std::unexpected(committed.error());
        }
        (void)exec("ROLLBACK");
        // What was read or counted in the transaction is undone with it.
        zoneCache_.clear();
        return result;
    }

    // The zones read in earlier transactions hold as long as no other connection has written since:
    // the file's data version, read here (which also fixes the transaction's view of the file),
    // changes only with another connection's commit. A zone is looked up once instead of at every
    // request.
    Result<void> forgetZonesIfChanged() {
        auto q = query("PRAGMA data_version");
        if (!q) return std::unexpected(q.error());
        auto row = q->step();
        if (!row) return std::unexpected(row.error());
        const std::int64_t version = *row ? q->integer(0) : -1;
        if (version != zonesVersion_) zoneCache_.clear();
        zonesVersion_ = version;
        return {};
    }

    Result<std::optional<ZoneRow>> zoneRow(const ZoneId& zone) {
        if (auto it = zoneCache_.find(zone); it != zoneCache_.end()) return it->second;
        auto q = query("SELECT id, changes FROM zones WHERE owner = ?1 AND name = ?2");
        if (!q) return std::unexpected(q.error());
        auto row = q->bindText(1, zone.ownerName).bindText(2, zone.zoneName).step();
        if (!row) return std::unexpected(row.error());
        std::optional<ZoneRow> found;
        if (*row) found = ZoneRow{q->integer(0), q->integer(1)};
        // A caller naming ever new zones must not grow it without end; the tool uses one.
        if (zoneCache_.size() >= kZonesRemembered) zoneCache_.clear();
        zoneCache_[zone] = found;
        return found;
    }

    // Reads rows of (name, type, change, encrypted, key, kind, value), one per field and at least
    // one per record, grouped by record.
    template <class Sink>
    Result<void> readRecords(Query& q, const ZoneId& zone, Sink&& sink) {
        Result<Record> current{std::in_place};
        return readRecordsInto(q, zone, current, [&](std::int64_t change) { sink(std::move(*current), change); });
    }

    // The same rows, each record made in `current` (in the room of the one before, unless that was
    // moved from or replaced) and then announced to `sink` with its change.
    template <class Sink>
    Result<void> readRecordsInto(Query& q, const ZoneId& zone, Result<Record>& current, Sink&& sink) {
        // The fields set for the record being read, in each of its two sets; the others are left
        // from the record before (the table's key makes each field's row one of a kind). A record
        // may hold any number of fields: what is left is found in one walk through the fields in
        // their order, not by a search for each.
        std::vector<Fields::iterator> set[2];
        bool reading = false;
        std::int64_t currentChange = 0;
        const auto finish = [&] {
            Record& r = *current;
            for (int encrypted = 0; encrypted < 2; ++encrypted) {
                Fields& fields = encrypted ? r.encryptedValues : r.values;
                std::vector<Fields::iterator>& kept = set[encrypted];
                if (fields.size() == kept.size()) continue;
                std::ranges::sort(kept, fields.key_comp(),
                                  [](Fields::iterator it) -> const std::string& { return it->first; });
                auto next = kept.begin();
                for (auto it = fields.begin(); it != fields.end();) {
                    if (next != kept.end() && *next == it) {
                        ++next;
                        ++it;
                    } else {
                        it = fields.erase(it);
                    }
                }
            }
            reading = false;
            sink(currentChange);
        };
        for (;;) {
            auto row = q.step();
            if (!row) return std::unexpected(row.error());
            const std::string_view name = *row ? q.blobView(0) : std::string_view();
            if (reading && (!*row || name != current->recordId.recordName)) finish();
            if (!*row) return {};
            if (!reading) {
                reading = true;
                if (!current) current.emplace();
                Record& r = *current;
                currentChange = q.integer(2);
                r.recordType.assign(q.textView(1));
                r.recordId.recordName.assign(name);
                r.recordId.zoneId = zone;
                char tag[24];
                const auto written = std::to_chars(tag, tag + sizeof tag, currentChange);
                if (!r.recordChangeTag) r.recordChangeTag.emplace();
                r.recordChangeTag->assign(tag, written.ptr);
                set[0].clear();
                set[1].clear();
            }
            if (!q.isNull(4)) {
                const int encrypted = q.integer(3) ? 1 : 0;
                Fields& target = encrypted ? current->encryptedValues : current->values;
                const std::string_view key = q.textView(4);
                auto it = target.find(key);
                if (it == target.end()) it = target.emplace(std::string(key), Value{}).first;
                q.assignValue(5, 6, it->second);
                set[encrypted].push_back(it);
            }
        }
    }

    // The zone's next change number. The zone's row was read in this write transaction, which no
    // other connection can change meanwhile, so the number is counted here: a RETURNING clause
    // would have SQLite build a table and a statement journal for it on every change.
    Result<std::int64_t> nextChange(const ZoneId& zone) {
        auto row = zoneRow(zone);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(zoneNotFound(zone));
        const std::int64_t next = (*row)->changes + 1;
        auto q = query("UPDATE zones SET changes = ?2 WHERE id = ?1");
        if (!q) return std::unexpected(q.error());
        if (auto r = q->bind(1, (*row)->key).bind(2, next).run(); !r) return std::unexpected(r.error());
        zoneCache_[zone]->changes = next;
        return next;
    }

    // RecordTable, used by applyModify inside a write transaction.
    Result<bool> zoneExists(const ZoneId& zone) override {
        auto row = zoneRow(zone);
        if (!row) return std::unexpected(row.error());
        return row->has_value();
    }

    Result<std::optional<Record>> load(const RecordId& id) override {
        auto zone = zoneRow(id.zoneId);
        if (!zone) return std::unexpected(zone.error());
        if (!*zone) return std::optional<Record>{};
        auto q = query(
            "SELECT r.name, r.type, r.change, f.encrypted, f.key, f.kind, f.value FROM records r "
            "LEFT JOIN fields f ON f.zone = r.zone AND f.record = r.name WHERE r.zone = ?1 AND r.name = ?2");
        if (!q) return std::unexpected(q.error());
        q->bind(1, (*zone)->key).bindName(2, id.recordName);
        std::optional<Record> found;
        auto read = readRecords(*q, id.zoneId, [&](Record r, std::int64_t) { found = std::move(r); });
        if (!read) return std::unexpected(read.error());
        return found;
    }

    Result<std::optional<Record>> loadHead(const RecordId& id) override {
        auto zone = zoneRow(id.zoneId);
        if (!zone) return std::unexpected(zone.error());
        if (!*zone) return std::optional<Record>{};
        auto q = query("SELECT type, change FROM records WHERE zone = ?1 AND name = ?2");
        if (!q) return std::unexpected(q.error());
        auto row = q->bind(1, (*zone)->key).bindName(2, id.recordName).step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<Record>{};
        return Record{std::string(q->textView(0)), id, {}, {}, std::to_string(q->integer(1))};
    }

    Result<Record> store(const Record& record) override {
        auto zone = zoneRow(record.recordId.zoneId);
        if (!zone) return std::unexpected(zone.error());
        if (!*zone) return std::unexpected(zoneNotFound(record.recordId.zoneId));
        const std::int64_t zoneKey = (*zone)->key;
        auto change = nextChange(record.recordId.zoneId);
        if (!change) return std::unexpected(change.error());
        const std::string& name = record.recordId.recordName;

        auto put = query("INSERT OR REPLACE INTO records(zone, name, type, change) VALUES(?1, ?2, ?3, ?4)");
        if (!put) return std::unexpected(put.error());
        if (auto r = put->bind(1, zoneKey).bindName(2, name).bindText(3, record.recordType).bind(4, *change).run();
            !r) {
            return std::unexpected(r.error());
        }
        for (const char* sql : {"DELETE FROM fields WHERE zone = ?1 AND record = ?2",
                                "DELETE FROM deletions WHERE zone = ?1 AND name = ?2"}) {
            auto q = query(sql);
            if (!q) return std::unexpected(q.error());
            if (auto r = q->bind(1, zoneKey).bindName(2, name).run(); !r) return std::unexpected(r.error());
        }
        for (const auto& [fields, encrypted] : {std::pair{&record.values, 0}, std::pair{&record.encryptedValues, 1}}) {
            for (const auto& [key, value] : *fields) {
                auto q = query(
                    "INSERT INTO fields(zone, record, encrypted, key, kind, value) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
                if (!q) return std::unexpected(q.error());
                q->bind(1, zoneKey).bindName(2, name).bind(3, encrypted).bindText(4, key);
                q->bind(5, static_cast<std::int64_t>(kindOf(value))).bindValue(6, value);
                if (auto r = q->run(); !r) return std::unexpected(r.error());
            }
        }
        Record stored = record;
        stored.recordChangeTag = std::to_string(*change);
        return stored;
    }

    Result<void> erase(const RecordId& id) override {
        auto zone = zoneRow(id.zoneId);
        if (!zone) return std::unexpected(zone.error());
        if (!*zone) return std::unexpected(zoneNotFound(id.zoneId));
        const std::int64_t zoneKey = (*zone)->key;
        auto gone = query("DELETE FROM records WHERE zone = ?1 AND name = ?2");
        if (!gone) return std::unexpected(gone.error());
        if (auto r = gone->bind(1, zoneKey).bindName(2, id.recordName).run(); !r) return std::unexpected(r.error());
        if (sqlite3_changes64(db_) == 0) return {};
        auto fields = query("DELETE FROM fields WHERE zone = ?1 AND record = ?2");
        if (!fields) return std::unexpected(fields.error());
        if (auto r = fields->bind(1, zoneKey).bindName(2, id.recordName).run(); !r) return std::unexpected(r.error());
        auto change = nextChange(id.zoneId);
        if (!change) return std::unexpected(change.error());
        auto tomb = query("INSERT OR REPLACE INTO deletions(zone, name, change) VALUES(?1, ?2, ?3)");
        if (!tomb) return std::unexpected(tomb.error());
        return tomb->bind(1, zoneKey).bindName(2, id.recordName).bind(3, *change).run();
    }

    SqliteOptions options_;
    sqlite3* db_ = nullptr;
    std::map<const char*, sqlite3_stmt*> statements_;
    std::map<ZoneId, std::optional<ZoneRow>> zoneCache_;
    std::int64_t zonesVersion_ = -1;
    static constexpr std::size_t kZonesRemembered = 64;
};

class SqliteContainer final : public Container {
public:
    SqliteContainer(std::string id, SqliteOptions options) : id_(std::move(id)), database_(std::move(options)) {}
    const std::string& containerIdentifier() const override { return id_; }
    Result<AccountStatus> accountStatus() override { return AccountStatus::Available; }
    Database& privateCloudDatabase() override { return database_; }

private:
    std::string id_;
    SqliteDatabase database_;
};

std::string fileNameFor(const std::string& containerId) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : containerId) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + ".sqlite";
}

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::shared_ptr<Container> openSqliteContainer(std::string containerId, SqliteOptions options) {
    return std::make_shared<SqliteContainer>(std::move(containerId), std::move(options));
}

std::filesystem::path defaultStorePath(const std::string& containerId) {
    if (const char* override = std::getenv(kStoreEnvironmentVariable); override && *override) return override;
    std::filesystem::path home = homeFolder();
    if (home.empty()) return {};
    return home / "Library" / "Application Support" / "clipvane-sync" / fileNameFor(containerId);
}

}  // namespace cloud
