/*
 * Parses, prints and orders semantic versions, keeping the pre-release and build parts as plain
 * text. `Version::parse` moves one cursor through the input, shared by its two lambdas and
 * `read_number`, and has both identifier lists validated by `check_identifiers`. The comparisons
 * lean on that: they split the stored texts at the dots and validate nothing themselves.
 * `precedence` leaves build metadata out, while `operator<=>` uses it as the last tie-breaker.
 */
#include "semver.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace semver {
namespace {

// Bytes outside printable ASCII appear as hex, so an error text stays readable and valid UTF-8
// whatever the input held. The longest form, '\xff' with its quotes, takes six characters and the
// terminator, which fits the buffer.
std::string show_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
    return buf;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads one number of MAJOR.MINOR.PATCH at `pos`.
std::expected<std::uint64_t, std::string> read_number(std::string_view s, std::size_t& pos, std::string_view what) {
    if (pos >= s.size()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
    if (s[pos] < '0' || s[pos] > '9')
        return std::unexpected("unexpected character " + show_char(s[pos]) + " while parsing " + std::string(what));
    std::size_t start = pos;
    std::uint64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        std::uint64_t d = static_cast<std::uint64_t>(s[pos] - '0');
        // Tests before multiplying, as the product itself could wrap. With v at
        // 1844674407370955161 a next digit of 5 gives exactly the largest value and passes; a 6
        // lowers the limit by one and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
        v = v * 10 + d;
        ++pos;
    }
    // "0" alone is valid, "01" is not. The test follows the loop, so a number that is also too
    // large reports the overflow instead.
    if (pos - start > 1 && s[start] == '0') return std::unexpected("invalid leading zero in " + std::string(what));
    return v;
}

// Validates a dot-separated identifier list (pre-release or build metadata)
// that runs from `pos` up to `end`.
std::expected<void, std::string> check_identifiers(std::string_view list, std::string_view what,
                                                   bool numeric_without_leading_zero) {
    std::size_t start = 0;
    while (true) {
        std::size_t dot = list.find('.', start);
        std::string_view id = list.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches "a..b", a trailing dot and an empty list alike. "1.0.0-" is therefore refused,
        // and an empty `pre` in a parsed version means that there was none.
        if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
        for (char c : id)
            if (!is_ident_char(c))
                return std::unexpected("unexpected character " + show_char(c) + " while parsing " + std::string(what));
        // Only purely numeric identifiers are affected: "01" fails in a pre-release, while "0a"
        // passes.
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0')
            return std::unexpected("invalid leading zero in " + std::string(what));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {};
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    // An absent part has to give no identifiers; the loop below would give one empty identifier.
    if (s.empty()) return out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numbers (any length, leading zeros allowed in build metadata) by value.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // The last digit is kept, so "000" becomes "0" and not an empty text.
    auto strip = [](std::string_view s) {
        std::size_t i = 0;
        while (i + 1 < s.size() && s[i] == '0') ++i;
        return s.substr(i);
    };
    std::string_view x = strip(a), y = strip(b);
    // Without leading zeros the longer number is the larger one, and numbers of equal length order
    // as texts. This needs no conversion, so identifiers beyond 64 bits work too.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    // Equal values: fewer leading zeros first, so that the order stays total.
    return a.size() <=> b.size();
}

// The first differing pair decides. Numbers compare by value and rank below identifiers with
// letters or hyphens, so "rc.2" comes before "rc.10" and "1" before "alpha".
std::strong_ordering compare_identifier_lists(std::string_view a, std::string_view b) {
    auto xs = split_dots(a), ys = split_dots(b);
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xn && yn) c = compare_numeric(xs[i], ys[i]);
        else if (xn) c = std::strong_ordering::less;
        else if (yn) c = std::strong_ordering::greater;
        else c = xs[i].compare(ys[i]) <=> 0;
        if (c != 0) return c;
    }
    // When one list begins with the whole of the other, the shorter ranks lower: "rc" before
    // "rc.1". An empty list ranks below all others.
    return xs.size() <=> ys.size();
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view s) {
    if (s.empty()) return std::unexpected("empty string, expected a semver version");
    Version v;
    std::size_t pos = 0;
    // Both lambdas advance the same `pos`, so the order of the calls below is the grammar itself.
    auto num = [&](std::uint64_t& out, std::string_view what) -> std::expected<void, std::string> {
        auto n = read_number(s, pos, what);
        if (!n) return std::unexpected(n.error());
        out = *n;
        return {};
    };
    auto dot = [&](std::string_view after, std::string_view next) -> std::expected<void, std::string> {
        if (pos >= s.size()) return std::unexpected("unexpected end of input while parsing " + std::string(next));
        if (s[pos] != '.')
            return std::unexpected("unexpected character " + show_char(s[pos]) + " after " + std::string(after));
        ++pos;
        return {};
    };
    if (auto r = num(v.major, "major version number"); !r) return std::unexpected(r.error());
    if (auto r = dot("major version number", "minor version number"); !r) return std::unexpected(r.error());
    if (auto r = num(v.minor, "minor version number"); !r) return std::unexpected(r.error());
    if (auto r = dot("minor version number", "patch version number"); !r) return std::unexpected(r.error());
    if (auto r = num(v.patch, "patch version number"); !r) return std::unexpected(r.error());

    if (pos < s.size() && s[pos] != '-' && s[pos] != '+')
        return std::unexpected("unexpected character " + show_char(s[pos]) + " after patch version number");
    std::string_view rest = s.substr(pos);
    std::size_t plus = rest.find('+');
    if (!rest.empty() && rest[0] == '-') {
        // `plus` counts from the hyphen, so the length is one less. In "1.2.3-rc.1+7" `rest` is
        // "-rc.1+7" and `plus` is 5, which gives the four characters "rc.1" and leaves "7" as the
        // build.
        std::string_view pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
        if (auto r = check_identifiers(pre, "pre-release identifier", true); !r) return std::unexpected(r.error());
        v.pre = pre;
    }
    if (plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        if (auto r = check_identifiers(build, "build metadata", false); !r) return std::unexpected(r.error());
        v.build = build;
    }
    return v;
}

std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::strong_ordering Version::precedence(const Version& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    // A release ranks above any of its pre-releases.
    if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
    return compare_identifier_lists(pre, o.pre);
}

// Versions that differ only in build metadata are unequal here though `precedence` calls them
// equal; one without metadata comes first.
std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = a.precedence(b); c != 0) return c;
    return compare_identifier_lists(a.build, b.build);
}

// Removes each leading lower-case "v", so "vv1.2.0" gives "1.2.0" and "V1.2.0" stays unchanged.
// The result points into the caller's text.
std::string_view strip_leading_v(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && text[i] == 'v') ++i;
    return text.substr(i);
}

}  // namespace semver
