#pragma once
// A raw loopback HTTP/1.1 client that talks the way the shell does: one
// request per connection with "Connection: close", the reply read until the
// engine closes the connection.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace murk_test {

struct Reply {
    std::string status_line;  // empty when nothing came back
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    /// The first header named `name` (lower case), if any.
    std::optional<std::string> header(const std::string& name) const;
    /// The body parsed as JSON (discarded when it is not JSON).
    nlohmann::json json() const;
    /// The reply's "error" member when the body is {"error": "..."}.
    std::optional<std::string> error() const;
};

/// Sends `bytes` as they are and reads the reply until the connection closes.
/// Empty `bytes`: connects and closes at once, reading nothing.
Reply raw_request(std::uint16_t port, const std::string& bytes);

/// POST `path` with `body`, optionally "Authorization: Bearer ..." and more
/// header lines (each "Name: value").
Reply post(std::uint16_t port, const std::string& path, const std::string& body,
           std::optional<std::string> bearer = std::nullopt, const std::vector<std::string>& headers = {});

/// GET `target` (path and query) with extra header lines.
Reply get(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers = {});

}  // namespace murk_test
