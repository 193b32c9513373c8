#include "engine_log.hpp"

#include "diag.hpp"
#include "platform/text.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace engine_log {
namespace {

constexpr std::string_view token_key = "token=";
constexpr std::string_view link_prefix = "http://127.0.0.1:";
constexpr std::string_view redacted = "[REDACTED]";

/// Length of the value that starts at the front of `s`: up to the first
/// white-space code point or the first character of `stops`.
std::size_t value_length(std::string_view s, std::string_view stops) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char c = s[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (stops.find(c) != std::string_view::npos || text::is_white_space(static_cast<char32_t>(c)))
                return pos;
            ++pos;
            continue;
        }
        const auto step = text::decode_utf8(s.substr(pos));
        if (step.valid && text::is_white_space(step.code_point)) return pos;
        pos += step.length;
    }
    return pos;
}

}  // namespace

namespace {

constexpr std::string_view value_stops = "\"#&';<>";

/// Length of a percent-encoded value: up to the usual end, or an encoded
/// ampersand or number sign.
std::size_t encoded_value_length(std::string_view s) noexcept {
    const std::size_t plain = value_length(s, value_stops);
    for (std::size_t i = 0; i < plain; ++i)
        if (s[i] == '%' && (text::ascii_istarts_with(s.substr(i), "%26") || text::ascii_istarts_with(s.substr(i), "%23"))) return i;
    return plain;
}

/// Length of a JSON string's content: up to its closing quotation mark.
std::size_t json_string_length(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i;
    }
    return s.size();
}

std::size_t skip_blanks(std::string_view s, std::size_t i) noexcept {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

/// At the front of `text`, a secret's key in one of its shapes: how many
/// bytes of it to keep and how long the value after them is. Nothing when
/// no shape starts here.
std::optional<std::pair<std::size_t, std::size_t>> secret_at(std::string_view text) {
    for (std::string_view key : {"token", "bearer"}) {
        if (!text::ascii_istarts_with(text, key)) continue;
        const auto after = text.substr(key.size());
        if (text::ascii_istarts_with(after, "=")) {
            const auto keep = key.size() + 1;
            return std::pair{keep, value_length(text.substr(keep), value_stops)};
        }
        if (text::ascii_istarts_with(after, "%3d")) {
            const auto keep = key.size() + 3;
            return std::pair{keep, encoded_value_length(text.substr(keep))};
        }
        if (key == "bearer") {
            // "Bearer abc", as in an Authorization header.
            const auto at = skip_blanks(text, key.size());
            if (at > key.size() && at < text.size())
                return std::pair{at, value_length(text.substr(at), value_stops)};
        }
    }
    if (text.starts_with('"')) {
        // A JSON member: "token": "value".
        for (std::string_view key : {"token\"", "bearer\""}) {
            if (!text::ascii_istarts_with(text.substr(1), key)) continue;
            std::size_t at = skip_blanks(text, 1 + key.size());
            if (at >= text.size() || text[at] != ':') continue;
            at = skip_blanks(text, at + 1);
            if (at >= text.size() || text[at] != '"') continue;
            return std::pair{at + 1, json_string_length(text.substr(at + 1))};
        }
    }
    if (text::ascii_istarts_with(text, "authorization:")) {
        // The header's value; a "Bearer" scheme is left to its own shape.
        const auto at = skip_blanks(text, 14);
        if (at < text.size() && !text::ascii_istarts_with(text.substr(at), "bearer"))
            return std::pair{at, value_length(text.substr(at), value_stops)};
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The bytes a secret's shape can begin with: "token", "bearer",
// "authorization" in any case, and the quotation mark of a JSON member.
constexpr auto shape_starts = [] {
    std::array<bool, 256> starts{};
    for (unsigned char c : std::string_view("tTbBaA\"")) starts[c] = true;
    return starts;
}();

// Whether a shape may begin at `i`, judged by its first two bytes: most
// letters that begin one begin ordinary words instead.
bool may_begin_shape(std::string_view text, std::size_t i) noexcept {
    if (!shape_starts[static_cast<unsigned char>(text[i])]) return false;
    if (i + 1 == text.size()) return false;
    const char second = text::ascii_lower(text[i + 1]);
    switch (text::ascii_lower(text[i])) {
        case 't': return second == 'o';
        case 'b': return second == 'e';
        case 'a': return second == 'u';
        default: return second == 't' || second == 'b';  // the quotation mark
    }
}

}  // namespace

void redact_append(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    std::size_t copied = 0;  // text before this is in `out`
    while (i < text.size()) {
        if (!may_begin_shape(text, i)) {
            ++i;
            continue;
        }
        const auto found = secret_at(text.substr(i));
        if (!found) {
            ++i;
            continue;
        }
        const auto [keep, value] = *found;
        out.append(text.substr(copied, i + keep - copied));
        out.append(redacted);
        i += keep + value;
        copied = i;
    }
    out.append(text.substr(copied));
}

std::string redact(std::string_view text) {
    std::string out;
    redact_append(out, text);
    return out;
}

std::optional<std::string> find_link(std::string_view text) {
    const auto at = text.find(link_prefix);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at);
    const auto link = text.substr(0, value_length(text, {}));
    if (link.find(token_key) == std::string_view::npos) return std::nullopt;
    return std::string(link);
}

void write_line(std::string_view line) noexcept {
    try {
        std::string buf;
        buf.reserve(line.size() + 1);
        buf.append(line);
        buf.push_back('\n');
        diag::write(buf);
    } catch (...) {
        // Out of memory while logging: nothing sensible is left to do.
    }
}

}  // namespace engine_log
