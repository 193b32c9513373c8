/*
 * Builds the URL to ask for an update, checks the JSON that comes back, and picks the download for
 * this host from it. `prepare_endpoint` serves the first step, `read_description` the second and
 * `choose_platform` the third. A `Description` filled by `read_description` holds either
 * `platforms` or `single`, not both and not neither, and `choose_platform` depends on that.
 * Problems come back as user-facing texts, and the first one found ends the reading, so the order
 * of the checks decides which message is shown.
 */
#include "release.hpp"

#include <boost/url/parse.hpp>

#include "text/calendar.hpp"

namespace platform::updater::detail {
namespace {

using json = nlohmann::json;

// A member set to null counts as absent, so `"notes": null` reads the same as no "notes" at all.
// The pointer refers into `obj` and is valid only while that value lives unchanged.
const json* member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Has three outcomes: an error for a member of the wrong type, an empty optional for an absent or
// null one, and the text otherwise. Callers must test the outer result before the inner one.
std::expected<std::optional<std::string>, std::string> optional_string(const json& obj, const char* key) {
    const json* v = member(obj, key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string") + " at `" + key + "`");
    return std::optional<std::string>(v->get<std::string>());
}

// Two decimal digits at `s[pos]`; -1 when they are not digits.
int two_digits(std::string_view s, std::size_t pos) {
    if (pos + 2 > s.size()) return -1;
    char a = s[pos], b = s[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

// Build metadata brings a "+" into a version, and many servers read a "+" in a query as a space.
// "1.0.0+5" becomes "1.0.0%2B5": 0x2B splits into the digits 2 and 11, the latter being "B".
std::string percent_encode_version(const std::string& v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (c < 0x20 || c == 0x7f || c == '+') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// `from` must not be empty, since an empty text is found at each position and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Continues behind the inserted text, so a replacement that itself contains `from` is not
        // expanded again.
        pos += to.size();
    }
}

}  // namespace

std::string invalid_type(const json& found, std::string_view expected) {
    std::string what;
    switch (found.type()) {
        case json::value_t::null: what = "null"; break;
        case json::value_t::boolean:
            what = std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`";
            break;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: what = "integer `" + found.dump() + "`"; break;
        case json::value_t::number_float: what = "floating point `" + found.dump() + "`"; break;
        // dump() adds the quotes and escapes itself, which is why strings get no backquotes here
        // as numbers do.
        case json::value_t::string: what = "string " + found.dump(); break;
        case json::value_t::array: what = "sequence"; break;
        case json::value_t::object: what = "map"; break;
        default: what = "value"; break;
    }
    return "invalid type: " + what + ", expected " + std::string(expected);
}

std::expected<void, std::string> check_url(std::string_view text) {
    // The grammar asked for is an absolute URI, so a text without a scheme, such as
    // "/update.json", fails.
    auto r = boost::urls::parse_absolute_uri(text);
    if (!r) return std::unexpected("invalid URL `" + std::string(text) + "`: " + r.error().message());
    return {};
}

// Reads from left to right at fixed indexes, testing the length before each access. `fail` reports
// characters that are missing or wrong, `range` digits whose value is too large or small:
// "2024-13" is out of range for the month, while "2024-1x" could not be parsed.
std::expected<void, std::string> check_rfc3339(std::string_view s) {
    // full-date "T" partial-time time-offset, e.g. 2024-02-29T23:59:60.5+01:00
    auto fail = [](const char* component) {
        return std::unexpected(std::string("the '") + component + "' component could not be parsed");
    };
    auto range = [](const char* component) {
        return std::unexpected(std::string("the '") + component + "' component is out of range");
    };
    if (s.size() < 4) return fail("year");
    for (int i = 0; i < 4; ++i)
        if (s[i] < '0' || s[i] > '9') return fail("year");
    int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    if (s.size() < 5 || s[4] != '-') return fail("month");
    int month = two_digits(s, 5);
    if (month < 0) return fail("month");
    if (month < 1 || month > 12) return range("month");
    if (s.size() < 8 || s[7] != '-') return fail("day");
    int day = two_digits(s, 8);
    if (day < 0) return fail("day");
    // Year and month go along because the last valid day depends on both.
    if (!calendar::is_valid_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day))) return range("day");
    if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return fail("separator");
    int hour = two_digits(s, 11);
    if (hour < 0) return fail("hour");
    if (hour > 23) return range("hour");
    if (s.size() < 14 || s[13] != ':') return fail("minute");
    int minute = two_digits(s, 14);
    if (minute < 0) return fail("minute");
    if (minute > 59) return range("minute");
    if (s.size() < 17 || s[16] != ':') return fail("second");
    int second = two_digits(s, 17);
    if (second < 0) return fail("second");
    // 60 is let through for a leap second, whatever the hour and minute are.
    if (second > 60) return range("second");
    // The seconds were read from indexes 17 and 18, so at least 19 characters exist and the
    // fraction or offset starts here.
    std::size_t pos = 19;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos, ++digits;
        // A point must be followed by at least one digit; there is no upper limit on their number.
        if (digits == 0) return fail("subsecond");
    }
    if (pos >= s.size()) return fail("offset hour");
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh = two_digits(s, pos + 1);
        if (oh < 0) return fail("offset hour");
        if (oh > 23) return range("offset hour");
        if (pos + 3 >= s.size() || s[pos + 3] != ':') return fail("offset minute");
        int om = two_digits(s, pos + 4);
        if (om < 0) return fail("offset minute");
        if (om > 59) return range("offset minute");
        // Sign, two digits, colon and two digits are six characters. In the example above the sign
        // stands at index 21, so `pos` becomes 27, the length of the text.
        pos += 6;
    } else {
        return fail("offset hour");
    }
    if (pos != s.size()) return std::unexpected(std::string("unexpected trailing characters"));
    return {};
}

// Works in passes: member types and the version first, then the date's form, then the URLs and
// required pairs. A "url" that is a number is therefore reported before a malformed date.
std::expected<Description, std::string> read_description(const json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "a release description object"));
    Description d;

    // Member types and the version, as the description gives them.
    const json* version = member(value, "version");
    const json* name = member(value, "name");
    // "name" is accepted as another spelling of "version". Both with a value are refused, but a
    // null one beside the other passes, because `member` treats it as absent.
    if (version && name) return std::unexpected(std::string("duplicate field `version`"));
    if (!version) version = name;
    if (!version) return std::unexpected(std::string("missing field `version`"));
    if (!version->is_string()) return std::unexpected(invalid_type(*version, "a string") + " at `version`");
    // A view into `value`; the text is copied into `d` only after it has parsed.
    std::string_view text = semver::strip_leading_v(version->get_ref<const std::string&>());
    auto parsed = semver::Version::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    d.version_text = std::string(text);
    d.version = std::move(*parsed);

    auto notes = optional_string(value, "notes");
    if (!notes) return std::unexpected(notes.error());
    d.notes = std::move(*notes);
    auto pub_date = optional_string(value, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    auto url = optional_string(value, "url");
    if (!url) return std::unexpected(url.error());
    auto signature = optional_string(value, "signature");
    if (!signature) return std::unexpected(signature.error());

    const json* platforms = member(value, "platforms");
    if (platforms) {
        if (!platforms->is_object()) return std::unexpected(invalid_type(*platforms, "a map") + " at `platforms`");
        // A null entry is refused here, unlike a null top-level member, because the loop looks at
        // the entries directly and not through `member`.
        for (const auto& [key, entry] : platforms->items())
            if (!entry.is_object())
                return std::unexpected(invalid_type(entry, "a platform entry object") + " at `platforms." + key + "`");
    }

    if (*pub_date) {
        if (auto r = check_rfc3339(**pub_date); !r)
            return std::unexpected("invalid value for `pub_date`: " + r.error());
        d.pub_date = std::move(*pub_date);
    }

    if (platforms) {
        std::map<std::string, PlatformEntry> entries;
        // Each entry is checked, including those for other systems, so one bad entry refuses the
        // whole description.
        for (const auto& [key, entry] : platforms->items()) {
            auto e_url = optional_string(entry, "url");
            if (!e_url) return std::unexpected(e_url.error());
            auto e_sig = optional_string(entry, "signature");
            if (!e_sig) return std::unexpected(e_sig.error());
            if (!*e_url) return std::unexpected(std::string("missing field `url`"));
            if (!*e_sig) return std::unexpected(std::string("missing field `signature`"));
            if (auto r = check_url(**e_url); !r) return std::unexpected(r.error());
            entries.emplace(key, PlatformEntry{std::move(**e_url), std::move(**e_sig)});
        }
        // An empty "platforms" object is stored too. `choose_platform` then finds no key in it and
        // does not fall back to the top-level pair.
        d.platforms = std::move(entries);
    } else {
        if (!*url) return std::unexpected(std::string("the `url` field was not set on the updater response"));
        if (!*signature)
            return std::unexpected(std::string("the `signature` field was not set on the updater response"));
        if (auto r = check_url(**url); !r) return std::unexpected(r.error());
        d.single = PlatformEntry{std::move(**url), std::move(**signature)};
    }
    return d;
}

std::expected<PlatformEntry, std::string> choose_platform(const Description& d, const std::vector<std::string>& keys) {
    // Needs a description from `read_description`: without `platforms`, `single` is dereferenced
    // untested.
    if (!d.platforms) return *d.single;
    // The order of `keys` is the order of preference; the order of the map plays no part.
    for (const auto& k : keys)
        if (auto it = d.platforms->find(k); it != d.platforms->end()) return it->second;
    std::string list = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return std::unexpected("None of the fallback platforms `" + list +
                           "` were found in the response `platforms` object");
}

std::expected<std::string, std::string> prepare_endpoint(std::string s, const semver::Version& current,
                                                         const Target& target) {
    const std::string version = percent_encode_version(current.to_string());
    // The percent-encoded spelling is matched with upper-case hex digits only, so
    // "%7b%7btarget%7d%7d" stays as it is.
    replace_all(s, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(s, "%7B%7Btarget%7D%7D", target.os);
    replace_all(s, "%7B%7Barch%7D%7D", target.arch);
    replace_all(s, "%7B%7Bbundle_type%7D%7D", target.bundle_kind);
    replace_all(s, "{{current_version}}", version);
    replace_all(s, "{{target}}", target.os);
    replace_all(s, "{{arch}}", target.arch);
    replace_all(s, "{{bundle_type}}", target.bundle_kind);
    // Checked only after filling in, because raw braces are not URL characters and the template
    // itself would not pass.
    if (auto r = check_url(s); !r) return std::unexpected(r.error());
    return s;
}

}  // namespace platform::updater::detail
