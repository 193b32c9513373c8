#include "platform/grants.hpp"

#include <fnmatch.h>
#include <locale.h>

#include <string>

#include "platform/url.hpp"

namespace platform {

bool glob_match(std::string_view pattern, std::string_view text) {
    // fnmatch reads C strings: a NUL inside would cut the text short, and
    // "main" would match the label "main\0x".
    if (pattern.find('\0') != std::string_view::npos || text.find('\0') != std::string_view::npos) return false;
    // '[' stands for itself in label and path patterns; fnmatch would open a
    // bracket expression, so each one becomes "[[]", which matches just it.
    std::string p;
    p.reserve(pattern.size());
    for (char c : pattern) {
        if (c == '[') p += "[[]";
        else p += c;
    }
    // The flags, each left out or set on purpose:
    // - no FNM_PATHNAME: '*' and '?' match '/' too, for labels are no paths,
    //   and a path pattern "/*" covers every deeper path;
    // - no FNM_PERIOD: a leading '.' is an ordinary character;
    // - no FNM_CASEFOLD: labels compare with their case;
    // - FNM_NOESCAPE: a backslash is an ordinary character.
    // In the C locale '?' is one byte, whatever locale GTK has taken from
    // the environment; in a UTF-8 one it would be one character.
    static const locale_t c_locale = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    const locale_t previous = c_locale ? ::uselocale(c_locale) : nullptr;
    const int result = ::fnmatch(p.c_str(), std::string(text).c_str(), FNM_NOESCAPE);
    if (previous) ::uselocale(previous);
    return result == 0;
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
    auto sep = pattern.find("://");
    if (sep == std::string_view::npos) return false;
    std::string_view scheme = pattern.substr(0, sep);
    std::string_view rest = pattern.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path_pattern = rest.size() > authority.size() ? rest.substr(authority.size()) : std::string_view{};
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

bool GrantTable::allows(std::string_view command, std::string_view window_label, const PageOrigin& origin) const {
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
