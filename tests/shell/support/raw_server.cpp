/*
 * Serves scripted replies over loopback TCP from one background thread: run accepts a connection,
 * wraps its descriptor in a RawConnection, runs the script to its end and only then accepts the
 * next. Each poll also watches stop_fd_, an eventfd that nothing reads, so one write from the
 * destructor stays visible to all later polls and ends them. Requests are recorded under mutex_
 * because tests read them from their own thread.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace {

// Reads errno, so call it before anything else that may change it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::system_category(), what); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The search text, CR LF included, is 17 characters long, so strtoul starts just after the colon,
// skips blanks and stops at the CR. Without the header the result is 0.
std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

std::string RawConnection::read_request() {
    std::string got;
    char buf[64 * 1024];
    std::size_t want = std::string::npos;  // total size once the head is known
    while (got.size() < want) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {server_.stop_fd_, POLLIN, 0}};
        // The five seconds start anew with each wait, so a slow but steady peer is not timed out.
        const int r = ::poll(p, 2, 5000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p[1].revents & POLLIN)) break;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (want == std::string::npos) {
            const auto end = got.find("\r\n\r\n");
            // For "GET / HTTP/1.1", CR LF, "Content-Length: 5", end is 14 + 2 + 17 = 33 and want
            // is 33 + 4 + 5 = 42.
            if (end != std::string::npos) want = end + 4 + content_length(got.substr(0, end + 2));
        }
    }
    std::lock_guard lock(server_.mutex_);
    server_.requests_.push_back(got);
    return got;
}

bool RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which by default ends the
        // whole test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::reset() {
    // Lingering switched on with a time of zero makes close drop unsent data and send RST.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    // Tells run that the descriptor is already closed.
    fd_ = -1;
}

void RawConnection::wait_for_close() {
    char buf[4096];
    while (fd_ >= 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {server_.stop_fd_, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

std::uint16_t RawConnection::port() const { return server_.port(); }

RawServer::RawServer(Script script, std::uint16_t port) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = loopback(port);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // close may overwrite errno, which fail reports.
        const int err = errno;
        ::close(listen_fd_);
        errno = err;
        fail("listen");
    }
    port_ = ntohs(addr.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        ::close(listen_fd_);
        fail("eventfd");
    }
    // Started last, since run uses both descriptors at once and a throw above leaves no thread to
    // join.
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    // Joining comes before the closes, so run never polls a closed descriptor.
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_fd_);
}

std::string RawServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

RawServer::Script RawServer::reply(std::string bytes) {
    return [bytes = std::move(bytes)](RawConnection& c) {
        c.read_request();
        c.send(bytes);
    };
}

void RawServer::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN)) return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        RawConnection conn(*this, fd);
        script_(conn);
        if (conn.fd_ >= 0) ::close(conn.fd_);
    }
}

std::uint16_t unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        fail("bind");
    }
    ::close(fd);  // bound but never listening: connections to it are refused
    return ntohs(addr.sin_port);
}
