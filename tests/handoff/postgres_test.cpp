// The PostgreSQL store on a real server: its failures as store codes, the password kept out of
// every text, logins and containers sharing one database, zone changes read while others write,
// and the real clipvane-sync binary on several "machines" sharing one server, through races and
// a server crash.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloud/postgres_store.hpp"
#include "codec.hpp"
#include "records.hpp"
#include "support/postgres_server.hpp"
#include "support/tool_process.hpp"

namespace handoff_test {
namespace {

using namespace cloud;

const ZoneId kZone{"Handoff", std::string(kCurrentUserDefaultName)};
const std::string kOk = R"({"ok":true})";
const std::string kAvailable = R"({"account":"available","container":"iCloud.com.orvento.clipvane","ok":true})";

RecordId rid(const std::string& name) { return RecordId{name, kZone}; }
Record rec(const std::string& name, Fields values = {}) {
    return Record{"Receipt", rid(name), std::move(values), {}, {}};
}

class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        server = PostgresServer::shared(&whyNot);
        if (!server) GTEST_SKIP() << whyNot;
        uri = server->newDatabase();
    }
    std::shared_ptr<Container> open(PostgresOptions options = {}, std::string container = "iCloud.test") {
        if (options.uri.empty()) options.uri = uri;
        return openPostgresContainer(std::move(container), options);
    }
    PostgresServer* server = nullptr;
    std::string uri;
};

// What the test process writes on its standard error while it lives.
class StandardErrorCapture {
public:
    StandardErrorCapture() : file_(dir_.path() / "stderr"), saved_(::dup(STDERR_FILENO)) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::fflush(stderr);
        if (fd < 0 || saved_ < 0 || ::dup2(fd, STDERR_FILENO) < 0) throw std::runtime_error("no capture");
        ::close(fd);
    }
    ~StandardErrorCapture() { restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    /// Everything written so far; standard error is the test's own again.
    std::string finish() {
        restore();
        std::ifstream in(file_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    TempDir dir_;
    std::filesystem::path file_;
    int saved_;
};

// A setting of the database that the server cannot apply, so that it sends a warning at every
// log-in.
void warnAtLogIn(const PostgresServer& server, const std::string& uri) {
    const std::string database = uri.substr(uri.rfind('/') + 1);
    server.execute(database, "ALTER DATABASE " + database + " SET default_text_search_config = 'nowhere'");
}

// ---- errors

TEST_F(PostgresStore, FailuresMapToTheStoreCodesAndNeverShowThePassword) {
    const std::string password = server->password();
    const int closedPort = [&] {
        // A port nobody listens on: the server's own, moved one up, checked by trying it.
        for (int p = server->port() + 1;; ++p) {
            if (PQping(("host=127.0.0.1 connect_timeout=2 port=" + std::to_string(p)).c_str()) == PQPING_NO_RESPONSE)
                return p;
        }
    }();
    struct Case {
        const char* what;
        std::string uri;
        std::optional<AccountStatus> status;  // none: status fails too, with `code`
        std::optional<Code> code;             // none: not one of the store codes
    };
    const Case cases[] = {
        {"wrong password", server->uri("postgres", server->user(), password + "x"), AccountStatus::NoAccount,
         Code::NotAuthenticated},
        {"unknown login", server->uri("postgres", "nobody-here", password), AccountStatus::NoAccount,
         Code::NotAuthenticated},
        {"nothing listens",
         "postgresql://" + server->user() + ":" + password + "@127.0.0.1:" + std::to_string(closedPort) + "/x",
         std::nullopt, Code::NetworkUnavailable},
        {"TLS asked of a server without it", uri + "?sslmode=require", std::nullopt, Code::NetworkUnavailable},
        {"not a URI libpq reads", "postgresql://u:" + password + "%zz@127.0.0.1/x", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto container = open(PostgresOptions{c.uri});
        auto status = container->accountStatus();
        auto changes = container->privateCloudDatabase().recordZoneChanges(kZone, std::nullopt);
        ASSERT_FALSE(changes);
        if (c.code) {
            EXPECT_TRUE(changes.error().is(*c.code))
                << changes.error().code << " " << changes.error().localizedDescription;
        } else {
            EXPECT_FALSE(changes.error().isCloudKit());
        }
        if (c.status) {
            EXPECT_EQ(status, *c.status);
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().code, changes.error().code);
        }
        EXPECT_FALSE(changes.error().localizedDescription.empty());
        for (const auto& text :
             {changes.error().localizedDescription, status ? "" : status.error().localizedDescription}) {
            EXPECT_EQ(text.find(password), std::string::npos) << text;
            EXPECT_EQ(text.find("pw%26"), std::string::npos) << text;
        }
    }
    EXPECT_EQ(open()->accountStatus(), AccountStatus::Available);
}

TEST_F(PostgresStore, AZoneHeldByAnotherMachineIsBusy) {
    auto db = open(PostgresOptions{uri, 400, std::chrono::milliseconds(30), 2, std::chrono::milliseconds(0)});
    ASSERT_TRUE(db->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));

    std::unique_ptr<PGconn, decltype(&PQfinish)> other(PQconnectdb(uri.c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK);
    PQclear(PQexec(other.get(), "BEGIN"));
    PGresult* held = PQexec(other.get(), "SELECT * FROM clipvane_sync.zones FOR UPDATE");
    ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK);
    PQclear(held);
    auto blocked = db->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is(Code::ServiceUnavailable)) << blocked.error().localizedDescription;
    // Readers are never held up by a writer.
    EXPECT_TRUE(db->privateCloudDatabase().recordZoneChanges(kZone, std::nullopt));
    PQclear(PQexec(other.get(), "ROLLBACK"));
    EXPECT_TRUE(db->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true));
}

