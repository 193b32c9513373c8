#include "postgres_store.hpp"

#include <libpq-fe.h>
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include "modify.hpp"

namespace cloud {
namespace {

constexpr std::string_view kPostgresDomain = "PostgreSQLErrorDomain";

// A URI's "connect_timeout" beyond a day is taken as a day.
constexpr long kLongestConnectTimeout = 86400;

// Tables, in a schema of their own so that they share a database with anything else:
// zones (one row a zone of one container and login, with the number of its last change), records
// (one row a record; the zone's change that last wrote it doubles as its change tag; the fields
// encoded by encodeFields) and deletions (tombstones, so a reading from a change token sees removed
// records). Names and types are bytes: a record name may hold any byte, NUL included, which a
// PostgreSQL text cannot.
constexpr std::int64_t kSchemaVersion = 1;
constexpr const char* kSchema = R"sql(
CREATE SCHEMA IF NOT EXISTS clipvane_sync;
CREATE TABLE clipvane_sync.schema_version(version integer NOT NULL);
CREATE TABLE clipvane_sync.zones(
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  container bytea NOT NULL,
  account text NOT NULL,
  owner bytea NOT NULL,
  name bytea NOT NULL,
  changes bigint NOT NULL DEFAULT 0,
  UNIQUE(container, account, owner, name));
CREATE TABLE clipvane_sync.records(
  zone bigint NOT NULL REFERENCES clipvane_sync.zones(id),
  name bytea NOT NULL,
  type bytea NOT NULL,
  change bigint NOT NULL,
  plain bytea NOT NULL,
  encrypted bytea NOT NULL,
  PRIMARY KEY(zone, name));
CREATE INDEX records_by_change ON clipvane_sync.records(zone, change);
CREATE TABLE clipvane_sync.deletions(
  zone bigint NOT NULL REFERENCES clipvane_sync.zones(id),
  name bytea NOT NULL,
  change bigint NOT NULL,
  PRIMARY KEY(zone, name));
CREATE INDEX deletions_by_change ON clipvane_sync.deletions(zone, change);
INSERT INTO clipvane_sync.schema_version VALUES (1);
)sql";

// Type identifiers of the parameters, as PostgreSQL numbers them.
enum Oid8 : Oid { BoolOid = 16, ByteaOid = 17, Int8Oid = 20 };

// ---- field encoding: per entry the key's length (4 bytes) and bytes, the kind (1 byte), then a
// text or bytes as length (4 bytes) and bytes, an integer as 8 bytes, a date as the 8 bytes of
// its double; every number big-endian.

enum Kind : std::uint8_t { TextValue = 0, BytesValue = 1, IntegerValue = 2, DateValue = 3 };

void put32(std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
void put64(std::string& out, std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}
std::uint64_t get64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
std::uint32_t get32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string encodeFields(const Fields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        put32(out, static_cast<std::uint32_t>(key.size()));
        out += key;
        out += static_cast<char>(value.index());
        if (auto* s = std::get_if<std::string>(&value)) {
            put32(out, static_cast<std::uint32_t>(s->size()));
            out += *s;
        } else if (auto* b = std::get_if<Bytes>(&value)) {
            put32(out, static_cast<std::uint32_t>(b->size()));
            out.append(reinterpret_cast<const char*>(b->data()), b->size());
        } else if (auto* n = std::get_if<std::int64_t>(&value)) {
            put64(out, static_cast<std::uint64_t>(*n));
        } else {
            put64(out, std::bit_cast<std::uint64_t>(std::get<Date>(value).secondsSince1970));
        }
    }
    return out;
}

std::optional<Fields> decodeFields(std::string_view in) {
    Fields fields;
    std::size_t at = 0;
    const auto take = [&](std::size_t n) -> const char* {
        if (in.size() - at < n) return nullptr;
        const char* p = in.data() + at;
        at += n;
        return p;
    };
    while (at < in.size()) {
        const char* len = take(4);
        if (!len) return std::nullopt;
        const std::uint32_t keySize = get32(len);
        const char* key = take(keySize);
        const char* kind = key ? take(1) : nullptr;
        if (!kind) return std::nullopt;
        Value value;
        switch (static_cast<std::uint8_t>(*kind)) {
            case TextValue:
            case BytesValue: {
                const char* n = take(4);
                const char* p = n ? take(get32(n)) : nullptr;
                if (!p) return std::nullopt;
                if (*kind == TextValue) {
                    value = std::string(p, get32(n));
                } else {
                    value = Bytes(reinterpret_cast<const std::uint8_t*>(p),
                                  reinterpret_cast<const std::uint8_t*>(p) + get32(n));
                }
                break;
            }
            case IntegerValue:
            case DateValue: {
                const char* p = take(8);
                if (!p) return std::nullopt;
                if (*kind == IntegerValue) {
                    value = static_cast<std::int64_t>(get64(p));
                } else {
                    value = Date{std::bit_cast<double>(get64(p))};
                }
                break;
            }
            default: return std::nullopt;
        }
        fields.insert_or_assign(std::string(key, keySize), std::move(value));
    }
    return fields;
}

// ---- the password and error texts

// Every form in which the URI's password could appear in a text: as written in the URI (its user
// information or a "password" query parameter) and decoded.
std::vector<std::string> secretsOf(const std::string& uri) {
    std::vector<std::string> secrets;
    if (PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr)) {
        for (PQconninfoOption* o = options; o->keyword; ++o) {
            if (o->val && *o->val && std::strcmp(o->keyword, "password") == 0) secrets.emplace_back(o->val);
        }
        PQconninfoFree(options);
    }
    const std::size_t scheme = uri.find("://");
    if (scheme != std::string::npos) {
        const std::size_t start = scheme + 3;
        const std::size_t end = uri.find_first_of("/?", start);
        const std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t at = authority.rfind('@');
        if (at != std::string::npos) {
            const std::size_t colon = authority.find(':');
            if (colon < at && colon + 1 < at) secrets.push_back(authority.substr(colon + 1, at - colon - 1));
        }
    }
    for (std::size_t p = uri.find("password="); p != std::string::npos; p = uri.find("password=", p + 1)) {
        const std::size_t start = p + 9;
        const std::size_t end = uri.find('&', start);
        std::string raw = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!raw.empty()) secrets.push_back(std::move(raw));
    }
    // Longest first, so that a password holding another one is hidden whole.
    std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
        for (std::size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 8))
            text.replace(p, s.size(), "********");
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

