// The loopback connection against listeners of the test's own: refused,
// never accepted, accepted and silent, and replies around the size bound.
#include "platform/loopback.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Fd;
using platform::LoopbackConnection;

// A socket listening on a free port of 127.0.0.1 that accepts nothing itself.
struct Listener {
    Fd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;

    explicit Listener(int backlog = 16) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(socket.get(), backlog) != 0 ||
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::system_error(errno, std::system_category(), "listen");
        port = ntohs(addr.sin_port);
    }
    Fd accept() const { return Fd(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

TEST(LoopbackConnection, AClosedPortIsRefused) {
    std::uint16_t port = 0;
    {
        Listener gone;
        port = gone.port;
    }
    auto c = LoopbackConnection::connect(port, 1s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), std::errc::connection_refused);
}

TEST(LoopbackConnection, AListenerThatNeverAcceptsEndsTheAttemptAtItsBound) {
    // With the accept queue full, the system drops further handshakes: the
    // connect would wait for the listener for as long as it lives.
    Listener full(0);
    std::vector<LoopbackConnection> queued;
    for (int i = 0; i < 8; ++i) {
        auto c = LoopbackConnection::connect(full.port, 50ms);
        if (!c) {
            EXPECT_EQ(c.error(), std::errc::timed_out);
            return;
        }
        queued.push_back(std::move(*c));
    }
    FAIL() << "every connection was made";
}

TEST(LoopbackConnection, ZeroTimeoutIsRefusedAndASilentPeerEndsTheReadAtTheBound) {
    Listener l;
    auto c = LoopbackConnection::connect(l.port, 1s);
    ASSERT_TRUE(c) << c.error().message();
    Fd peer = l.accept();
    ASSERT_TRUE(peer);
    EXPECT_EQ(c->set_timeouts(0ms).error(), std::errc::invalid_argument);
    ASSERT_TRUE(c->set_timeouts(50ms));
    ASSERT_TRUE(c->send_all("request"));
    auto r = c->receive_to_end(1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::resource_unavailable_try_again);
}

TEST(LoopbackConnection, ReceivesUpToTheLimitAndFailsPastIt) {
    struct Case {
        std::size_t limit;
        bool fits;
    } cases[] = {{10, true}, {9, false}, {0, false}};
    for (const auto& k : cases) {
        Listener l;
        auto c = LoopbackConnection::connect(l.port, 1s);
        ASSERT_TRUE(c) << c.error().message();
        {
            Fd peer = l.accept();
            ASSERT_EQ(::send(peer.get(), "0123456789", 10, MSG_NOSIGNAL), 10);
        }
        auto r = c->receive_to_end(k.limit);
        if (k.fits) {
            EXPECT_EQ(r, std::string("0123456789")) << k.limit;
        } else {
            ASSERT_FALSE(r) << k.limit;
            EXPECT_EQ(r.error(), std::errc::value_too_large) << k.limit;
        }
    }
}

TEST(LoopbackConnection, APeerGoneBeforeTheRequestFailsTheSendWithoutASignal) {
    Listener l;
    auto c = LoopbackConnection::connect(l.port, 1s);
    ASSERT_TRUE(c) << c.error().message();
    l.accept().reset();
    // The first write may still land in the buffers; a large one cannot.
    const std::string big(8 << 20, 'x');
    auto sent = c->send_all(big);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error() == std::errc::broken_pipe || sent.error() == std::errc::connection_reset)
        << sent.error().message();
}

}  // namespace
