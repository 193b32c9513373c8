/*
 * Runs a real PostgreSQL server as child processes of the test: it finds the installed programs,
 * creates a data folder with initdb, starts the postmaster and waits until it answers pings. Tests
 * then ask for fresh databases and reach them over loopback TCP with a password. The state that
 * ties the methods together is postmaster_, where -1 means that no server is running, and port_,
 * which clients hold inside their URIs. A crash reaps the postmaster but keeps the data folder and
 * port, so a restart after it continues with the same data. Freezing records the stopped processes
 * in frozen_ until they are thawed.
 */
#include "postgres_server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace handoff_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Debian keeps each major version's programs in its own folder; 15 when present, else the newest.
std::optional<std::string> findBinDir() {
    const fs::path root = "/usr/lib/postgresql";
    // With the error code, a missing folder gives an empty loop instead of an exception, and the
    // result is nullopt.
    std::error_code ec;
    std::optional<std::string> best;
    int bestVersion = -1;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        const fs::path bin = entry.path() / "bin";
        if (::access((bin / "postgres").c_str(), X_OK) != 0 || ::access((bin / "initdb").c_str(), X_OK) != 0) continue;
        int version = std::atoi(entry.path().filename().c_str());
        // Ranks 15 as 1048576, above any real version: of 14, 15 and 17 it picks 15, while of 14,
        // 16 and 17 it picks 17.
        if (version == 15) version = 1 << 20;
        if (version > bestVersion) {
            bestVersion = version;
            best = bin.string();
        }
    }
    return best;
}

// Binding with port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed before returning, so nothing reserves the port and another process may take it;
// start copes with that by retrying.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would be invalid for isalnum and would give a
    // negative index into kHex. For example '@' is 0x40 and becomes "%40", and '/' is 0x2F and
    // becomes "%2F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        // Entries of /proc that are not processes, such as "self", turn into 0 here.
        if (pid <= 0) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...", where the name may hold anything, parentheses included.
        const std::size_t close = line.rfind(')');
        // A process that ended since the folder was listed leaves the line empty, and it is
        // skipped.
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // From "812 (postgres) S 640 ..." this reads state 'S' and parent 640. Grandchildren are
        // not found, but PostgreSQL's backends are direct children of the postmaster.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            children.push_back(pid);
    }
    return children;
}

}  // namespace

PostgresServer* PostgresServer::shared(std::string* whyNot) {
    // Initialized once, even with concurrent first calls. A null result is kept for later calls
    // too, whereas an exception leaves it uninitialized, so the next call tries again.
    static std::unique_ptr<PostgresServer> server = [] {
        auto bin = findBinDir();
        return bin ? std::unique_ptr<PostgresServer>(new PostgresServer(*bin)) : nullptr;
    }();
    if (!server && whyNot) *whyNot = "the PostgreSQL server programs are not installed (/usr/lib/postgresql/*/bin)";
    return server.get();
}