Error postgresError(std::string text) { return Error{std::string(kPostgresDomain), 0, std::move(text), nullptr}; }

Error zoneNotFound(const ZoneId& zone) {
    return cloudKitError(Code::ZoneNotFound, "The zone \"" + zone.zoneName + "\" does not exist.");
}

// ---- statements

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The parameters of one statement, all sent in binary form.
class Params {
public:
    Params& integer(std::int64_t v) {
        std::string s;
        put64(s, static_cast<std::uint64_t>(v));
        return add(Int8Oid, std::move(s));
    }
    Params& bytes(std::string_view v) { return add(ByteaOid, std::string(v)); }
    Params& bytes(const Bytes& v) { return add(ByteaOid, std::string(v.begin(), v.end())); }

    int size() const { return static_cast<int>(values_.size()); }
    const std::vector<Oid>& types() const { return types_; }
    std::vector<const char*> pointers() const {
        std::vector<const char*> p;
        for (const auto& v : values_) p.push_back(v.data());
        return p;
    }
    std::vector<int> lengths() const {
        std::vector<int> l;
        for (const auto& v : values_) l.push_back(static_cast<int>(v.size()));
        return l;
    }

private:
    Params& add(Oid type, std::string value) {
        types_.push_back(type);
        values_.push_back(std::move(value));
        return *this;
    }
    std::vector<Oid> types_;
    std::vector<std::string> values_;
};

