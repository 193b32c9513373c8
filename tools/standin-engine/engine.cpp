#include "engine.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "output.hpp"
#include "page.hpp"

namespace murk {
namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr std::string_view session_cookie = "murk-session";
// 1048576 bytes; httplib refuses a larger body with 413 by itself, and the error handler then adds
// the JSON text.
constexpr std::size_t max_body = 1 << 20;

// from_chars skips no spaces and takes no plus sign, and the end check refuses trailing text:
// "8080" passes, while " 8080", "+8080" and "8080x" do not. A number too big for long fails
// through the error code.
std::optional<long> whole_number(std::string_view text, long low, long high) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Unset and empty differ: an empty variable comes back as an empty string, which a numeric knob
// then refuses.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void reply(Response& res, int status, const json& body) {
    res.status = status;
    // Replacing invalid UTF-8 matters because texts from outside can end up in a reply, and the
    // default dump would throw on them.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void fail(Response& res, int status, std::string_view message) { reply(res, status, json{{"error", message}}); }

// The body as a JSON object, or a 400 reply. An empty body counts as "{}"
// only where `empty_ok` says so (the page's control requests).
std::optional<json> object_body(const Request& req, Response& res, bool empty_ok = false) {
    if (empty_ok && req.body.empty()) return json::object();
    // With exceptions off, malformed JSON comes back as a discarded value, which gets the same 400
    // as an array or a number.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        fail(res, 400, "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

std::string_view reason(int status) {
    switch (status) {
        case 400: return "bad request";
        case 401: return "not authenticated";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request body too large";
        case 414: return "request target too long";
        default: return "request failed";
    }
}

void unauthenticated_page(Response& res) {
    res.status = 401;
    // A stored copy of this answer could otherwise be shown again after the browser has gained a
    // session.
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(not_authenticated_html()), "text/html; charset=utf-8");
}

// A number as the share line writes it: plain decimal, no exponent, the
// shortest digits that read back as the same value.
std::string decimal(double value) {
    // The longest fixed forms fit: the largest double has 309 digits before the point, and the
    // tiniest ones need some 330 characters. So 1e21 is written as a 1 with 21 zeros.
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc{}) return "0";
    return std::string(buffer, end);
}

bool media_id(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    for (char c : id) {
        // Neither space nor line break is in the set, so an id stays one word on its control line.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
        if (!ok) return false;
    }
    return true;
}

