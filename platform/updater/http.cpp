/*
 * Runs one blocking GET through libcurl and sorts its outcome into a final response head or an
 * error kind. http_get puts a Transfer on its stack and gives curl its address. While
 * curl_easy_perform runs, on_header parses each response of a redirect chain into it, and on_body
 * forwards the pieces of the body to the caller's sink. The sink's on_head is called at most once,
 * before the first piece, and may decline the body. The callbacks stop a transfer by returning 0,
 * so http_get reads the flags left in Transfer to tell a declined body, a thrown exception and a
 * real failure apart.
 */
#include "http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

#include "text/text.hpp"
#include "updater.hpp"

namespace platform::updater::detail {
namespace {

// Update checks run on detached worker threads, which may still be inside
// libcurl while the process exits. OpenSSL's own exit-time cleanup would pull
// its state out from under them, so it is switched off: the kernel reclaims
// everything at exit anyway.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Must precede curl_global_init, which initialises OpenSSL itself: the exit handler can
        // only be declined before it has been registered.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// libcurl's global set-up is not thread-safe with respect to other threads
// using OpenSSL: do it before main, while the process has one thread.
[[maybe_unused]] const bool initialised_before_main = (global_init(), true);

// Line ends are stripped at the back only, where curl leaves them on a header line. The blank line
// "\r\n" that closes a head thus becomes empty, which is how on_header recognises it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// State of one request, shared by http_get and the callbacks. The fields from status to
// has_location are overwritten by each response in the chain; those from head on describe the
// final one and are set once.
struct Transfer {
    CURL* curl = nullptr;
    const HttpSink* sink = nullptr;
    // The response being read; curl reports every response of a redirect chain.
    long status = 0;
    std::string reason;
    std::optional<std::uint64_t> length;
    bool has_location = false;
    // The final response.
    HttpHead head;
    bool head_delivered = false;
    bool skip_body = false;
    // An exception must not unwind through curl's C frames, so a callback stores it here and
    // http_get rethrows it after curl has returned.
    std::exception_ptr failure;

    std::string effective_url() const {
        // The string belongs to the curl handle, hence the copy.
        char* u = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &u);
        return u ? std::string(u) : std::string();
    }

