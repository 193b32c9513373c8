/*
 * Starts an engine on a free loopback port and takes the link it prints first as the sign that it
 * is up. The token in that link buys a bearer, the bearer a window token, and the window token a
 * page whose cookie is the session. A step that fails throws with the reply's status line.
 */
#include "support/running_engine.hpp"

#include <stdexcept>

namespace murk_test {
namespace {

std::vector<std::string> with_extra(std::vector<std::string> args, const std::vector<std::string>& extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

// port_ is declared before process_ and so is initialised first; serve_args depends on that order.
RunningEngine::RunningEngine(Env env, std::vector<std::string> extra_args)
    : port_(free_port()), process_(with_extra(serve_args(port_), extra_args), std::move(env)) {
    auto line = process_.next_line();
    if (!line) throw std::runtime_error("murk printed no link; stderr: " + process_.stderr_text());
    link_ = *line;
    startup_token_ = query_value(link_, "token");
}

std::string RunningEngine::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RunningEngine::bootstrap() {
    Reply reply = post(port_, "/api/auth/bootstrap", nlohmann::json{{"token", startup_token_}}.dump());
    auto value = reply.json();
    // The object check must come before the lookup, since indexing an array or a string by key
    // throws a JSON type error. A missing key yields null, which fails is_string.
    if (reply.status != 200 || !value.is_object() || !value["bearer"].is_string()) {
        throw std::runtime_error("bootstrap failed: " + reply.status_line + " " + reply.body);
    }
    return value["bearer"].get<std::string>();
}

std::string RunningEngine::window_token(const std::string& bearer) {
    Reply reply = post(port_, "/api/auth/window", "{}", bearer);
    auto value = reply.json();
    if (reply.status != 200 || !value.is_object() || !value["url"].is_string()) {
        throw std::runtime_error("window link failed: " + reply.status_line + " " + reply.body);
    }
    return query_value(value["url"].get<std::string>(), "token");
}

std::string RunningEngine::session() {
    std::string token = window_token(bootstrap());
    Reply reply = get(port_, "/?token=" + token);
    auto cookie = reply.header("set-cookie");
    if (reply.status != 200 || !cookie) throw std::runtime_error("page refused: " + reply.status_line);
    // Keeps only the name and value: "a=b; Path=/" becomes "a=b". Without a semicolon the whole
    // header value is used.
    return "Cookie: " + cookie->substr(0, cookie->find(';'));
}

std::string query_value(const std::string& url, const std::string& name) {
    auto query = url.find('?');
    if (query == std::string::npos) return "";
    std::string rest = url.substr(query + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('&', start);
        std::string pair = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Including "=" in the prefix stops "token" from matching "tokens=1". The value is
        // returned as written, with no percent-decoding.
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

}  // namespace murk_test
