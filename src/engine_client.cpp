#include "engine_client.hpp"

#include "diag.hpp"
#include "engine_log.hpp"
#include "platform/loopback.hpp"
#include "text/text.hpp"
#include "platform/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include <system_error>

namespace main_ {

namespace urls = boost::urls;

namespace {

std::optional<std::uint16_t> scheme_default_port(urls::scheme id) noexcept {
    switch (id) {
        case urls::scheme::http:
        case urls::scheme::ws: return 80;
        case urls::scheme::https:
        case urls::scheme::wss: return 443;
        case urls::scheme::ftp: return 21;
        default: return std::nullopt;
    }
}

enum class Port { Absent, Valid, Invalid };

/// The explicit port of `u`. An empty port ("host:") counts as absent, as in
/// browsers; one that does not fit in 16 bits is invalid (Boost.URL's own
/// number wraps for some of those).
std::pair<Port, std::uint16_t> explicit_port(urls::url_view u) noexcept {
    if (!u.has_port() || u.port().empty()) return {Port::Absent, 0};
    std::uint32_t n = 0;
    for (char c : u.port()) {
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        if (n > 65535) return {Port::Invalid, 0};
    }
    return {Port::Valid, static_cast<std::uint16_t>(n)};
}

/// A URL whose origin is a (scheme, host, port) tuple. Boost.URL 1.81 reads
/// "http://127.0.0.1:8765.evil.example/" as host 127.0.0.1, port 8765 and the
/// path ".evil.example/"; a path after an authority must begin with "/", so
/// such a URL is malformed and gets no network origin.
bool has_network_origin(urls::url_view u) noexcept {
    if (!scheme_default_port(u.scheme_id()) || !u.has_authority()) return false;
    const auto path = u.encoded_path();
    return path.empty() || path.starts_with('/');
}

bool same_host(urls::url_view a, urls::url_view b) {
    if (a.host_type() != b.host_type()) return false;
    switch (a.host_type()) {
        case urls::host_type::ipv4: return a.host_ipv4_address() == b.host_ipv4_address();
        case urls::host_type::ipv6: return a.host_ipv6_address() == b.host_ipv6_address();
        case urls::host_type::name:
            if (a.encoded_host().empty() || b.encoded_host().empty()) return false;
            return text::ascii_iequals(a.host(), b.host());
        case urls::host_type::ipvfuture: return text::ascii_iequals(a.encoded_host(), b.encoded_host());
        default: return false;  // no host at all: no network origin
    }
}

/// The text of a failed socket step, as the engine's callers see it.
std::string failure_text(std::string_view step, std::error_code error, std::size_t limit = 0) {
    std::string text(step);
    if (error == std::errc::value_too_large) return text + "reply larger than " + std::to_string(limit) + " bytes";
    return text + error.message();
}

std::string request_text(std::uint16_t port, std::string_view path, std::optional<std::string_view> bearer,
                         std::string_view body) {
    std::string r;
    r.reserve(160 + path.size() + body.size() + (bearer ? bearer->size() : 0));
    r.append("POST ").append(path).append(" HTTP/1.1\r\n");
    r.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    if (bearer) r.append("Authorization: Bearer ").append(*bearer).append("\r\n");
    r.append("Content-Type: application/json\r\n");
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    r.append("Connection: close\r\n\r\n");
    r.append(body);
    return r;
}

/// Characters that form encoding leaves as they are.
constexpr urls::grammar::lut_chars form_safe_chars =
    urls::grammar::lut_chars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*-._");

std::string form_encode(std::string_view s) {
    urls::encoding_opts opts;
    opts.space_as_plus = true;
    return urls::encode(s, form_safe_chars, opts);
}

}  // namespace

EngineReply interpret_reply(std::string_view reply) {
    const auto split = reply.find("\r\n\r\n");
    if (split == std::string_view::npos) return std::unexpected(std::string("malformed response"));
    const std::string_view head = reply.substr(0, split);
    const std::string_view body = reply.substr(split + 4);

    std::string_view status = head.substr(0, head.find('\n'));
    if (status.size() < head.size() && status.ends_with('\r')) status.remove_suffix(1);

    // Only JSON white space may stand around the value. nlohmann rejects
    // anything after the value, but skips a leading byte-order mark and takes
    // a NUL byte for the end of its input, so those two are refused first.
    // The reply was checked as UTF-8 already.
    nlohmann::json value;
    if (!body.starts_with("\xEF\xBB\xBF") && body.find('\0') == std::string_view::npos)
        value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    else value = nlohmann::json(nlohmann::json::value_t::discarded);
    const bool parsed = !value.is_discarded();

    if (status.find(" 200 ") != std::string_view::npos) {
        if (!parsed) return std::unexpected(std::string("response was not JSON"));
        return value;
    }
    if (parsed && value.is_object()) {
        const auto error = value.find("error");
        // An empty text would leave the caller's failure line saying nothing.
        if (error != value.end() && error->is_string() && !error->get_ref<const std::string&>().empty())
            return std::unexpected(error->get<std::string>());
    }
    return std::unexpected("engine replied " + std::string(status));
}

std::optional<std::uint16_t> engine_port(urls::url_view base) noexcept {
    const auto [kind, port] = explicit_port(base);
    if (kind == Port::Valid) return port;
    if (kind == Port::Invalid) return std::nullopt;
    return scheme_default_port(base.scheme_id());
}

EngineReply engine_post(urls::url_view base, std::string_view path, std::optional<std::string_view> bearer,
                        std::string_view body, const EngineClientOptions& options) {
    const auto port = engine_port(base);
    if (!port) return std::unexpected(std::string("no engine port"));

    std::optional<platform::LoopbackConnection> connection;
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        auto c = platform::LoopbackConnection::connect(*port, options.io_timeout);
        if (c) {
            connection.emplace(std::move(*c));
            break;
        }
        options.clock.get().sleep(engine_connect_pause);
    }
    if (!connection) return std::unexpected(std::string("could not connect to the engine"));