// The rows of a statement's answer, every column in binary form.
class Rows {
public:
    explicit Rows(ResultPtr r) : r_(std::move(r)) {}
    int count() const { return PQntuples(r_.get()); }
    std::int64_t integer(int row, int col) const {
        return static_cast<std::int64_t>(get64(PQgetvalue(r_.get(), row, col)));
    }
    bool boolean(int row, int col) const { return *PQgetvalue(r_.get(), row, col) != 0; }
    std::string_view bytes(int row, int col) const {
        return {PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
    }
    bool isNull(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }

private:
    ResultPtr r_;
};

struct ConnectionDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};

class PostgresDatabase final : public Database, private RecordTable {
public:
    PostgresDatabase(std::string containerId, PostgresOptions options)
        : containerId_(std::move(containerId)), options_(std::move(options)), secrets_(secretsOf(options_.uri)) {}

    // Logs in and has the server answer once: a connection held since an earlier request says
    // nothing of whether the server is still there.
    Result<AccountStatus> accountStatus() {
        auto asked = onConnection(false, [&](bool&) { return run("SELECT 1", Params()); });
        if (asked) return AccountStatus::Available;
        if (asked.error().is(Code::NotAuthenticated)) return AccountStatus::NoAccount;
        return std::unexpected(asked.error());
    }

    Result<Record> fetchRecord(const RecordId& id) override {
        return inTransaction(false, [&]() -> Result<Record> {
            auto record = load(id);
            if (!record) return std::unexpected(record.error());
            if (*record) return std::move(**record);
            auto zone = zoneRow(id.zoneId);
            if (!zone) return std::unexpected(zone.error());
            if (!*zone) return std::unexpected(zoneNotFound(id.zoneId));
            return std::unexpected(cloudKitError(Code::UnknownItem, "The record does not exist."));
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
                auto done = run(
                    "INSERT INTO clipvane_sync.zones(container, account, owner, name) VALUES($1, session_user, $2, $3) "
                    "ON CONFLICT DO NOTHING",
                    Params().bytes(containerId_).bytes(zone.zoneId.ownerName).bytes(zone.zoneId.zoneName));
                if (!done) return std::unexpected(done.error());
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
        // One snapshot for the whole page: the records, the zone's last change and the deletions
        // agree with each other. Changes in a zone commit in the order of their numbers (the zone row
        // is locked from the first change number to the commit), so a snapshot holds every change up
        // to its newest one and a page never skips one.
        return inTransaction(false, [&]() -> Result<ZoneChanges> {
            auto zone = zoneRow(zoneId);
            if (!zone) return std::unexpected(zone.error());
            if (!*zone) return std::unexpected(zoneNotFound(zoneId));
            const auto [zoneKey, zoneChanges] = **zone;

            auto rows = query(
                "SELECT name, type, change, plain, encrypted FROM clipvane_sync.records "
                "WHERE zone = $1 AND change > $2 ORDER BY change LIMIT $3",
                Params().integer(zoneKey).integer(after).integer(options_.pageSize + 1));
            if (!rows) return std::unexpected(rows.error());
            ZoneChanges page;
            const int count = std::min(rows->count(), options_.pageSize);
            page.moreComing = rows->count() > options_.pageSize;
            std::int64_t lastChange = after;
            for (int i = 0; i < count; ++i) {
                RecordId id{std::string(rows->bytes(i, 0)), zoneId};
                lastChange = rows->integer(i, 2);
                auto record = recordFrom(*rows, i, 1, id);
                recordWasChanged(id, record);
            }
            const std::int64_t upTo = page.moreComing ? lastChange : zoneChanges;
            auto gone = query(
                "SELECT name FROM clipvane_sync.deletions WHERE zone = $1 AND change > $2 AND change <= $3 ORDER BY "
                "change",
                Params().integer(zoneKey).integer(after).integer(upTo));
            if (!gone) return std::unexpected(gone.error());
            for (int i = 0; i < gone->count(); ++i)
                page.deletions.push_back(RecordId{std::string(gone->bytes(i, 0)), zoneId});
            page.changeToken = ChangeToken{std::to_string(upTo)};
            return page;
        });
    }

private:
    struct ZoneRow {
        std::int64_t key;
        std::int64_t changes;
    };

    // ---- connection

    // Why the last statement failed, beyond its mapped error. Silent: the server did not answer in
    // time and its connection was dropped.
    enum class Failure { None, Conflict, Lost, Silent };

    Error errorOf(const PGresult* r) {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        const std::string sqlState = state ? state : "";
        const std::string text = withoutSecrets(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_.get()), secrets_);
        if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK || sqlState.starts_with("08") || sqlState == "57P01" ||
            sqlState == "57P02" || sqlState == "57P03") {
            failure_ = Failure::Lost;
            return cloudKitError(Code::NetworkFailure, "The connection to the store was lost: " + text);
        }
        if (sqlState == "40001" || sqlState == "40P01") {
            failure_ = Failure::Conflict;
            return cloudKitError(Code::ServiceUnavailable, "The store is busy: " + text);
        }
        // A lock waited for to the end of the lock time-out (55P03) is held by another machine that
        // long: waiting again would only multiply the wait.
        if (sqlState == "55P03" || sqlState == "53300")
            return cloudKitError(Code::ServiceUnavailable, "The store is busy: " + text);
        if (sqlState == "53100") return cloudKitError(Code::QuotaExceeded, "The store is full: " + text);
        if (sqlState.starts_with("28"))
            return cloudKitError(Code::NotAuthenticated, "The store refused the login: " + text);
        if (sqlState == "42501") return cloudKitError(Code::PermissionFailure, "The store refused access: " + text);
        return postgresError("The store failed: " + text);
    }