    // Hands the final head to the sink; false when the body is to be skipped.
    bool deliver(long final_status) {
        head_delivered = true;
        head.status = final_status;
        head.reason = reason;
        head.content_length = length;
        head.url = effective_url();
        // A sink without on_head accepts the body.
        if (sink->on_head && !sink->on_head(head)) skip_body = true;
        return !skip_body;
    }
};

// Curl calls this once per complete header line, which has no terminating zero. Any return value
// other than the size received aborts the transfer with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    std::string_view line = trim(std::string_view(data, n));
    try {
        if (line.starts_with("HTTP/")) {
            // "HTTP/1.1 200 OK" or "HTTP/2 200"
            t->status = 0;
            // A status line starts a new response, so nothing may carry over: the Content-Length
            // of a 302 would otherwise be reported for the 200 that follows it.
            t->reason.clear();
            t->length.reset();
            t->has_location = false;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = line.substr(sp + 1);
                auto sp2 = rest.find(' ');
                // Without a second space, as in "HTTP/2 200", sp2 is npos and substr takes all
                // that is left.
                std::string_view code = rest.substr(0, sp2);
                long v = 0;
                for (char c : code) {
                    if (c < '0' || c > '9') {
                        v = 0;
                        break;
                    }
                    v = v * 10 + (c - '0');
                }
                t->status = v;
                if (sp2 != std::string_view::npos) t->reason = std::string(trim(rest.substr(sp2 + 1)));
            }
        } else if (line.empty()) {
            // A blank line ends a head, but not always the last one. After a 1xx another response
            // follows, and a 3xx with a Location is about to be followed by curl. A 304, or a 3xx
            // without a Location, is final and goes to the sink.
            bool interim = t->status >= 100 && t->status < 200;
            bool followed = t->status >= 300 && t->status < 400 && t->status != 304 && t->has_location;
            if (!interim && !followed && !t->head_delivered) {
                if (!t->deliver(t->status)) return 0;  // stop before the body
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view name = trim(line.substr(0, colon));
            std::string_view value = trim(line.substr(colon + 1));
            if (text::ascii_iequals(name, "Content-Length")) t->length = parse_content_length(value);
            else if (text::ascii_iequals(name, "Location")) t->has_location = true;
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    try {
        // Fallback for a body that arrives before on_header has delivered a head; the status is
        // then asked of curl.
        if (!t->head_delivered) {
            long code = 0;
            curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
            if (!t->deliver(code)) return 0;
        }
        if (t->skip_body) return 0;
        // A refusal here leaves skip_body false, so http_get reports a body error, unlike a body
        // declined in on_head.
        if (t->sink->on_piece && !t->sink->on_piece(std::string_view(data, n))) return 0;
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

// Adds the authorities of a PEM file to the connection's trust store, next to
// the system's.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* user) {
    const auto* pem = static_cast<const std::filesystem::path*>(user);
    // The store stays owned by the SSL context and must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    BIO* bio = BIO_new_file(pem->c_str(), "r");
    if (!bio) return CURLE_SSL_CACERT_BADFILE;
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so ours is released whether or not the certificate
        // was added.
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    // The reading loop ends on a failed read, even at a plain end of file, and that leaves an
    // entry in OpenSSL's error queue. It is cleared so that later TLS calls on this thread don't
    // mistake it for their own.
    ERR_clear_error();
    BIO_free(bio);
    // A file that yields no certificate fails the connection rather than being ignored.
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string HttpError::text() const {
    std::string s;
    switch (kind) {
        case HttpErrorKind::Builder: s = "builder error"; break;
        case HttpErrorKind::Request: s = "error sending request"; break;
        case HttpErrorKind::Redirect: s = "error following redirect"; break;
        case HttpErrorKind::Body: s = "request or response body error"; break;
        case HttpErrorKind::Decode: s = "error decoding response body"; break;
    }
    if (!url.empty()) s += " for url (" + url + ")";
    return s;
}

std::optional<std::uint64_t> parse_content_length(std::string_view v) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    if (v.empty() || v.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With n = 1844674407370955161, a final digit 5
        // gives a limit equal to n and passes, while 6 lowers the limit to 1844674407370955160 and
        // is rejected.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string status_text(long status, std::string_view server_reason) {
    static constexpr std::pair<long, const char*> reasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    std::string out = std::to_string(status);
    std::string_view reason = server_reason;
    // A listed code overrides the server's wording. For an unlisted 299, the reason "Custom" gives
    // "299 Custom", and an empty one gives "299".
    for (const auto& [code, text] : reasons)
        if (code == status) reason = text;
    if (!reason.empty()) out.append(" ").append(reason);
    return out;
}

std::expected<HttpHead, HttpError> http_get(const std::string& url, const HttpOptions& options, const HttpSink& sink) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{HttpErrorKind::Builder, url});
    CURL* c = curl.get();

    Transfer t;
    t.curl = c;
    t.sink = &sink;

    // Curl keeps only the pointer to this list, so it has to outlive curl_easy_perform.
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));
    // Rounds up, so 1500 microseconds become 2 ms and the request never gets less time than asked
    // for.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.timeout).count();

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent);
    // Keeps curl from using signals for its timeouts, which would affect the whole process when
    // requests run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // One limit on the whole request; curl reads 0 as "none", so never pass 0.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, ms)));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Governs redirect targets only; the first URL falls under the option above.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Otherwise a proxy's "200" reply to CONNECT would reach on_header and be delivered as the
    // final head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (!options.extra_ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities);
        // Passes the address of the path itself, matching the cast in add_extra_authorities;
        // options outlives the transfer.
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
    }

    CURLcode rc = curl_easy_perform(c);
    // Comes first, because a callback that threw also returned 0 and curl reports that as an
    // ordinary write error.
    if (t.failure) std::rethrow_exception(t.failure);
    if (rc == CURLE_OK) {
        if (!t.head_delivered) {
            long code = 0;
            curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
            t.deliver(code);
        }
        return t.head;
    }
    if (rc == CURLE_WRITE_ERROR && t.skip_body) return t.head;
    // Once the head is out, whatever fails is a body error, a timeout midway included, and names
    // the URL that answered.
    if (t.head_delivered) return std::unexpected(HttpError{HttpErrorKind::Body, t.head.url});

    long redirects = 0;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    HttpErrorKind kind = HttpErrorKind::Request;
    if (rc == CURLE_TOO_MANY_REDIRECTS) kind = HttpErrorKind::Redirect;
    else if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)
        kind = redirects > 0 ? HttpErrorKind::Redirect : HttpErrorKind::Builder;
    return std::unexpected(HttpError{kind, redirects > 0 ? t.effective_url() : url});
}

}  // namespace platform::updater::detail