    // A zero time-out would mean "wait for ever" to the socket.
    if (options.io_timeout.count() <= 0) return std::unexpected(std::string("cannot set a 0 duration timeout"));
    if (auto set = connection->set_timeouts(options.io_timeout); !set) return std::unexpected(set.error().message());
    if (auto sent = connection->send_all(request_text(*port, path, bearer, body)); !sent)
        return std::unexpected(failure_text("write failed: ", sent.error()));
    auto reply = connection->receive_to_end(options.max_reply_bytes);
    if (!reply) return std::unexpected(failure_text("read failed: ", reply.error(), options.max_reply_bytes));
    if (!text::is_utf8(*reply)) return std::unexpected(std::string("read failed: stream did not contain valid UTF-8"));
    return interpret_reply(*reply);
}

std::optional<nlohmann::json> auth_request(urls::url_view base, std::string_view path,
                                           std::optional<std::string_view> bearer, std::string_view body,
                                           const EngineClientOptions& options) {
    auto reply = engine_post(base, path, bearer, body, options);
    if (reply) return std::move(*reply);
    // The error may be the engine's own text, which could echo a token.
    std::string line = "[shell] ";
    line.append(path).append(": ").append(engine_log::redact(reply.error()));
    engine_log::write_line(line);
    return std::nullopt;
}

std::optional<urls::url> mint_window(urls::url_view base, std::string_view bearer, const EngineClientOptions& options) {
    const auto reply = auth_request(base, "/api/auth/window", bearer, "{}", options);
    if (!reply || !reply->is_object()) return std::nullopt;
    const auto member = reply->find("url");
    if (member == reply->end() || !member->is_string()) return std::nullopt;
    auto parsed = platform::parse_web_url(member->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    if (!same_origin(*parsed, base)) return std::nullopt;
    // A link without a token would only lead back to the bare root, which
    // the navigation filter answers with another link: no link at all.
    auto token = query_value(*parsed, "token");
    if (!token) return std::nullopt;
    diag::add_window_secret(*token);
    return parsed;
}

bool same_origin(urls::url_view a, urls::url_view b) noexcept {
    try {
        if (!has_network_origin(a) || !has_network_origin(b) || a.scheme_id() != b.scheme_id()) return false;
        const auto pa = engine_port(a);
        const auto pb = engine_port(b);
        if (!pa || !pb || *pa != *pb) return false;
        return same_host(a, b);
    } catch (...) {
        return false;  // out of memory while decoding a host name
    }
}

std::optional<std::string> query_value(urls::url_view url, std::string_view name) {
    if (!url.has_query()) return std::nullopt;
    // Boost.URL 1.81's pair iterator reads past the end of an empty query
    // that a fragment follows ("/?#x"), so an empty query is read here: one
    // pair with an empty name and no value.
    if (url.encoded_query().empty()) return name.empty() ? std::optional<std::string>("") : std::nullopt;
    urls::encoding_opts opts;
    opts.space_as_plus = true;
    for (const auto& pair : url.params(opts)) {
        if (text::to_utf8_lossy(pair.key) == name) return text::to_utf8_lossy(pair.value);
    }
    return std::nullopt;
}

bool has_query_pair(urls::url_view url, std::string_view name) { return query_value(url, name).has_value(); }

void append_query_pair(urls::url& url, std::string_view name, std::string_view value) {
    std::string query(url.encoded_query());
    if (!query.empty()) query.push_back('&');
    query.append(form_encode(name)).append("=").append(form_encode(value));
    url.set_encoded_query(query);
}

}  // namespace main_
