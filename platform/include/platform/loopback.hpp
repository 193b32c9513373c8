// A TCP connection to a port of this machine's loopback address, the one way
// the shell talks to the engine's HTTP API. It carries bytes only: what they
// mean stays with its user.
#pragma once

#include "platform/fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class LoopbackConnection {
public:
    /// One attempt to connect to 127.0.0.1:`port`, waiting at most `timeout`
    /// for the handshake (ETIMEDOUT when that ran out). A refused or failed
    /// attempt gives the system's error. A peer that accepted and reset the
    /// connection before it was looked at still gives a connection, whose
    /// first `send_all` fails with that reset, as a blocking connect would.
    /// The connection blocks on its reads and writes, whatever the socket
    /// was made as, bounded only by `set_timeouts`.
    static std::expected<LoopbackConnection, std::error_code> connect(std::uint16_t port,
                                                                      std::chrono::milliseconds timeout);

    /// Bounds each later read and each later write by `timeout`: one that
    /// waits longer fails with EAGAIN. A timeout of zero or less is refused
    /// (EINVAL): the system would take it for no bound at all.
    std::expected<void, std::error_code> set_timeouts(std::chrono::milliseconds timeout);

    /// Writes all of `data`. A peer that went away gives EPIPE or
    /// ECONNRESET, never SIGPIPE.
    std::expected<void, std::error_code> send_all(std::string_view data);

    /// Reads until the peer closes its side. More than `limit` bytes fail
    /// with `std::errc::value_too_large` as soon as they arrive, so a peer
    /// that never stops sending cannot exhaust memory.
    std::expected<std::string, std::error_code> receive_to_end(std::size_t limit);

private:
    LoopbackConnection(Fd socket, int pending_error) : socket_(std::move(socket)), pending_error_(pending_error) {}

    Fd socket_;
    // A reset seen while connecting, reported by the first send.
    int pending_error_ = 0;
};

}  // namespace platform
