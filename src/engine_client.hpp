// The shell's client of the engine's loopback JSON API, and the URL rules
// (origins, form-encoded query pairs) that decide which engine links to trust.
#pragma once

#include "clock.hpp"

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace main_ {

/// The pause after each failed connection attempt.
inline constexpr std::chrono::milliseconds engine_connect_pause{250};

/// Limits of `engine_post` and the clock its pauses are taken on. Production
/// code uses the defaults; tests shorten them.
struct EngineClientOptions {
    /// Connection attempts before giving up; each failed one is followed by
    /// `engine_connect_pause`.
    int attempts = 40;
    /// Read and write time-out of the socket (per read or write), also the
    /// longest wait for one connection attempt.
    std::chrono::milliseconds io_timeout{30000};
    /// Largest reply accepted; a longer one fails with "read failed: ...", so
    /// an engine that never stops sending cannot exhaust memory.
    std::size_t max_reply_bytes = std::size_t{64} << 20;
    std::reference_wrapper<Clock> clock{real_clock()};
};

/// The JSON value of a successful engine reply, or the error text.
using EngineReply = std::expected<nlohmann::json, std::string>;

/// The port `engine_post` connects to for `base`: its explicit port, else the
/// default of its scheme (http and ws 80, https and wss 443, ftp 21); nothing
/// for any other scheme, or when the port does not fit in 16 bits.
std::optional<std::uint16_t> engine_port(boost::urls::url_view base) noexcept;

/// Reads one raw HTTP reply of the engine (status line, headers, body): the
/// body's JSON value for status 200, else the reply's string "error" or the
/// status line. Only JSON white space may stand around the value.
EngineReply interpret_reply(std::string_view reply);

/// Sends one JSON POST of `body` to `path` over a fresh TCP connection to
/// 127.0.0.1 on the port of `base` (its host is never used), with the bearer
/// in an Authorization header when given, and reads the reply until the engine
/// closes the connection. Blocks: up to `attempts` connection attempts
/// `engine_connect_pause` apart, then up to `io_timeout` per socket read or write.
EngineReply engine_post(boost::urls::url_view base, std::string_view path, std::optional<std::string_view> bearer,
                        std::string_view body, const EngineClientOptions& options = {});

/// `engine_post` that reports a failure as "[shell] {path}: {error}" on
/// standard error (token values hidden) and gives back nothing.
std::optional<nlohmann::json> auth_request(boost::urls::url_view base, std::string_view path,
                                           std::optional<std::string_view> bearer, std::string_view body,
                                           const EngineClientOptions& options = {});

/// Asks the engine for a new window link; gives it back only when the reply
/// is an object with a string "url" that parses as an absolute URL on the
/// same origin as `base`.
std::optional<boost::urls::url> mint_window(boost::urls::url_view base, std::string_view bearer,
                                            const EngineClientOptions& options = {});

/// True when both URLs have the same origin: for http, https, ws, wss and ftp
/// the scheme, the parsed host and the port (an absent port counts as the
/// scheme's default) are equal; any other URL's origin is opaque and equals
/// no other. "127.0.0.1" and "localhost" are different hosts.
bool same_origin(boost::urls::url_view a, boost::urls::url_view b) noexcept;

/// The value of the first query pair of `url` whose name is `name`, the query
/// decoded as form-encoded pairs (percent escapes and "+" decoded, bytes that
/// are not UTF-8 replaced by U+FFFD). A pair without "=" has an empty value.
std::optional<std::string> query_value(boost::urls::url_view url, std::string_view name);

/// True when the query of `url` has a pair named `name` (decoded as above).
bool has_query_pair(boost::urls::url_view url, std::string_view name);

/// Appends the pair `name`=`value` to the query of `url`, form-encoded, after
/// any pairs that it already has; the fragment stays.
void append_query_pair(boost::urls::url& url, std::string_view name, std::string_view value);

}  // namespace main_