// The scheme of the URI is read in any case, as the tool chooses the store by it.
TEST_F(PostgresStore, TheSchemeIsReadInAnyCase) {
    const std::string rest = uri.substr(uri.find("://"));
    for (const std::string scheme : {"postgresql", "POSTGRESQL", "Postgres", "pOsTgReS"}) {
        SCOPED_TRACE(scheme);
        ASSERT_TRUE(isPostgresUri(scheme + rest));
        auto container = open(PostgresOptions{scheme + rest});
        EXPECT_EQ(container->accountStatus(), AccountStatus::Available);
        const auto made = container->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}});
        EXPECT_TRUE(made) << made.error().localizedDescription;
    }
}

// A notice may come before the store is logged in: it reaches no standard error either.
TEST_F(PostgresStore, NoticesAtLogInReachNoStandardError) {
    warnAtLogIn(*server, uri);
    StandardErrorCapture capture;
    const auto status = open()->accountStatus();
    const std::string written = capture.finish();
    EXPECT_EQ(status, AccountStatus::Available);
    EXPECT_EQ(written, "");
}

// Another machine that holds the zone for the whole lock wait is taken to hold it on: the request is
// busy after one wait, not tried again (as a conflict of two transactions is).
TEST_F(PostgresStore, ALockWaitThatRanOutIsNotTriedAgain) {
    PostgresOptions options{uri};
    options.lockTimeout = std::chrono::milliseconds(200);
    options.conflictAttempts = 4;
    // Time for the test to let go of the zone before a second try would begin.
    options.conflictBackoff = std::chrono::seconds(5);
    auto db = open(options);
    ASSERT_TRUE(db->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));

    using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
    Connection holder(PQconnectdb(uri.c_str()), &PQfinish), watcher(PQconnectdb(uri.c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
    ASSERT_EQ(PQstatus(watcher.get()), CONNECTION_OK);
    PQclear(PQexec(holder.get(), "BEGIN"));
    PGresult* held = PQexec(holder.get(), "SELECT * FROM clipvane_sync.zones FOR UPDATE");
    ASSERT_EQ(PQresultStatus(held), PGRES_TUPLES_OK);
    PQclear(held);

    auto pending = std::async(std::launch::async, [&] {
        return db->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true);
    });
    // Whether the store's connection waits for a lock now, as the server tells.
    const auto waiting = [&] {
        std::unique_ptr<PGresult, decltype(&PQclear)> r(
            PQexec(watcher.get(),
                   "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'clipvane-sync' "
                   "AND datname = current_database() AND wait_event_type = 'Lock'"),
            &PQclear);
        return PQresultStatus(r.get()) == PGRES_TUPLES_OK && std::string(PQgetvalue(r.get(), 0, 0)) != "0";
    };
    const auto until = [&](bool lockWait) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pending.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready && waiting() != lockWait &&
               std::chrono::steady_clock::now() < deadline) {}
    };
    until(true);
    until(false);
    PQclear(PQexec(holder.get(), "ROLLBACK"));
    const auto result = pending.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(Code::ServiceUnavailable)) << result.error().localizedDescription;
    EXPECT_TRUE(db->privateCloudDatabase().modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true));
}