// True when `text` holds no byte that would end or bend a line.
bool one_line(std::string_view text) {
    for (char c : text) {
        // Without the cast, bytes of UTF-8 letters could be negative where char is signed, and
        // would be refused as control characters.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

// The control line that the page's button `name` asks for, or a 400 text.
// The page is outside input: nothing it sends may add a second line.
std::expected<std::string, std::string> control_line(std::string_view name, const json& body) {
    if (name == "choose-video") return "clipvane:choose-video";
    if (name == "capture-access") return "clipvane:capture-access camera microphone";
    if (name == "uninstall-request") return "clipvane:uninstall-request";
    if (name == "reveal-photo") {
        auto id = body.find("id");
        // The type test must come before get_ref, which throws on a value of another type.
        if (id == body.end() || !id->is_string() || !media_id(id->get_ref<const std::string&>())) {
            return std::unexpected("\"id\" must be 1 to 200 of A-Z, a-z, 0-9, \"-\" and \"/\"");
        }
        return "clipvane:reveal-photo " + id->get<std::string>();
    }
    if (name == "share") {
        // The five numbers come first and the path last, because the path may hold spaces: values
        // 10, 20.5, 300, 200 and 2 with path "/a b.jpg" give "clipvane:share 10 20.5 300 200 2 /a
        // b.jpg".
        std::string line = "clipvane:share";
        for (const char* key : {"x", "y", "width", "height", "zoom"}) {
            auto value = body.find(key);
            if (value == body.end() || !value->is_number() || !std::isfinite(value->get<double>())) {
                return std::unexpected(std::string("\"") + key + "\" must be a finite number");
            }
            line += ' ' + decimal(value->get<double>());
        }
        auto path = body.find("path");
        if (path == body.end() || !path->is_string() || path->get_ref<const std::string&>().empty() ||
            !one_line(path->get_ref<const std::string&>())) {
            return std::unexpected("\"path\" must be a non-empty text without control characters");
        }
        return line + ' ' + path->get<std::string>();
    }
    return std::unexpected("");  // not a control of ours: 404
}

}  // namespace

// Expects the arguments without the program name. Each option may appear once, in any order after
// "serve"; --ui alone may be left out.
std::expected<Options, std::string> parse_arguments(std::span<const std::string_view> args) {
    if (args.empty() || args[0] != "serve") return std::unexpected("the first argument must be \"serve\"");
    Options options;
    bool startup_url = false;
    // These flags record what was given, since a port number by itself does not tell whether it
    // came from the command line.
    bool port = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--shell-startup-url") {
            if (startup_url) return std::unexpected("--shell-startup-url given twice");
            startup_url = true;
        } else if (arg == "--port" || arg == "--ui") {
            if (i + 1 == args.size()) return std::unexpected(std::string(arg) + " needs a value");
            // The next argument is taken as the value whatever it looks like, so "--ui --port"
            // names a folder called "--port".
            std::string_view value = args[++i];
            if (arg == "--port") {
                if (port) return std::unexpected("--port given twice");
                auto number = whole_number(value, 1, 65535);
                if (!number) return std::unexpected("--port must be a number from 1 to 65535");
                // The range check above keeps the cast to 16 bits from cutting anything off.
                options.port = static_cast<std::uint16_t>(*number);
                port = true;
            } else {
                if (options.ui) return std::unexpected("--ui given twice");
                if (value.empty()) return std::unexpected("--ui needs a folder");
                options.ui = std::string(value);
            }
        } else {
            return std::unexpected("unknown argument \"" + printable(arg) + "\"");
        }
    }
    if (!startup_url) return std::unexpected("--shell-startup-url is required");
    if (!port) return std::unexpected("--port is required");
    return options;
}

