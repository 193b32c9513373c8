/*
 * Builds HTTP/1.1 requests as plain text, sends them to a loopback port and splits the answer into
 * status, headers and body. get() and post() only compose the text; raw_request() does all the
 * socket work, on a new connection for each call. The end of a reply is the engine closing the
 * connection, which is why both ask for "Connection: close".
 */
#include "support/http.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace murk_test {

std::optional<std::string> Reply::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

// With exceptions turned off, a body that is not JSON gives a discarded value; error() relies on
// that, as such a value is not an object.
nlohmann::json Reply::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::optional<std::string> Reply::error() const {
    auto value = json();
    if (!value.is_object() || !value.contains("error") || !value["error"].is_string()) return std::nullopt;
    return value["error"].get<std::string>();
}

Reply raw_request(std::uint16_t port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Applies to each send and receive, not to the whole exchange.
    timeval timeout{20, 0};  // a bound against hangs, not a measurement
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Throws when nobody listens on the port, which lets a caller poll until the engine is up.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    if (bytes.empty()) {  // a client that connects and leaves: nothing to read
        ::close(fd);
        return Reply{};
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // the engine may refuse early (a body too large); read its answer
        sent += static_cast<std::size_t>(n);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ::close(fd);
            throw std::runtime_error("the engine did not close the connection");
        }
        // Zero is the normal end. Other errors, such as a reset after an early refusal, also end
        // the loop and keep what has arrived.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);

    Reply reply;
    auto head_end = text.find("\r\n\r\n");
    // Without a blank line head_end is npos, so the whole text counts as the head and the body
    // stays empty.
    std::string head = text.substr(0, head_end);
    reply.body = head_end == std::string::npos ? "" : text.substr(head_end + 4);
    std::size_t line_start = 0;
    for (bool first = true; line_start < head.size(); first = false) {
        auto end = head.find("\r\n", line_start);
        std::string line = head.substr(line_start, end == std::string::npos ? std::string::npos : end - line_start);
        line_start = end == std::string::npos ? head.size() : end + 2;
        if (first) {
            reply.status_line = line;
            // In "HTTP/1.1 200 OK" the code starts at offset 9, and 12 characters are the least
            // that hold all three digits.
            if (line.size() >= 12) reply.status = std::atoi(line.c_str() + 9);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Lower-casing here is what lets header() compare names exactly; the unsigned char
        // parameter keeps negative values away from tolower().
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        // For a value of spaces only the search gives npos, and erase() then clears it.
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace_back(name, value);
    }
    return reply;
}

Reply post(std::uint16_t port, const std::string& path, const std::string& body, std::optional<std::string> bearer,
           const std::vector<std::string>& headers) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (bearer) request += "Authorization: Bearer " + *bearer + "\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    // The length counts bytes, as size() does, so text outside ASCII is measured correctly.
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    return raw_request(port, request);
}

// The target is neither encoded nor normalised, so tests can send paths that a browser would
// rewrite.
Reply get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& h : headers) request += h + "\r\n";
    request += "Connection: close\r\n\r\n";
    return raw_request(port, request);
}

}  // namespace murk_test