// The server ends the store's connection between two requests (a restart, a failover, an
// administrator): the next request reconnects and succeeds, since nothing of it had been sent.
TEST_F(PostgresStore, AConnectionEndedBetweenRequestsIsReplaced) {
    auto c = open();
    Database& db = c->privateCloudDatabase();
    ASSERT_TRUE(db.modifyRecordZones({RecordZone{kZone}}));
    const std::string database = uri.substr(uri.rfind('/') + 1);
    server->execute("postgres",
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                    "'clipvane-sync' AND datname = '" +
                        database + "'");
    auto saved = db.modifyRecords({rec("r")}, {}, SavePolicy::AllKeys, true);
    ASSERT_TRUE(saved) << saved.error().localizedDescription;
    EXPECT_TRUE(db.fetchRecord(rid("r")));
}

// A server that stops answering (its processes stopped, as on a frozen machine, while their kernel
// still takes connections and data) holds no request beyond the time-outs: the connection is
// dropped, the request answers offline, and once the server runs again the same store goes on.
TEST_F(PostgresStore, AFrozenServerHoldsNoRequestBeyondTheTimeOuts) {
    ASSERT_TRUE(open()->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));
    // The server that wakes up may take a while for a new connection: only the log-in that is
    // frozen has a short time-out.
    PostgresOptions loggedIn{uri}, loggingIn{uri};
    loggedIn.replyTimeout = loggingIn.replyTimeout = std::chrono::seconds(1);
    loggingIn.connectTimeout = std::chrono::milliseconds(500);
    using Request = std::function<std::optional<Error>(Container&)>;
    const auto failure = [](const auto& result) {
        return result ? std::nullopt : std::optional<Error>(result.error());
    };
    const auto change = [&](std::size_t bytes) -> Request {
        return [&, bytes](Container& c) {
            return failure(c.privateCloudDatabase().modifyRecords({rec("r", {{"doc", Bytes(bytes, 'x')}})}, {},
                                                                  SavePolicy::AllKeys, true));
        };
    };
    const Request read = [&](Container& c) {
        return failure(c.privateCloudDatabase().recordZoneChanges(kZone, std::nullopt));
    };
    struct Case {
        const char* what;
        bool loggedIn;
        Request request;
    };
    const Case cases[] = {
        {"the account status", true, [&](Container& c) { return failure(c.accountStatus()); }},
        {"a change", true, change(10)},
        // More than the system's buffers take: the sending itself has to wait.
        {"a change of 16 MiB", true, change(std::size_t{16} << 20)},
        {"a reading", true, read},
        {"logging in", false, read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto container = open(c.loggedIn ? loggedIn : loggingIn);
        if (c.loggedIn) { ASSERT_EQ(read(*container), std::nullopt); }
        server->freeze();
        auto pending = std::async(std::launch::async, [&] { return c.request(*container); });
        // The test's own bound: a request still waiting after this would wait for ever.
        const bool answered = pending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        server->thaw();
        EXPECT_TRUE(answered);
        const auto error = pending.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(handoff::errorCode(*error), "offline") << error->localizedDescription;
        const auto after = read(c.loggedIn ? *container : *open());
        EXPECT_FALSE(after) << after->localizedDescription;
    }
}