// A malformed number or table is an error rather than a fallback, so a mistyped variable cannot
// leave a test running with default behaviour.
std::expected<Knobs, std::string> read_knobs() {
    Knobs knobs;
    if (auto delay = env("MURK_STANDIN_LINK_DELAY_MS")) {
        auto ms = whole_number(*delay, 0, 3'600'000);
        if (!ms) return std::unexpected("MURK_STANDIN_LINK_DELAY_MS must be milliseconds from 0 to 3600000");
        knobs.link_delay = std::chrono::milliseconds(*ms);
    }
    if (auto status = env("MURK_STANDIN_EXIT_BEFORE_LINK")) {
        auto code = whole_number(*status, 0, 255);
        if (!code) return std::unexpected("MURK_STANDIN_EXIT_BEFORE_LINK must be an exit status from 0 to 255");
        knobs.exit_before_link = static_cast<int>(*code);
    }
    if (auto reject = env("MURK_STANDIN_REJECT")) {
        std::string_view rest = *reject;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            // Without a comma, find gives npos and substr takes all that is left.
            // "all,,/api/imports" sets reject_all, drops the empty item and keeps the path.
            std::string_view item = rest.substr(0, comma);
            if (item == "all") {
                knobs.reject_all = true;
            } else if (!item.empty()) {
                knobs.reject.emplace_back(item);
            }
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    if (auto errors = env("MURK_STANDIN_IMPORT_ERRORS")) {
        json table = json::parse(*errors, nullptr, false);
        bool usable = table.is_object();
        if (usable) {
            for (const auto& [path, text] : table.items()) {
                // Once one value is not a text, usable stays false and the whole table is refused,
                // however many entries were fine.
                usable = usable && text.is_string();
                if (usable) knobs.import_errors[path] = text.get<std::string>();
            }
        }
        if (!usable) return std::unexpected("MURK_STANDIN_IMPORT_ERRORS must be a JSON object of texts");
    }
    knobs.window_url = env("MURK_STANDIN_WINDOW_URL");
    knobs.print_before = env("MURK_STANDIN_PRINT_BEFORE");
    knobs.print_after = env("MURK_STANDIN_PRINT");
    return knobs;
}

bool is_key_line(std::string_view line) {
    // The length must be exactly 97 characters: 32 hex digits, a colon and 64 more. Upper-case
    // digits are refused below.
    if (line.size() != 32 + 1 + 64 || line[32] != ':') return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (i == 32) continue;
        char c = line[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The port is read from the member options_, as the parameter has been moved from by then;
// options_ must therefore be initialised before origin_.
Engine::Engine(Options options, Knobs knobs)
    : options_(std::move(options)),
      knobs_(std::move(knobs)),
      origin_("http://127.0.0.1:" + std::to_string(options_.port)),
      server_(std::make_unique<httplib::Server>()),
      startup_token_(random_secret()) {
    // The handlers registered here capture this, so the Engine must stay at its address for as
    // long as the server can call them.
    add_routes();
}

Engine::~Engine() = default;

// Binding apart from serving lets the caller learn that the port is taken before it enters the
// blocking serve().
bool Engine::bind() { return server_->bind_to_port("127.0.0.1", options_.port); }

// Blocks until stop() is called from another thread or listening fails.
bool Engine::serve() { return server_->listen_after_bind(); }

bool Engine::running() const { return server_->is_running(); }

void Engine::stop() { server_->stop(); }

// Only bootstrap() compares with this token; page() looks its token up in window_tokens_, so the
// start-up link does not open the page by itself.
std::string Engine::startup_link() const { return origin_ + "/?token=" + startup_token_; }

void Engine::add_routes() {
    httplib::Server& s = *server_;
    s.set_payload_max_length(max_body);
    // An idle kept-alive connection occupies a worker thread, so a short limit frees it soon and
    // keeps shutdown from waiting long.
    s.set_keep_alive_timeout(2);

    s.set_logger([](const Request& req, const Response& res) {
        // The log shows the path without its query, which keeps the token of "/?token=..." out of
        // it.
        log((req.method.empty() ? std::string("-") : printable(req.method, 16)) + ' ' +
            (req.path.empty() ? std::string("-") : printable(req.path)) + ' ' + std::to_string(res.status));
    });
    // Errors that httplib answers itself (bad request line, body too large,
    // unknown method) get the same {"error": ...} body as ours.
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
        // httplib calls this for error statuses set by our handlers too; a body already there
        // means the reply is complete and must be kept.
        if (!res.body.empty()) return HandlerResponse::Unhandled;
        fail(res, res.status, reason(res.status));
        return HandlerResponse::Handled;
    }));
    s.set_exception_handler(
        [](const Request&, Response& res, std::exception_ptr) { fail(res, 500, "internal error"); });
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (rejected(req, res)) return HandlerResponse::Handled;
        // Files under the mount point are served without any handler of ours, so the session check
        // has to happen before routing. The slash in the prefix keeps a path such as /uix out of
        // it.
        bool ui_file = req.path == "/ui" || req.path.starts_with("/ui/");
        if (ui_file && !session_of(req)) {
            unauthenticated_page(res);
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });

    if (options_.ui) {
        std::error_code error;
        // The error_code form makes a missing folder count as no folder instead of throwing. The
        // server then starts without /ui/.
        if (std::filesystem::is_directory(*options_.ui, error) && s.set_mount_point("/ui", *options_.ui)) {
            log("serving the ui folder under /ui/");
        } else {
            log("the ui folder is not a folder; /ui/ is not served");
        }
    }

    auto method_not_allowed = [](const Request&, Response& res) { fail(res, 405, reason(405)); };
    s.Post("/api/auth/bootstrap", [this](const Request& req, Response& res) { bootstrap(req, res); });
    s.Post("/api/auth/window", [this](const Request& req, Response& res) { window(req, res); });
    s.Post("/api/imports", [this](const Request& req, Response& res) { imports(req, res); });
    s.Post("/api/uninstall", [this](const Request& req, Response& res) { uninstall(req, res); });
    s.Post("/control/([a-z-]+)", [this](const Request& req, Response& res) { control(req, res); });
    s.Post("/page/event", [this](const Request& req, Response& res) { page_event(req, res); });
    // Routes are tried in the order they were added, so this catch-all must stay behind the other
    // POST routes. A name outside a-z and "-", as in /control/Share, also ends up here.
    s.Post(".*", [](const Request&, Response& res) { fail(res, 404, reason(404)); });
    s.Get("/", [this](const Request& req, Response& res) { page(req, res); });
    // Must come before the general GET route, which would answer 404 for these paths.
    s.Get("/(api|control|page)/.*", method_not_allowed);
    s.Get(".*", [](const Request&, Response& res) { fail(res, 404, reason(404)); });
    s.Put(".*", method_not_allowed);
    s.Patch(".*", method_not_allowed);
    s.Delete(".*", method_not_allowed);
    s.Options(".*", method_not_allowed);
}

