// Strict absolute-URL parsing.
#pragma once

#include <optional>
#include <string_view>

#include <boost/url/parse.hpp>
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
    if (u->has_authority() && !u->encoded_path().empty() && !u->encoded_path().starts_with('/'))
        return std::nullopt;
    return *u;
}

}  // namespace platform
