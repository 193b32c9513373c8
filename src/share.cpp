#include "share.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <locale.h>

namespace share {

namespace {

constexpr std::string_view command = "clipvane:share ";
constexpr int max_fields = 6;

bool digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits with an optional fractional part (at least one
// digit in all), an optional exponent; the whole text.
bool decimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && digit(s[i])) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

// Numbers are read the same whatever locale the toolkit has set.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
    return loc;
}

bool ends_with_movie(std::string_view path) {
    if (path.size() < 4) return false;
    std::string tail(path.substr(path.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return tail == ".mp4" || tail == ".mov" || tail == ".m4v";
}

}  // namespace

std::optional<std::string_view> Fields::next() {
    if (!rest_) return std::nullopt;
    auto rest = *rest_;
    if (++taken_ == max_fields) {
        rest_.reset();
        return rest;
    }
    auto space = rest.find(' ');
    if (space == std::string_view::npos) {
        rest_.reset();
        return rest;
    }
    rest_ = rest.substr(space + 1);
    return rest.substr(0, space);
}

std::optional<double> number(Fields& fields) {
    auto field = fields.next();
    if (!field || !decimal(*field)) return std::nullopt;
    std::string text(*field);
    double v = strtod_l(text.c_str(), nullptr, c_locale());
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<ShareRequest> parse(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.starts_with(command)) return std::nullopt;
    Fields fields(line.substr(command.size()));
    ShareRequest r;
    for (double* v : {&r.x, &r.y, &r.width, &r.height, &r.zoom}) {
        auto n = number(fields);
        if (!n) return std::nullopt;
        *v = *n;
    }
    auto path = fields.next();
    if (!path || path->empty() || path->front() != '/' || !ends_with_movie(*path) || !(r.zoom > 0)) return std::nullopt;
    r.path = std::string(*path);
    return r;
}

Anchor anchor(platform::ViewFrame view, const ShareRequest& request) {
    // Finite page values can still overflow once zoomed, and a flipped-back
    // y of "infinity minus infinity" would be no number at all; no view is
    // anywhere near this far, so pinning changes nothing a user can see.
    constexpr double far = 1e12;
    auto scaled = [&](double v) { return std::clamp(request.zoom * v, -far, far); };
    double h = scaled(std::max(request.height, 1.0));
    double y = view.flipped ? scaled(request.y) : view.height - scaled(request.y) - h;
    return {{scaled(request.x), y, scaled(std::max(request.width, 1.0)), h},
            view.flipped ? platform::AnchorEdge::MaxY : platform::AnchorEdge::MinY};
}

void show(platform::SharePicker* picker, void* view, const ShareRequest& request) {
    if (!view || !picker) return;
    if (request.path.find('\0') != std::string::npos) return;
    auto frame = picker->frame(view);
    if (!frame) return;
    auto a = anchor(*frame, request);
    picker->show(view, a.rect, a.edge, request.path);
}

}  // namespace share