// While it waits, the connection has the system watch for a lost network: keep-alives soon after
// it falls idle, and a bound on how long sent data may go unacknowledged.
TEST_F(PostgresStore, TheConnectionHasTheSystemWatchTheNetwork) {
    PostgresOptions options{uri};
    options.replyTimeout = std::chrono::milliseconds(45000);
    auto container = open(options);
    ASSERT_EQ(container->accountStatus(), AccountStatus::Available);
    int connections = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != server->port()) {
            continue;
        }
        ++connections;
        int idle = 0, unacknowledged = 0;
        size = sizeof(int);
        EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
        EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged, &size), 0);
        EXPECT_EQ(idle, 30);
        EXPECT_EQ(unacknowledged, 45000);
    }
    EXPECT_EQ(connections, 1);
}

TEST_F(PostgresStore, TablesAreMadeOnceByMachinesStartingTogetherAndAreVersioned) {
    constexpr int kMachines = 8;
    std::vector<std::thread> threads;
    std::atomic<int> succeeded = 0;
    for (int i = 0; i < kMachines; ++i) {
        threads.emplace_back([&] {
            auto made = open()->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}});
            if (made) {
                ++succeeded;
            } else {
                ADD_FAILURE() << made.error().localizedDescription;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded, kMachines);

    server->execute(uri.substr(uri.rfind('/') + 1), "UPDATE clipvane_sync.schema_version SET version = 2");
    auto newer = open()->privateCloudDatabase().fetchRecord(rid("r"));
    ASSERT_FALSE(newer);
    EXPECT_FALSE(newer.error().isCloudKit());
    EXPECT_NE(newer.error().localizedDescription.find("version 2"), std::string::npos);
}

// One database serves many containers and many logins: each pair is a private database of its own.
TEST_F(PostgresStore, ContainersAndLoginsDoNotSeeEachOther) {
    const std::string database = uri.substr(uri.rfind('/') + 1);
    // Logins belong to the whole server: one named after this test's database.
    const std::string second = "second_" + database;
    server->execute(database, "CREATE ROLE " + second + " LOGIN PASSWORD 'other secret'; GRANT ALL ON DATABASE " +
                                  database + " TO " + second);
    auto first = open();
    ASSERT_TRUE(first->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));  // makes the tables
    server->execute(database, "GRANT USAGE ON SCHEMA clipvane_sync TO " + second +
                                  "; "
                                  "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA clipvane_sync TO " +
                                  second);

    const std::shared_ptr<Container> stores[] = {
        first, openPostgresContainer("iCloud.other", PostgresOptions{uri}),
        openPostgresContainer("iCloud.test", PostgresOptions{server->uri(database, second, "other secret")})};
    for (std::size_t i = 0; i < std::size(stores); ++i) {
        Database& db = stores[i]->privateCloudDatabase();
        if (i > 0) {
            EXPECT_TRUE(db.fetchRecord(rid("r")).error().is(Code::ZoneNotFound)) << i;
            ASSERT_TRUE(db.modifyRecordZones({RecordZone{kZone}})) << i;
        }
        ASSERT_TRUE(db.modifyRecords({rec("r", {{"owner", static_cast<std::int64_t>(i)}})}, {},
                                     SavePolicy::IfServerRecordUnchanged, true)
                        ->saveResults.at(rid("r")))
            << i;
    }
    for (std::size_t i = 0; i < std::size(stores); ++i) {
        auto r = stores[i]->privateCloudDatabase().fetchRecord(rid("r"));
        ASSERT_TRUE(r);
        EXPECT_EQ(*get<std::int64_t>(r->values, "owner"), static_cast<std::int64_t>(i));
    }
}

