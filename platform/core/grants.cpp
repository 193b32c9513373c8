#include "platform/grants.hpp"

#include "platform/url.hpp"

namespace platform {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matcher with one backtrack point for the last "*".
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
    auto sep = pattern.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = pattern.substr(0, sep);
    std::string_view rest = pattern.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path_pattern =
        rest.size() > authority.size() ? rest.substr(authority.size()) : std::string_view{};
    std::string_view host = authority, port;
    bool has_port = false;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        has_port = true;
    }

    auto parsed = parse_web_url(url);
    if (!parsed) return false;
    const auto& u = *parsed;
    if (u.scheme() != scheme) return false;
    if (!u.has_authority() || u.encoded_host() != host) return false;
    // A URL's userinfo is left open by the pattern, as the other components.
    if (has_port) {
        if (port != "*" && u.port() != port) return false;
    } else if (u.has_port() && !u.port().empty()) {
        return false;
    }
    if (!path_pattern.empty() && !glob_match(path_pattern, u.encoded_path())) return false;
    return true;
}

bool GrantTable::allows(std::string_view command, std::string_view window_label,
                        const PageOrigin& origin) const {
    auto it = commands.find(std::string(command));
    if (it == commands.end()) return false;
    for (const auto& g : it->second) {
        bool origin_ok = origin.kind == PageOrigin::Kind::Local
                             ? !g.remote_pattern.has_value()
                             : g.remote_pattern && url_pattern_match(*g.remote_pattern, origin.url);
        if (!origin_ok) continue;
        for (const auto& w : g.windows) {
            if (glob_match(w, window_label)) return true;
        }
    }
    return false;
}

}  // namespace platform
