// A loopback TCP server for client tests: accepts connections on 127.0.0.1
// one at a time and answers each with a script that can send any bytes, hold
// the connection open or reset it, recording the raw requests it read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class RawServer;

/// One accepted connection, handed to the server's script.
class RawConnection {
public:
    /// Reads one HTTP request (the head up to CR LF CR LF, then as many body
    /// bytes as its Content-Length says) and records it. Gives what was read,
    /// which is short when the peer closed or went quiet for five seconds.
    std::string read_request();
    /// Sends all of `bytes`; false when the peer is gone.
    bool send(std::string_view bytes);
    /// Closes the connection with a TCP reset instead of an orderly close.
    void reset();
    /// Waits until the peer closes its side or the server stops.
    void wait_for_close();
    /// The port the server listens on.
    std::uint16_t port() const;

private:
    friend class RawServer;
    RawConnection(RawServer& server, int fd) : server_(server), fd_(fd) {}
    RawServer& server_;
    int fd_;
};

class RawServer {
public:
    using Script = std::function<void(RawConnection&)>;

    /// Listens on 127.0.0.1:`port` (0: any free port). Throws std::system_error
    /// when it cannot listen.
    explicit RawServer(Script script, std::uint16_t port = 0);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:{port}"
    std::string base_url() const;
    /// The requests read so far, in order.
    std::vector<std::string> requests() const;
    std::size_t connections() const { return connections_.load(); }

    /// Script: read the request, send `bytes`, close.
    static Script reply(std::string bytes);

private:
    friend class RawConnection;
    void run();

    Script script_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

/// A loopback port with nothing listening on it right now.
std::uint16_t unused_loopback_port();
