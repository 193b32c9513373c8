#pragma once
// A started murk whose start-up link has been read, with the steps a shell
// takes against it (bootstrap, window link, page session).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/http.hpp"
#include "support/murk_process.hpp"

namespace murk_test {

class RunningEngine {
public:
    explicit RunningEngine(Env env = {}, std::vector<std::string> extra_args = {});

    std::uint16_t port() const { return port_; }
    MurkProcess& process() { return process_; }
    const std::string& link() const { return link_; }
    const std::string& startup_token() const { return startup_token_; }
    /// "http://127.0.0.1:<port>"
    std::string origin() const;

    /// Bootstraps with the start-up token; returns the bearer.
    std::string bootstrap();
    /// Mints a window link with `bearer`; returns its token.
    std::string window_token(const std::string& bearer);
    /// Opens the page with a fresh window link; returns the "Cookie: ..." header line.
    std::string session();

private:
    std::uint16_t port_;
    MurkProcess process_;
    std::string link_;
    std::string startup_token_;
};

/// The value of the query pair `name` in `url`, or "".
std::string query_value(const std::string& url, const std::string& name);

}  // namespace murk_test