// Runs before routing, so a listed path gets its 500 even without a bearer. Paths are compared
// whole, and those outside /api/ are unaffected even by reject_all.
bool Engine::rejected(const Request& req, Response& res) const {
    if (!req.path.starts_with("/api/")) return false;
    bool listed = knobs_.reject_all;
    for (const auto& path : knobs_.reject) listed = listed || path == req.path;
    if (listed) fail(res, 500, "rejected by stand-in");
    return listed;
}

bool Engine::bearer_ok(const Request& req) {
    // Exactly one Authorization header, "Bearer " and the issued bearer.
    if (req.get_header_value_count("Authorization") != 1) return false;
    std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "Bearer ";
    if (header.size() < scheme.size()) return false;
    // The scheme's name is compared without regard to case, so "bearer " is accepted; the secret
    // after it must match exactly.
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) !=
            std::tolower(static_cast<unsigned char>(scheme[i]))) {
            return false;
        }
    }
    std::lock_guard guard(auth_lock_);
    // Before bootstrap() has run, bearer_ is empty; without the first test an empty credential
    // would be compared with an empty secret.
    return !bearer_.empty() && same_secret(std::string_view(header).substr(scheme.size()), bearer_);
}

// From "a=1; murk-session=abc" the first pair is skipped, the space before the second is dropped,
// and abc is looked up. A value that is not held does not end the search, so a stale cookie cannot
// hide a valid one of the same name.
std::optional<std::string> Engine::session_of(const Request& req) const {
    std::size_t count = req.get_header_value_count("Cookie");
    for (std::size_t n = 0; n < count; ++n) {
        std::string header = req.get_header_value("Cookie", n);
        std::string_view rest = header;
        while (!rest.empty()) {
            auto semicolon = rest.find(';');
            std::string_view pair = rest.substr(0, semicolon);
            rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            auto equals = pair.find('=');
            if (equals == std::string_view::npos || pair.substr(0, equals) != session_cookie) continue;
            std::string value(pair.substr(equals + 1));
            if (sessions_.holds(value)) return value;
        }
    }
    return std::nullopt;
}

void Engine::bootstrap(const Request& req, Response& res) {
    auto body = object_body(req, res);
    if (!body) return;
    auto token = body->find("token");
    if (token == body->end() || !token->is_string()) return fail(res, 400, "\"token\" must be a string");
    // The lock covers both the check and the marking, so of two requests with the right token at
    // the same time only one gets a bearer. A wrong token does not use it up.
    std::lock_guard guard(auth_lock_);
    // The start-up token works once: whoever read the link first is the shell.
    if (startup_used_ || !same_secret(token->get_ref<const std::string&>(), startup_token_)) {
        return fail(res, 401, "invalid start-up token");
    }
    startup_used_ = true;
    bearer_ = random_secret();
    reply(res, 200, json{{"bearer", bearer_}});
}

void Engine::window(const Request& req, Response& res) {
    if (!bearer_ok(req)) return fail(res, 401, "missing or invalid bearer");
    // The body's members are not read, but it must still be a JSON object; an empty body gets 400.
    if (!object_body(req, res)) return;
    // The knob's text is sent as it stands and no window token is issued, so a test can hand the
    // shell any URL.
    if (knobs_.window_url) return reply(res, 200, json{{"url", *knobs_.window_url}});
    reply(res, 200, json{{"url", origin_ + "/?token=" + window_tokens_.issue()}});
}