PostgresServer::PostgresServer(std::string binDir) : binDir_(std::move(binDir)) {
    std::random_device random;
    // Characters that a URI must encode, so that every test also checks the encoded and the
    // decoded form of the password.
    password_ = "pw&" + std::to_string(random()) + "/@:" + std::to_string(random());
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) throw std::runtime_error("running as root, and there is no user \"nobody\" to run PostgreSQL");
        runAs_ = nobody->pw_uid;
        runAsGroup_ = nobody->pw_gid;
        // initdb and the server run as this user and must be able to create files in the folder.
        if (::chown(dir_.path().c_str(), *runAs_, runAsGroup_) != 0) throw std::runtime_error("chown failed");
    }
    const fs::path pwfile = dir_.path() / "password";
    // The temporary stream is closed at the end of this statement, so the password is on file
    // before initdb reads it.
    std::ofstream(pwfile) << password_ << "\n";
    if (runAs_ && ::chown(pwfile.c_str(), *runAs_, runAsGroup_) != 0) throw std::runtime_error("chown failed");

    const std::string data = (dir_.path() / "data").string();
    const std::string initdb = binDir_ + "/initdb";
    // The scram setting makes TCP logins need the password, which is why uri() includes it.
    // --no-sync skips flushing to disk, as the data is thrown away.
    const std::vector<std::string> args{
        initdb, "-D",   data,          "-U",       user_, "--pwfile=" + pwfile.string(), "--auth=scram-sha-256",
        "-E",   "UTF8", "--no-locale", "--no-sync"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int log = ::open((dir_.path() / "initdb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // The order matters: after setuid the process no longer has the right to change its
        // groups.
        if (runAs_ && (::setgroups(0, nullptr) != 0 || ::setgid(runAsGroup_) != 0 || ::setuid(*runAs_) != 0))
            _exit(126);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(initdb.c_str(), argv.data());
        // _exit rather than exit, so the forked copy does not run the test process's exit handlers
        // and static destructors.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream log(dir_.path() / "initdb.log");
        throw std::runtime_error("initdb failed: " + std::string(std::istreambuf_iterator<char>(log), {}));
    }
    // Chosen after initdb rather than before, to shorten the time in which another process could
    // take the port.
    port_ = freeLoopbackPort();
    start();
}

// Stopped processes cannot act on a shutdown signal, so they are thawed first; otherwise stop
// would wait out its deadline. The folder, a member, is destroyed after this body, when the server
// is gone.
PostgresServer::~PostgresServer() {
    thaw();
    stop();
}

// Returns once the server accepts connections, and throws with the server log otherwise. A first
// start makes up to five attempts, a restart just one. It overwrites postmaster_, so an earlier
// postmaster must have been reaped already.
void PostgresServer::start(bool restarting) {
    for (int attempt = 0;; ++attempt) {
        const std::string postgres = binDir_ + "/postgres";
        // The empty socket directory setting turns Unix sockets off, leaving TCP on loopback. With
        // fsync off, written data still survives killed processes, because the kernel holds it,
        // but not a failure of the machine itself.
        const std::vector<std::string> args{postgres,
                                            "-D",
                                            (dir_.path() / "data").string(),
                                            "-p",
                                            std::to_string(port_),
                                            "-c",
                                            "listen_addresses=127.0.0.1",
                                            "-c",
                                            "unix_socket_directories=",
                                            "-c",
                                            "fsync=off",
                                            "-c",
                                            "shared_buffers=16MB",
                                            "-c",
                                            "max_connections=60"};
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Its own process group, so that a crash can kill the server and every backend at once.
            ::setsid();
            // Appending keeps the output of earlier attempts and runs, so an error message shows
            // them as well.
            const int log = ::open((dir_.path() / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
            ::dup2(log, 1);
            ::dup2(log, 2);
            if (runAs_ && (::setgroups(0, nullptr) != 0 || ::setgid(runAsGroup_) != 0 || ::setuid(*runAs_) != 0))
                _exit(126);
            // A test process that dies must not leave its server behind (after setuid, which clears it).
            ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(postgres.c_str(), argv.data());
            _exit(127);
        }
        if (pid < 0) throw std::runtime_error("fork failed");
        postmaster_ = pid;
        // No login is needed here, since PQping reports whether the server accepts connections
        // without authenticating.
        const std::string conninfo =
            "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres connect_timeout=5";
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        bool exited = false;
        while (Clock::now() < deadline) {
            if (PQping(conninfo.c_str()) == PQPING_OK) return;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // waitpid has reaped the process, so its pid may be reused and must not be
                // signalled or waited for again.
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        postmaster_ = -1;
        if (!exited) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Most likely another process took the port meanwhile: a fresh port, a few times, unless the
        // server is started again, when clients know it by its port.
        if (!exited || attempt >= 4 || restarting) {
            // Reached after a fifth early exit, a failed restart or a timeout. A timeout is not
            // retried, as it does not suggest a taken port.
            std::ifstream log(dir_.path() / "server.log");
            throw std::runtime_error("PostgreSQL did not start: " +
                                     std::string(std::istreambuf_iterator<char>(log), {}));
        }
        port_ = freeLoopbackPort();
    }
}

void PostgresServer::stop() {
    if (postmaster_ < 0) return;
    ::kill(postmaster_, SIGINT);  // fast shutdown
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        // WNOHANG gives 0 while the postmaster still runs; its pid means that it has ended and is
        // reaped.
        if (::waitpid(postmaster_, nullptr, WNOHANG) == postmaster_) {
            postmaster_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The fast shutdown did not finish within 30 seconds, so the processes are killed.
    crash();
}

void PostgresServer::crash() {
    if (postmaster_ < 0) return;
    // Each backend is a session of its own, and one kept busy by its client never notices that the
    // postmaster died: every process is killed. The postmaster is stopped first, so it forks none
    // while they are listed.
    ::kill(postmaster_, SIGSTOP);
    // Must be listed before the postmaster is killed: orphans get a new parent, and the search by
    // parent would no longer find them.
    const std::vector<pid_t> children = childrenOf(postmaster_);
    for (pid_t child : children) ::kill(child, SIGKILL);
    ::kill(postmaster_, SIGKILL);
    ::waitpid(postmaster_, nullptr, 0);
    postmaster_ = -1;
    // A restart refuses to start while a killed backend still holds the shared memory; once dead
    // (a zombie, or reaped) it holds nothing.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (pid_t child : children) {
        const fs::path stat = "/proc/" + std::to_string(child) + "/stat";
        for (;;) {
            std::ifstream in(stat);
            std::string line;
            // No stat line to read means that the process has been reaped.
            if (!std::getline(in, line)) break;
            const std::size_t close = line.rfind(')');
            // In "812 (postgres) Z 1" the state is two characters after the parenthesis. The
            // deadline is shared by the whole list of children, not renewed for each.
            if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
                Clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// Passing true keeps the port fixed, so URIs handed out before the crash still work. Call it after
// crash, which clears postmaster_.
void PostgresServer::restart() { start(true); }

void PostgresServer::freeze() {
    // A second freeze does nothing, so the list that thaw needs is kept.
    if (postmaster_ < 0 || !frozen_.empty()) return;
    // The postmaster first, so that it forks none while its children are listed.
    ::kill(postmaster_, SIGSTOP);
    frozen_ = childrenOf(postmaster_);
    for (pid_t child : frozen_) ::kill(child, SIGSTOP);
    // Added last, so thaw resumes the children before the postmaster.
    frozen_.push_back(postmaster_);
}

void PostgresServer::thaw() {
    for (pid_t pid : frozen_) ::kill(pid, SIGCONT);
    frozen_.clear();
}

std::string PostgresServer::uri(const std::string& database, const std::string& user,
                                const std::string& password) const {
    // Encoding keeps '/', '@' and ':' in the password from being read as separators of the URI.
    return "postgresql://" + percentEncoded(user) + ":" + percentEncoded(password) +
           "@127.0.0.1:" + std::to_string(port_) + "/" + percentEncoded(database);
}

void PostgresServer::execute(const std::string& database, const std::string& sql) const {
    // PQconnectdb returns an object even when the connection fails, and it must still be freed.
    // The exception copies the message before that happens.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri(database).c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    // Drops server notices, which libpq would otherwise print to stderr.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
    const auto status = PQresultStatus(r.get());
    // Rows from a query count as success and are discarded. With several statements in one string,
    // PQexec stops at the first failure and reports it.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error(std::string(PQresultErrorMessage(r.get())) + " in: " + sql);
    }
}

std::string PostgresServer::newDatabase() {
    // Gives store1, store2 and so on, names that need no quoting in SQL. The number is used up
    // even if the creation fails.
    const std::string name = "store" + std::to_string(++databases_);
    execute("postgres", "CREATE DATABASE " + name);
    return uri(name);
}

}  // namespace handoff_test
