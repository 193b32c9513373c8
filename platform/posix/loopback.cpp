/*
 * Opens a TCP connection to a port on the IPv4 loopback address and carries a plain exchange over
 * it: send everything, then read until the peer closes its side. Connecting is bounded by a
 * deadline. Once the socket is back in blocking mode, later sends and receives are bounded only by
 * what `set_timeouts` has put on it. An error left over from connecting is kept in the connection
 * and comes out of `send_all`, not out of `connect`.
 */
#include "platform/loopback.hpp"

#include "platform/os.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace platform {

namespace {

using namespace std::chrono;

std::error_code system_error(int err) { return {err, std::system_category()}; }

}  // namespace

std::expected<LoopbackConnection, std::error_code> LoopbackConnection::connect(std::uint16_t port,
                                                                               milliseconds timeout) {
    Fd s(os::tcp_socket(true));
    if (!s) return std::unexpected(system_error(errno));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int pending = 0;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // A signal leaves the handshake going on, as a non-blocking start does.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(system_error(errno));
        const auto deadline = steady_clock::now() + timeout;
        for (;;) {
            // The cast drops fractions, so less than a whole millisecond left already counts as
            // timed out.
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) return std::unexpected(system_error(ETIMEDOUT));
            pollfd p{s.get(), POLLOUT, 0};
            // The cap keeps the cast to `int` in range; a poll that ends early just takes another
            // turn against the same deadline.
            const int r = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30)));
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return std::unexpected(system_error(errno));
        }
        // Writable only means the attempt is over, not that it succeeded. Reading SO_ERROR gives
        // the outcome and clears it in the kernel, so the value has to be kept here.
        socklen_t len = sizeof pending;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0)
            return std::unexpected(system_error(errno));
        // A reset after the handshake is a made connection whose first write
        // fails; a refusal is a failed attempt.
        if (pending != ECONNRESET && pending != EPIPE && pending != 0) return std::unexpected(system_error(pending));
        if (pending != 0) return LoopbackConnection(std::move(s), pending);
    }
    const int flags = ::fcntl(s.get(), F_GETFL);
    if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(system_error(errno));
    return LoopbackConnection(std::move(s), 0);
}

std::expected<void, std::error_code> LoopbackConnection::set_timeouts(milliseconds timeout) {
    // A zero `timeval` would mean no timeout at all to these socket options, so zero is refused
    // along with negative values.
    if (timeout.count() <= 0) return std::unexpected(system_error(EINVAL));
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (::setsockopt(socket_.get(), SOL_SOCKET, opt, &tv, sizeof tv) != 0)
            return std::unexpected(system_error(errno));
    return {};
}

// After a failure part of `data` may already have gone out; the caller isn't told how much.
std::expected<void, std::error_code> LoopbackConnection::send_all(std::string_view data) {
    if (pending_error_ != 0) return std::unexpected(system_error(pending_error_));
    while (!data.empty()) {
        const ssize_t n = os::send_no_signal(socket_.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        // A stream socket sends at least one byte of a non-empty buffer or
        // fails; nothing sent is a write that cannot go on.
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, std::error_code> LoopbackConnection::receive_to_end(std::size_t limit) {
    std::string received;
    std::array<char, 64 * 1024> buf;
    for (;;) {
        const ssize_t n = ::recv(socket_.get(), buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        if (n == 0) return received;
        // Checked before appending, so `received` never outgrows `limit`: with a limit of 100 and
        // 90 bytes held, 10 more pass and 11 fail, discarding everything received.
        if (received.size() + static_cast<std::size_t>(n) > limit)
            return std::unexpected(std::make_error_code(std::errc::value_too_large));
        received.append(buf.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace platform
