// HTTP GET over libcurl for the updater: one whole-request time limit, the
// system's proxy settings (the usual environment variables), certificates and
// host names verified, redirects followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::updater::detail {

struct HttpOptions {
    std::string accept;                   ///< value of the "Accept" header
    std::chrono::nanoseconds timeout{};   ///< connect to last byte
    std::filesystem::path extra_ca_file;  ///< PEM authorities added to the system's; empty: none
    bool https_redirects_only = false;    ///< refuse a redirect to plain http
};

/// The final response's status line and headers.
struct HttpHead {
    long status = 0;
    std::string reason;  ///< the server's reason phrase (may be empty, e.g. HTTP/2)
    std::optional<std::uint64_t> content_length;
    std::string url;  ///< the URL that answered (after redirects)
};

/// Kinds of client failure, each with its fixed text.
enum class HttpErrorKind { Builder, Request, Redirect, Body, Decode };

struct HttpError {
    HttpErrorKind kind;
    std::string url;
    /// "error sending request for url (https://...)" and the like.
    std::string text() const;
};

/// What the caller does with a response as it arrives.
struct HttpSink {
    /// The final head arrived; return false to skip the body.
    std::function<bool(const HttpHead&)> on_head;
    /// One received piece of the body; return false to stop reading (the
    /// request then ends with a body error).
    std::function<bool(std::string_view piece)> on_piece;
};

/// Sends a GET. The result is the final head, or the client error. A body
/// the sink skipped is no error. Safe to call from several threads at once.
std::expected<HttpHead, HttpError> http_get(const std::string& url, const HttpOptions& options, const HttpSink& sink);

/// "404 Not Found": the code with its standard reason phrase, else with
/// `server_reason`, else the code alone.
std::string status_text(long status, std::string_view server_reason);

/// "Content-Length" value as an unsigned decimal number; nullopt when unreadable.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace platform::updater::detail