// While other machines write, a reading of the zone's changes page by page never skips a change
// and never hands out one version twice; reading on from its last token finds the rest.
TEST_F(PostgresStore, ZoneChangesReadWhileOthersWriteSkipAndRepeatNothing) {
    ASSERT_TRUE(open()->privateCloudDatabase().modifyRecordZones({RecordZone{kZone}}));
    constexpr int kWriters = 4, kRecords = 60;
    std::atomic<bool> stop = false;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            auto c = open();
            for (int n = 0; !stop; ++n) {
                const std::string name = "w" + std::to_string(w) + "-" + std::to_string(n % kRecords);
                std::vector<RecordDeletion> deleting;
                if (n % 7 == 3)
                    deleting.push_back(rid("w" + std::to_string(w) + "-" + std::to_string((n + 5) % kRecords)));
                (void)c->privateCloudDatabase().modifyRecords({rec(name, {{"n", std::int64_t{n}}})}, deleting,
                                                              SavePolicy::AllKeys, true);
            }
        });
    }
    PostgresOptions paged{uri};
    paged.pageSize = 7;
    auto readerStore = open(paged);
    Database& reader = readerStore->privateCloudDatabase();
    std::set<std::pair<std::string, std::string>> versions;
    std::optional<ChangeToken> token;
    const auto readAll = [&] {
        for (;;) {
            auto page = reader.recordZoneChanges(kZone, token);
            ASSERT_TRUE(page) << page.error().localizedDescription;
            for (const auto& [id, r] : page->modificationResults) {
                ASSERT_TRUE(r);
                EXPECT_TRUE(versions.emplace(id.recordName, *r->recordChangeTag).second)
                    << "repeated " << id.recordName;
            }
            token = page->changeToken;
            if (!page->moreComing) return;
        }
    };
    for (int round = 0; round < 5; ++round) readAll();
    stop = true;
    for (auto& t : writers) t.join();
    readAll();

    // Every record in the zone now was handed out in its present version.
    PostgresOptions whole{uri};
    whole.pageSize = 100000;
    auto all = open(whole)->privateCloudDatabase().recordZoneChanges(kZone, std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_GT(all->modificationResults.size(), 0u);
    for (const auto& [id, r] : all->modificationResults) {
        EXPECT_TRUE(versions.contains({id.recordName, *r->recordChangeTag})) << "skipped " << id.recordName;
    }
}

// ---- the real tool on machines sharing one server

class PostgresMachines : public PostgresStore {
protected:
    TempDir homeA, homeB;
    std::map<std::string, std::string> machine(const TempDir& home) const {
        return {{"HOME", home.path().string()}, {"CLIPVANE_SYNC_STORE", uri}};
    }
    std::string run(const TempDir& home, const std::string& line) {
        RunResult r = runTool({}, line + "\n", machine(home));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find(server->password()), std::string::npos);
        return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
    }
};

TEST_F(PostgresMachines, AProjectIsHandedOffFromOneMachineToTheOther) {
    const std::string doc = handoff::encodeBase64(cloud::Bytes(5000, 'd'));
    EXPECT_EQ(run(homeA, R"({"op":"status"})"), kAvailable);
    EXPECT_EQ(run(homeB, R"({"op":"fetch"})"), R"({"ok":true,"projects":[]})");
    EXPECT_EQ(run(homeA, R"({"op":"send","record":"p1","minReader":3,"doc":")" + doc + "\"}"), kOk);

    const auto fetched = nlohmann::json::parse(run(homeB, R"({"op":"fetch"})"));
    ASSERT_EQ(fetched["projects"].size(), 1u) << fetched;
    EXPECT_EQ(fetched["projects"][0]["doc"], doc);
    EXPECT_EQ(fetched["projects"][0]["minReader"], 3);
    EXPECT_EQ(fetched["receiptsCleared"], 0);

    EXPECT_EQ(run(homeB, R"({"op":"claim","record":"p1","openedOn":"B"})"), kOk);
    EXPECT_EQ(run(homeA, R"({"op":"claim","record":"p1","openedOn":"A"})"),
              R"({"error":"taken","ok":false,"openedOn":"B"})");
    EXPECT_EQ(run(homeA, R"({"op":"release","record":"p1","openedOn":"A"})"), kOk);  // not A's: stays
    EXPECT_EQ(run(homeA, R"({"op":"claim","record":"p1","openedOn":"A"})"),
              R"({"error":"taken","ok":false,"openedOn":"B"})");
    EXPECT_EQ(run(homeB, R"({"op":"release","record":"p1","openedOn":"B"})"), kOk);
    EXPECT_EQ(run(homeA, R"({"op":"claim","record":"p1","openedOn":"A"})"), kOk);
    EXPECT_EQ(run(homeB, R"({"op":"done","record":"p1","openedOn":"B"})"), kOk);

    EXPECT_EQ(run(homeA, R"({"op":"fetch"})"), R"({"ok":true,"projects":[],"receiptsCleared":0})");
    EXPECT_EQ(run(homeA, R"({"op":"claim","record":"p1","openedOn":"A"})"),
              R"({"error":"taken","ok":false,"openedOn":"B"})")
        << "done leaves B's receipt";
}

