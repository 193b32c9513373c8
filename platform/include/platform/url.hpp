// Strict absolute-URL parsing, and the reading of addresses as a web view
// hands them out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace platform {

/// Parses an absolute URL (a fragment allowed). Boost.URL 1.81 accepts an IPv4 host followed by
/// more host characters ("http://127.0.0.1.evil.example/" parses as host
/// 127.0.0.1 with the path ".evil.example/"); a URL with an authority whose
/// path does not begin with "/" is malformed and refused here, so hosts
/// can be compared safely.
inline std::optional<boost::urls::url_view> parse_absolute_url(std::string_view text) {
    auto u = boost::urls::parse_uri(text);
    if (!u) return std::nullopt;
    if (u->has_authority() && !u->encoded_path().empty() && !u->encoded_path().starts_with('/')) return std::nullopt;
    return *u;
}

/// Parses an absolute URL the way a web view reads it. Web views leave some
/// characters raw in a path, query or fragment that the URL grammar does not
/// allow there ("[", "]", "{", "}", "|", "^", "`", "\", a second "#", a "%"
/// without two hex digits, bytes outside ASCII); they are percent-encoded
/// here first, so such an address reads as the page it loads. Scheme and
/// authority are taken as they are, then checked as by `parse_absolute_url`.
inline std::optional<boost::urls::url> parse_web_url(std::string_view text) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t rest = colon + 1;
    if (text.substr(rest).starts_with("//")) rest = text.find_first_of("/?#", rest + 2);
    if (rest == std::string_view::npos) rest = text.size();

    std::string fixed(text.substr(0, rest));
    bool in_fragment = false;
    for (std::size_t i = rest; i < text.size(); ++i) {
        const char c = text[i];
        const auto b = static_cast<unsigned char>(c);
        bool escape = b <= 0x20 || b >= 0x7F || std::string_view("\"<>[]{}|^`\\").find(c) != std::string_view::npos;
        if (c == '%') escape = !(i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2]));
        if (c == '#') {
            escape = in_fragment;
            in_fragment = true;
        }
        if (!escape) {
            fixed.push_back(c);
            continue;
        }
        static constexpr char digits[] = "0123456789ABCDEF";
        fixed.push_back('%');
        fixed.push_back(digits[b >> 4]);
        fixed.push_back(digits[b & 0xF]);
    }
    auto parsed = parse_absolute_url(fixed);
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
}

}  // namespace platform