    // A connection that is logged in, without looking at the tables.
    Result<PGconn*> connect() {
        if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return conn_.get();
        drop();
        // libpq's own parse error may quote the URI, password and all: it is not passed on.
        if (PQconninfoOption* parsed = PQconninfoParse(options_.uri.c_str(), nullptr)) {
            PQconninfoFree(parsed);
        } else {
            return std::unexpected(postgresError("The store setting is not a valid PostgreSQL connection URI."));
        }
        // The URI's own settings come after these defaults and so win over them. Keep-alives, and a
        // bound on how long sent data may go unacknowledged, let the system notice a lost network
        // while the tool waits.
        const std::string unacknowledged = std::to_string(options_.replyTimeout.count());
        const char* keys[] = {"application_name", "keepalives",       "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
        const char* values[] = {"clipvane-sync",      "1",    "30", "10", "3", unacknowledged.c_str(),
                                options_.uri.c_str(), nullptr};
        conn_.reset(PQconnectStartParams(keys, values, 1));
        if (!conn_) return std::unexpected(postgresError("Out of memory."));
        // Notices would go to standard error, which the tool keeps empty; the server may send one
        // before the log-in is complete.
        PQsetNoticeProcessor(
            conn_.get(), [](void*, const char*) {}, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + connectTimeout();
        bool timedOut = false;
        for (auto state = PGRES_POLLING_WRITING;
             PQstatus(conn_.get()) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED;
             state = PQconnectPoll(conn_.get())) {
            if (!waitForSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
                timedOut = true;
                break;
            }
        }
        if (timedOut || PQstatus(conn_.get()) != CONNECTION_OK) {
            const std::string text =
                timedOut ? "timeout expired" : withoutSecrets(PQerrorMessage(conn_.get()), secrets_);
            // The server asked for a password and refused the one given (or none was given): the login
            // is what cannot be used, not the network.
            const bool login =
                !timedOut && (PQconnectionNeedsPassword(conn_.get()) || PQconnectionUsedPassword(conn_.get()));
            drop();
            if (login)
                return std::unexpected(cloudKitError(Code::NotAuthenticated, "The store refused the login: " + text));
            return std::unexpected(cloudKitError(Code::NetworkUnavailable, "The store cannot be reached: " + text));
        }
        // Statements are sent without blocking, so that the wait for a server that takes nothing
        // more is bounded too.
        if (PQsetnonblocking(conn_.get(), 1) != 0) {
            drop();
            return std::unexpected(postgresError("The connection to the store cannot be used without blocking."));
        }
        // A machine that vanishes in the middle of a transaction must not keep the zone locked for
        // long: the server ends such a transaction itself.
        const std::string settings = "SET lock_timeout = " + std::to_string(options_.lockTimeout.count()) +
                                     "; SET idle_in_transaction_session_timeout = 60000";
        if (auto set = command(settings.c_str()); !set) {
            drop();
            return std::unexpected(set.error());
        }
        return conn_.get();
    }

    // How long logging in may take: the URI's "connect_timeout" when it sets one (in seconds, at
    // least 2, as libpq reads it), else the option.
    std::chrono::milliseconds connectTimeout() const {
        std::chrono::milliseconds timeout = options_.connectTimeout;
        PQconninfoOption* info = PQconninfo(conn_.get());
        for (PQconninfoOption* o = info; o && o->keyword; ++o) {
            if (std::strcmp(o->keyword, "connect_timeout") != 0 || !o->val) continue;
            char* end = nullptr;
            const long seconds = std::strtol(o->val, &end, 10);
            if (end != o->val && *end == '\0' && seconds > 0)
                timeout = std::chrono::seconds(std::clamp(seconds, 2L, kLongestConnectTimeout));
        }
        PQconninfoFree(info);
        return timeout;
    }

    // Waits until the connection's socket is ready for `events`: what it is ready for (poll's
    // revents), or 0 when `deadline` passes first. A socket that cannot be waited on counts as
    // ready for anything: libpq then tells what is wrong.
    short waitForSocket(short events, std::chrono::steady_clock::time_point deadline) const {
        // TLS may hold bytes of the server's already taken from the socket, which then shows none:
        // libpq reads them only when asked (as its own waits know).
        if (events & POLLIN) {
            // OpenSSL's count is looked up in the process, not linked: a run that never uses TLS
            // maps no TLS library (see libpq_on_first_use.cpp), and a TLS connection has loaded it.
            if (const void* tls = PQsslStruct(conn_.get(), "OpenSSL")) {
                using Pending = int (*)(const void*);
                static const auto pending = reinterpret_cast<Pending>(::dlsym(RTLD_DEFAULT, "SSL_pending"));
                if (pending && pending(tls) > 0) return POLLIN;
            }
        }
        pollfd p{PQsocket(conn_.get()), events, 0};
        if (p.fd < 0) return POLLNVAL;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return 0;
            const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
            if (n > 0) return p.revents;
            if (n < 0 && errno != EINTR) return POLLERR;
        }
    }

    // A connection whose tables exist in the version this code knows.
    Result<PGconn*> ready() {
        auto c = connect();
        if (!c || schemaChecked_) return c;
        auto version = schemaVersion();
        if (version && *version == 0) {
            // The first machine makes the tables; the lock makes another one that starts meanwhile wait,
            // and its transaction, begun after the lock, sees the tables made.
            auto locked = query("SELECT pg_advisory_lock(7432001)", Params());
            if (!locked) return std::unexpected(locked.error());
            auto made = transaction(true, [&]() -> Result<void> {
                auto again = schemaVersion();
                if (!again) return std::unexpected(again.error());
                if (*again != 0) return {};
                return command(kSchema);
            });
            auto unlocked = query("SELECT pg_advisory_unlock(7432001)", Params());
            if (!made) return std::unexpected(made.error());
            if (!unlocked) return std::unexpected(unlocked.error());
            version = schemaVersion();
        }
        if (!version) return std::unexpected(version.error());
        if (*version != kSchemaVersion) {
            return std::unexpected(postgresError("The store's tables are of version " + std::to_string(*version) +
                                                 ", which this clipvane-sync does not know."));
        }
        schemaChecked_ = true;
        return c;
    }

    // The version of the tables (0 before they are made).
    Result<std::int64_t> schemaVersion() {
        auto exists = query("SELECT to_regclass('clipvane_sync.schema_version') IS NOT NULL", Params());
        if (!exists) return std::unexpected(exists.error());
        if (!exists->boolean(0, 0)) return 0;
        auto version = query("SELECT coalesce(max(version), 0)::bigint FROM clipvane_sync.schema_version", Params());
        if (!version) return std::unexpected(version.error());
        return version->integer(0, 0);
    }

    void drop() {
        conn_.reset();
        prepared_.clear();
        schemaChecked_ = false;
    }

    // Sends what a PQsend call queued (`queued` is its outcome) and collects the answer without
    // ever blocking: a server that neither takes nor sends anything for the reply time-out
    // (stopped, or cut off without a word) is given up and its connection dropped. The answer is
    // the statement's first error, else its last result; none when nothing could be sent (libpq's
    // error message tells why).
    Result<ResultPtr> exchange(int queued) {
        if (!queued) return ResultPtr();
        const auto later = [&] { return std::chrono::steady_clock::now() + options_.replyTimeout; };
        auto deadline = later();
        // The server may answer before it has taken all (an error): its answer is read meanwhile,
        // so that neither side waits for the other.
        while (PQflush(conn_.get()) > 0) {
            const short ready = waitForSocket(POLLIN | POLLOUT, deadline);
            if (!ready) return silent();
            deadline = later();
            if ((ready & ~POLLOUT) && !PQconsumeInput(conn_.get())) break;
        }
        ResultPtr answer;
        for (;;) {
            while (PQisBusy(conn_.get())) {
                if (!waitForSocket(POLLIN, deadline)) return silent();
                deadline = later();
                // A connection that failed is no longer busy: libpq reports the failure as a result.
                if (!PQconsumeInput(conn_.get())) break;
            }
            ResultPtr r(PQgetResult(conn_.get()));
            if (!r) return answer;
            if (!answer || PQresultStatus(answer.get()) != PGRES_FATAL_ERROR) answer = std::move(r);
        }
    }

    std::unexpected<Error> silent() {
        drop();
        failure_ = Failure::Silent;
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(options_.replyTimeout).count();
        return std::unexpected(cloudKitError(
            Code::NetworkFailure,
            "The store did not answer for " + std::to_string(seconds) + " s: the connection was dropped."));
    }

    // Runs one statement (prepared once per connection) and returns its rows.
    Result<Rows> query(const char* sql, const Params& params) {
        failure_ = Failure::None;
        auto it = prepared_.find(sql);
        if (it == prepared_.end()) {
            const std::string name = "s" + std::to_string(prepared_.size());
            auto r = exchange(PQsendPrepare(conn_.get(), name.c_str(), sql, params.size(), params.types().data()));
            if (!r) return std::unexpected(r.error());
            if (PQresultStatus(r->get()) != PGRES_COMMAND_OK) return std::unexpected(errorOf(r->get()));
            it = prepared_.emplace(sql, name).first;
        }
        const auto pointers = params.pointers();
        const auto lengths = params.lengths();
        const std::vector<int> formats(static_cast<std::size_t>(params.size()), 1);
        auto r = exchange(PQsendQueryPrepared(conn_.get(), it->second.c_str(), params.size(), pointers.data(),
                                              lengths.data(), formats.data(), 1));
        if (!r) return std::unexpected(r.error());
        const ExecStatusType status = PQresultStatus(r->get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::unexpected(errorOf(r->get()));
        return Rows(std::move(*r));
    }

    Result<void> run(const char* sql, const Params& params) {
        auto rows = query(sql, params);
        if (!rows) return std::unexpected(rows.error());
        return {};
    }

    // Runs statements without parameters or rows.
    Result<void> command(const char* sql) {
        failure_ = Failure::None;
        auto r = exchange(PQsendQuery(conn_.get(), sql));
        if (!r) return std::unexpected(r.error());
        if (PQresultStatus(r->get()) != PGRES_COMMAND_OK) return std::unexpected(errorOf(r->get()));
        return {};
    }

    // Runs `body` in one transaction on the current connection: commits when it succeeds, rolls
    // back otherwise. `started` tells whether the server took the transaction's first statement.
    template <class F>
    auto transaction(bool write, F&& body, bool* started = nullptr) -> decltype(body()) {
        auto begun = command(write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        if (!begun) return std::unexpected(begun.error());
        if (started) *started = true;
        writing_ = write;
        zoneCache_.clear();
        auto result = body();
        if (result) {
            auto committed = command("COMMIT");
            if (committed) return result;
            result = std::unexpected(committed.error());
        }
        const Failure why = failure_;
        if (PQstatus(conn_.get()) == CONNECTION_OK) (void)command("ROLLBACK");
        failure_ = why;
        return result;
    }

    // Runs `attempt` on a logged-in connection, whose tables are checked when `tables`. A
    // connection found dead before the server took anything of the attempt (the server restarted
    // since the last request) is replaced once, since nothing was done yet; the attempt sets its
    // argument once the server has taken something.
    template <class F>
    auto onConnection(bool tables, F&& attempt) -> decltype(attempt(std::declval<bool&>())) {
        for (bool reconnected = false;;) {
            const bool reused = conn_ != nullptr;
            auto c = tables ? ready() : connect();
            if (!c) return std::unexpected(c.error());
            bool started = false;
            auto result = attempt(started);
            if (result || failure_ != Failure::Lost) return result;
            drop();
            if (started || !reused || reconnected) return result;
            reconnected = true;
        }
    }

    // A transaction on a ready connection; one undone by a conflict is tried again, a bounded
    // number of times.
    template <class F>
    auto inTransaction(bool write, F&& body) -> decltype(body()) {
        for (int attempt = 1;; ++attempt) {
            auto result = onConnection(true, [&](bool& started) { return transaction(write, body, &started); });
            if (result || failure_ != Failure::Conflict || attempt >= options_.conflictAttempts) return result;
            std::this_thread::sleep_for(options_.conflictBackoff * attempt);
        }
    }

    // ---- records

    Result<std::optional<ZoneRow>> zoneRow(const ZoneId& zone) {
        if (auto it = zoneCache_.find(zone); it != zoneCache_.end()) return it->second;
        // A writer locks the zone before it reads anything in it, so that every check it makes holds
        // until it commits, and its change numbers commit in order.
        auto rows = query(writing_ ? "SELECT id, changes FROM clipvane_sync.zones WHERE container = $1 AND "
                                     "account = session_user AND owner = $2 AND name = $3 FOR NO KEY UPDATE"
                                   : "SELECT id, changes FROM clipvane_sync.zones WHERE container = $1 AND "
                                     "account = session_user AND owner = $2 AND name = $3",
                          Params().bytes(containerId_).bytes(zone.ownerName).bytes(zone.zoneName));
        if (!rows) return std::unexpected(rows.error());
        std::optional<ZoneRow> found;
        if (rows->count() > 0) found = ZoneRow{rows->integer(0, 0), rows->integer(0, 1)};
        zoneCache_[zone] = found;
        return found;
    }

    // The record in columns type, change, plain, encrypted from `first` on.
    static Result<Record> recordFrom(const Rows& rows, int row, int first, const RecordId& id) {
        auto plain = decodeFields(rows.bytes(row, first + 2));
        auto encrypted = decodeFields(rows.bytes(row, first + 3));
        if (!plain || !encrypted)
            return std::unexpected(cloudKitError(Code::InternalError, "A stored record cannot be read."));
        return Record{std::string(rows.bytes(row, first)), id, std::move(*plain), std::move(*encrypted),
                      std::to_string(rows.integer(row, first + 1))};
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
        auto rows = query(writing_ ? "SELECT type, change, plain, encrypted FROM clipvane_sync.records "
                                     "WHERE zone = $1 AND name = $2 FOR UPDATE"
                                   : "SELECT type, change, plain, encrypted FROM clipvane_sync.records "
                                     "WHERE zone = $1 AND name = $2",
                          Params().integer((*zone)->key).bytes(id.recordName));
        if (!rows) return std::unexpected(rows.error());
        if (rows->count() == 0) return std::optional<Record>{};
        auto record = recordFrom(*rows, 0, 0, id);
        if (!record) return std::unexpected(record.error());
        return std::optional<Record>(std::move(*record));
    }

    Result<Record> store(const Record& record) override {
        auto zone = zoneRow(record.recordId.zoneId);
        if (!zone) return std::unexpected(zone.error());
        if (!*zone) return std::unexpected(zoneNotFound(record.recordId.zoneId));
        auto rows = query(
            "WITH c AS (UPDATE clipvane_sync.zones SET changes = changes + 1 WHERE id = $1 RETURNING changes), "
            "tomb AS (DELETE FROM clipvane_sync.deletions WHERE zone = $1 AND name = $2) "
            "INSERT INTO clipvane_sync.records(zone, name, type, change, plain, encrypted) "
            "SELECT $1, $2, $3, c.changes, $4, $5 FROM c "
            "ON CONFLICT (zone, name) DO UPDATE SET type = EXCLUDED.type, change = EXCLUDED.change, "
            "plain = EXCLUDED.plain, encrypted = EXCLUDED.encrypted RETURNING change",
            Params()
                .integer((*zone)->key)
                .bytes(record.recordId.recordName)
                .bytes(record.recordType)
                .bytes(encodeFields(record.values))
                .bytes(encodeFields(record.encryptedValues)));
        if (!rows) return std::unexpected(rows.error());
        if (rows->count() != 1) return std::unexpected(postgresError("The store did not write the record."));
        Record stored = record;
        stored.recordChangeTag = std::to_string(rows->integer(0, 0));
        return stored;
    }

    Result<void> erase(const RecordId& id) override {
        auto zone = zoneRow(id.zoneId);
        if (!zone) return std::unexpected(zone.error());
        if (!*zone) return std::unexpected(zoneNotFound(id.zoneId));
        return run(
            "WITH gone AS (DELETE FROM clipvane_sync.records WHERE zone = $1 AND name = $2 RETURNING 1), "
            "c AS (UPDATE clipvane_sync.zones SET changes = changes + 1 WHERE id = $1 AND EXISTS (SELECT 1 FROM gone) "
            "RETURNING changes) "
            "INSERT INTO clipvane_sync.deletions(zone, name, change) SELECT $1, $2, c.changes FROM c "
            "ON CONFLICT (zone, name) DO UPDATE SET change = EXCLUDED.change",
            Params().integer((*zone)->key).bytes(id.recordName));
    }

    std::string containerId_;
    PostgresOptions options_;
    std::vector<std::string> secrets_;
    std::unique_ptr<PGconn, ConnectionDeleter> conn_;
    std::map<const char*, std::string> prepared_;
    bool schemaChecked_ = false;
    bool writing_ = false;
    Failure failure_ = Failure::None;
    std::map<ZoneId, std::optional<ZoneRow>> zoneCache_;
};

class PostgresContainer final : public Container {
public:
    PostgresContainer(std::string id, PostgresOptions options)
        : id_(id), database_(std::move(id), std::move(options)) {}
    const std::string& containerIdentifier() const override { return id_; }
    Result<AccountStatus> accountStatus() override { return database_.accountStatus(); }
    Database& privateCloudDatabase() override { return database_; }

private:
    std::string id_;
    PostgresDatabase database_;
};

}  // namespace

bool isPostgresUri(std::string_view setting) {
    const auto startsWith = [&](std::string_view scheme) {
        return setting.size() >= scheme.size() &&
               std::ranges::equal(setting.substr(0, scheme.size()), scheme,
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    };
    return startsWith("postgresql://") || startsWith("postgres://");
}

std::shared_ptr<Container> openPostgresContainer(std::string containerId, PostgresOptions options) {
    // libpq knows the scheme in lower case only.
    if (isPostgresUri(options.uri)) {
        const std::size_t end = options.uri.find("://");
        std::transform(options.uri.begin(), options.uri.begin() + static_cast<std::ptrdiff_t>(end), options.uri.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return std::make_shared<PostgresContainer>(std::move(containerId), std::move(options));
}

}  // namespace cloud