// The tool writes nothing at all on standard error, whatever libpq has to say: a server's notice at
// log-in, or a password file that others may read (which libpq ignores, and writes about).
TEST_F(PostgresMachines, LibpqWritesNothingOnStandardError) {
    warnAtLogIn(*server, uri);
    const std::string database = uri.substr(uri.rfind('/') + 1);
    std::string password;
    for (const char c : server->password()) {
        if (c == ':' || c == '\\') password += '\\';
        password += c;
    }
    const std::string withoutPassword = server->uri(database, server->user(), "");
    struct Case {
        const char* what;
        std::string store;
        std::optional<std::filesystem::perms> passwordFile;
        std::string reply;
    };
    const Case cases[] = {
        {"notice at log-in", uri, std::nullopt, kAvailable},
        {"password file of the user's alone", withoutPassword, std::filesystem::perms::owner_read, kAvailable},
        {"password file others may read", withoutPassword,
         std::filesystem::perms::owner_read | std::filesystem::perms::others_read,
         R"({"account":"no_account","container":"iCloud.com.orvento.clipvane","ok":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        if (c.passwordFile) {
            const auto file = home.path() / ".pgpass";
            std::ofstream(file) << "127.0.0.1:" << server->port() << ":*:" << server->user() << ":" << password << "\n";
            std::filesystem::permissions(file, *c.passwordFile);
        }
        RunResult r =
            runTool({}, "{\"op\":\"status\"}\n", {{"HOME", home.path().string()}, {"CLIPVANE_SYNC_STORE", c.store}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.lines(), std::vector<std::string>{c.reply});
    }
}

// "status" asks the server each time, and answers as every other request does when it cannot: a
// server stopped since the last request is offline, one started again is there.
TEST_F(PostgresMachines, StatusAsksTheServer) {
    ToolProcess tool({}, machine(homeA));
    const auto ask = [&](const std::string& request) {
        EXPECT_TRUE(tool.write(request + "\n"));
        return tool.readLine().value_or("(no reply)");
    };
    const std::string offline = R"({"error":"offline","ok":false})";
    EXPECT_EQ(ask(R"({"op":"status"})"), kAvailable);
    server->crash();
    EXPECT_EQ(ask(R"({"op":"status"})"), offline);
    EXPECT_EQ(ask(R"({"op":"fetch"})"), offline);
    server->restart();
    EXPECT_EQ(ask(R"({"op":"status"})"), kAvailable);
    // Stopped and started between two requests: the connection the tool holds is dead.
    server->crash();
    server->restart();
    EXPECT_EQ(ask(R"({"op":"status"})"), kAvailable);
    std::string err;
    EXPECT_EQ(tool.finish(nullptr, &err), 0);
    EXPECT_EQ(err, "");
}

TEST_F(PostgresMachines, SixteenProcessesOnTwoMachinesClaimingOneRecordHaveOneWinner) {
    ASSERT_EQ(run(homeA, R"({"op":"send","record":"p","doc":""})"), kOk);
    constexpr int kProcesses = 16, kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string record = numbered("race", round);
        std::vector<std::unique_ptr<ToolProcess>> tools;
        std::vector<std::string> names;
        for (int i = 0; i < kProcesses; ++i) {
            names.push_back((i % 2 ? "B" : "A") + std::to_string(i));
            tools.push_back(std::make_unique<ToolProcess>(std::vector<std::string>{}, machine(i % 2 ? homeB : homeA)));
        }
        // Every process logs in first, so that the claims meet at the server.
        for (auto& t : tools) ASSERT_TRUE(t->write("{\"op\":\"status\"}\n"));
        for (auto& t : tools) ASSERT_TRUE(t->readLine());
        for (int i = 0; i < kProcesses; ++i) {
            ASSERT_TRUE(
                tools[i]->write(R"({"op":"claim","record":")" + record + R"(","openedOn":")" + names[i] + "\"}\n"));
        }
        std::vector<std::string> replies;
        int winner = -1;
        for (int i = 0; i < kProcesses; ++i) {
            replies.push_back(tools[i]->readLine().value_or("(none)"));
            if (replies.back() == kOk) {
                EXPECT_EQ(winner, -1) << "two winners";
                winner = i;
            }
        }
        ASSERT_NE(winner, -1);
        for (int i = 0; i < kProcesses; ++i) {
            if (i != winner) {
                EXPECT_EQ(replies[i], R"({"error":"taken","ok":false,"openedOn":")" + names[winner] + "\"}");
            }
        }
        for (auto& t : tools) EXPECT_EQ(t->finish(), 0);
    }
}