void Engine::imports(const Request& req, Response& res) {
    if (!bearer_ok(req)) return fail(res, 401, "missing or invalid bearer");
    auto body = object_body(req, res);
    if (!body) return;
    auto path = body->find("path");
    if (path == body->end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
        return fail(res, 400, "\"path\" must be a non-empty string");
    }
    // This reference points into body, which must stay alive and unchanged until the reply is
    // built.
    const auto& text = path->get_ref<const std::string&>();
    // The lookup needs the exact path text that the request sent; the configured message becomes
    // the error of a 422 reply.
    if (auto error = knobs_.import_errors.find(text); error != knobs_.import_errors.end()) {
        log("import refused " + printable(text, 1000));
        return fail(res, 422, error->second);
    }
    log("import " + printable(text, 1000));
    reply(res, 200, json{{"ok", true}, {"path", *path}});
}

void Engine::uninstall(const Request& req, Response& res) {
    if (!bearer_ok(req)) return fail(res, 401, "missing or invalid bearer");
    auto body = object_body(req, res);
    if (!body) return;
    auto keep = body->find("keepShared");
    if (keep == body->end() || !keep->is_boolean()) return fail(res, 400, "\"keepShared\" must be a boolean");
    log(std::string("uninstall cleanup, keepShared ") + (keep->get<bool>() ? "true" : "false"));
    reply(res, 200, json{{"ok", true}});
}

void Engine::page(const Request& req, Response& res) {
    std::string token = req.get_param_value("token");
    std::optional<std::string> session;
    bool fresh = false;
    // A token that is not accepted falls back to the cookie, so reloading an old window link still
    // works in a browser that has a session.
    if (!token.empty() && window_tokens_.take(token)) {
        session = sessions_.issue();
        fresh = true;
    } else {
        session = session_of(req);
    }
    if (!session) return unauthenticated_page(res);
    // The cookie is set only for a session issued just now. HttpOnly hides it from scripts, and
    // SameSite=Strict keeps it off requests that other sites start.
    if (fresh) {
        res.set_header("Set-Cookie",
                       std::string(session_cookie) + '=' + *session + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.set_header("Cache-Control", "no-store");
    // The page's address may still carry a token, which a Referer header would pass on.
    res.set_header("Referrer-Policy", "no-referrer");
    // Any other value, or none, gives the main page.
    bool settings = req.get_param_value("window") == "settings";
    res.set_content(engine_page_html(settings ? "settings" : "main"), "text/html; charset=utf-8");
}

bool Engine::from_page(const Request& req, Response& res) const {
    if (!session_of(req)) {
        fail(res, 401, "no session; open the page from a window link");
        return false;
    }
    // The session cookie is SameSite=Strict; a request that names another
    // origin is refused all the same.
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin_) {
        fail(res, 403, "cross-origin request");
        return false;
    }
    return true;
}

void Engine::control(const Request& req, Response& res) {
    if (!from_page(req, res)) return;
    // Buttons that need no data may send an empty body; for "share" it counts as {} and then fails
    // on the missing "x".
    auto body = object_body(req, res, true);
    if (!body) return;
    auto line = control_line(req.matches[1].str(), *body);
    // An empty error text marks an unknown control name and becomes 404; a known name with bad
    // data gets 400 and the text.
    if (!line) return line.error().empty() ? fail(res, 404, reason(404)) : fail(res, 400, line.error());
    say(*line);
    reply(res, 200, json{{"ok", true}});
}

}  // namespace murk

namespace murk {

void Engine::page_event(const Request& req, Response& res) {
    if (!from_page(req, res)) return;
    auto body = object_body(req, res);
    if (!body) return;
    auto name = body->find("name");
    if (name == body->end() || !name->is_string()) return fail(res, 400, "\"name\" must be a string");
    auto detail = body->find("detail");
    // A missing detail is logged as "null", just like an explicit null. Any other JSON value is
    // allowed and written compactly.
    std::string shown = detail == body->end() ? "null" : detail->dump(-1, ' ', false, json::error_handler_t::replace);
    // Both texts come from the page, so they go through printable() with a length limit before
    // they reach the log.
    log("page event " + printable(name->get_ref<const std::string&>(), 64) + ' ' + printable(shown, 2000));
    reply(res, 200, json{{"ok", true}});
}

}  // namespace murk
