// A PostgreSQL server of the tests' own: Debian's PostgreSQL 15 programs, a throwaway data folder,
// a free loopback port and a login with a password. PostgreSQL refuses to run as root, so when the
// tests run as root the server runs as the user "nobody". It is stopped and its folder removed when
// the test process ends.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace handoff_test {

class PostgresServer {
public:
    /// The test process's server, started on first use. None when the PostgreSQL programs are not
    /// installed, with the reason in `whyNot`; any other failure to start throws.
    static PostgresServer* shared(std::string* whyNot);

    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    ~PostgresServer();

    /// The connection URI of a new, empty database (password included).
    std::string newDatabase();
    /// A URI of database `database` for `user` with `password` (both percent-encoded here).
    std::string uri(const std::string& database, const std::string& user, const std::string& password) const;
    std::string uri(const std::string& database) const { return uri(database, user(), password()); }
    /// Runs SQL statements on `database` as the server's own login; throws on failure.
    void execute(const std::string& database, const std::string& sql) const;

    /// Kills every process of the server at once, as a crash or a power cut of the server would.
    void crash();
    /// Starts the server again on its port and data (after crash).
    void restart();
    /// Stops every process of the server (SIGSTOP), as a frozen machine would stop: their kernel
    /// still accepts connections and takes data, but nothing answers.
    void freeze();
    /// Lets the processes that freeze stopped run again.
    void thaw();

    int port() const { return port_; }
    /// The folder of the PostgreSQL programs (psql among them).
    const std::string& programs() const { return binDir_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    explicit PostgresServer(std::string binDir);
    void start(bool restarting = false);
    void stop();

    std::string binDir_;
    cv_testing::TempDir dir_;
    std::optional<uid_t> runAs_;
    gid_t runAsGroup_ = 0;
    std::string user_ = "clipvane";
    std::string password_;
    int port_ = 0;
    pid_t postmaster_ = -1;
    std::vector<pid_t> frozen_;
    int databases_ = 0;
};

}  // namespace handoff_test
