#pragma once
// The engine's loopback HTTP server: the JSON API that the shell calls, the
// page that a window link opens and the page's control requests.

#include <chrono>
#include <map>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "secrets.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace murk {

/// What the command line asks for.
struct Options {
    std::uint16_t port = 0;
    std::optional<std::string> ui;  // folder served under "/ui/" when it exists
};

/// "serve --shell-startup-url --port N [--ui DIR]", flags in any order.
std::expected<Options, std::string> parse_arguments(std::span<const std::string_view> args);

/// The environment settings that let tests steer the engine (listed in main.cpp).
struct Knobs {
    std::chrono::milliseconds link_delay{0};
    std::optional<int> exit_before_link;
    bool reject_all = false;
    std::vector<std::string> reject;  // API paths answered with 500
    std::optional<std::string> window_url;
    std::optional<std::string> print_before;
    std::optional<std::string> print_after;
    std::map<std::string, std::string> import_errors;  // import path -> error text
};

/// Reads the knobs from the environment; an unusable value is an error.
std::expected<Knobs, std::string> read_knobs();

/// True for a workspace key line: 32 lower-case hexadecimal digits, ":",
/// 64 more (the line feed already removed).
bool is_key_line(std::string_view line);

class Engine {
public:
    Engine(Options options, Knobs knobs);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    /// Binds 127.0.0.1 on the port; false when the port cannot be had.
    bool bind();
    /// Serves until stop(); false when serving failed.
    bool serve();
    /// True once serve() accepts connections.
    bool running() const;
    /// Ends serve(); safe from any thread, also before serve() runs.
    void stop();

    /// The link that hands the shell the one-time start-up token.
    std::string startup_link() const;

private:
    void add_routes();
    bool rejected(const httplib::Request& req, httplib::Response& res) const;
    bool bearer_ok(const httplib::Request& req);
    std::optional<std::string> session_of(const httplib::Request& req) const;
    /// True for a request of the engine's own page (its session, its origin);
    /// otherwise answers it with an error.
    bool from_page(const httplib::Request& req, httplib::Response& res) const;

    void bootstrap(const httplib::Request& req, httplib::Response& res);
    void window(const httplib::Request& req, httplib::Response& res);
    void imports(const httplib::Request& req, httplib::Response& res);
    void uninstall(const httplib::Request& req, httplib::Response& res);
    void page(const httplib::Request& req, httplib::Response& res);
    void control(const httplib::Request& req, httplib::Response& res);
    void page_event(const httplib::Request& req, httplib::Response& res);

    Options options_;
    Knobs knobs_;
    std::string origin_;  // "http://127.0.0.1:N", the engine's own origin
    std::unique_ptr<httplib::Server> server_;

    std::mutex auth_lock_;  // guards the start-up token's use and the bearer
    const std::string startup_token_;
    bool startup_used_ = false;
    std::string bearer_;  // empty until the shell has bootstrapped

    SecretSet window_tokens_{32};
    SecretSet sessions_{32};
};

}  // namespace murk