cloud::Bytes pattern(std::size_t size, int seed) {
    cloud::Bytes b(size);
    for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>((seed * 7 + k) % 251);
    return b;
}

// The server dies while a machine sends one document after another: every send it confirmed is
// there after the restart, every document there is whole, the sends in between answer "offline",
// and the same tool goes on once the server is back.
TEST_F(PostgresMachines, AServerKilledInTheMiddleOfSendsKeepsEachSendWholeOrAbsent) {
    constexpr int kSends = 120, kBeforeCrash = 21, kDuringCrash = 10;
    std::vector<std::string> lines;
    for (int i = 0; i < kSends; ++i) {
        lines.push_back(R"({"op":"send","record":")" + numbered("s", i) + R"(","doc":")" +
                        handoff::encodeBase64(pattern(100000, i)) + "\"}\n");
    }
    ToolProcess tool({}, machine(homeA));
    // The server is killed while the tool works through the sends after the first ones; the rest
    // reach it only once the server is gone.
    std::promise<void> crashed;
    std::thread feeder([&] {
        for (int i = 0; i < kBeforeCrash + kDuringCrash; ++i) tool.write(lines[i]);
        crashed.get_future().wait();
        for (int i = kBeforeCrash + kDuringCrash; i < kSends; ++i) tool.write(lines[i]);
    });
    std::set<int> confirmed;
    int offline = 0;
    bool replied = true, serverKilled = false;
    for (int i = 0; i < kSends && replied; ++i) {
        auto line = tool.readLine();
        if (!line) {
            ADD_FAILURE() << "no reply to send " << i;
            replied = false;
            tool.kill();
            if (i < kBeforeCrash) crashed.set_value();
            break;
        }
        if (*line == kOk) {
            confirmed.insert(i);
        } else {
            EXPECT_EQ(*line, R"({"error":"offline","ok":false})");
            ++offline;
        }
        if (i == kBeforeCrash - 1) {
            server->crash();
            serverKilled = true;
            crashed.set_value();
        }
    }
    feeder.join();
    if (serverKilled) server->restart();
    ASSERT_TRUE(replied);
    EXPECT_GE(confirmed.size(), static_cast<std::size_t>(kBeforeCrash));
    EXPECT_GE(offline, kSends - kBeforeCrash - kDuringCrash);

    ASSERT_TRUE(tool.write(R"({"op":"send","record":"after","doc":"eA=="})"
                           "\n"));
    EXPECT_EQ(tool.readLine(), kOk);
    EXPECT_EQ(tool.finish(), 0);

    auto store = open({}, "iCloud.com.orvento.clipvane");
    for (int i = 0; i < kSends; ++i) {
        auto r = store->privateCloudDatabase().fetchRecord(rid(numbered("s", i)));
        if (!r) {
            EXPECT_TRUE(r.error().is(Code::UnknownItem)) << i << r.error().localizedDescription;
            EXPECT_FALSE(confirmed.contains(i)) << "a confirmed send was lost: " << i;
            continue;
        }
        EXPECT_EQ(*get<cloud::Bytes>(r->encryptedValues, "doc"), pattern(100000, i)) << i;
        EXPECT_TRUE(get<std::int64_t>(r->values, "schemaVersion")) << i;
    }
}

}  // namespace
}  // namespace handoff_test
