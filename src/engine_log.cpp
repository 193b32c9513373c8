#include "engine_log.hpp"

#include "diag.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace engine_log {
namespace {

constexpr std::string_view token_key = "token=";
constexpr std::string_view link_prefix = "http://127.0.0.1:";
constexpr std::string_view redacted = "[REDACTED]";

/// One step of UTF-8 decoding at the front of `s` (which is not empty).
struct Step {
    char32_t cp;        // the code point; meaningless when !valid
    std::size_t len;    // bytes taken: the sequence, or its maximal ill-formed prefix
    bool valid;
};

Step decode(std::string_view s) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;         // continuation bytes
    char32_t cp;
    unsigned char lo = 0x80;  // allowed range of the first continuation byte
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        if (b0 == 0xED) hi = 0x9F;       // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
        return {0, 1, false};            // stray continuation byte, C0, C1, F5..FF
    }

    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (i >= s.size()) return {0, i, false};
        const unsigned char b = byte(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return {0, i, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, i, true};
}

/// Length of the value that starts at the front of `s`: up to the first
/// white-space code point or the first character of `stops`.
std::size_t value_length(std::string_view s, std::string_view stops) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const char c = s[pos];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (stops.find(c) != std::string_view::npos || is_white_space(static_cast<char32_t>(c)))
                return pos;
            ++pos;
            continue;
        }
        const Step step = decode(s.substr(pos));
        if (step.valid && is_white_space(step.cp)) return pos;
        pos += step.len;
    }
    return pos;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// True when `text` begins with `word` (lower-case ASCII), in any case.
bool starts_with_ci(std::string_view text, std::string_view word) noexcept {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[i]) != word[i]) return false;
    return true;
}

constexpr std::string_view value_stops = "\"#&';<>";

/// Length of a percent-encoded value: up to the usual end, or an encoded
/// ampersand or number sign.
std::size_t encoded_value_length(std::string_view s) noexcept {
    const std::size_t plain = value_length(s, value_stops);
    for (std::size_t i = 0; i < plain; ++i)
        if (s[i] == '%' && (starts_with_ci(s.substr(i), "%26") || starts_with_ci(s.substr(i), "%23"))) return i;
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
        if (!starts_with_ci(text, key)) continue;
        const auto after = text.substr(key.size());
        if (starts_with_ci(after, "=")) {
            const auto keep = key.size() + 1;
            return std::pair{keep, value_length(text.substr(keep), value_stops)};
        }
        if (starts_with_ci(after, "%3d")) {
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
            if (!starts_with_ci(text.substr(1), key)) continue;
            std::size_t at = skip_blanks(text, 1 + key.size());
            if (at >= text.size() || text[at] != ':') continue;
            at = skip_blanks(text, at + 1);
            if (at >= text.size() || text[at] != '"') continue;
            return std::pair{at + 1, json_string_length(text.substr(at + 1))};
        }
    }
    if (starts_with_ci(text, "authorization:")) {
        // The header's value; a "Bearer" scheme is left to its own shape.
        const auto at = skip_blanks(text, 14);
        if (at < text.size() && !starts_with_ci(text.substr(at), "bearer"))
            return std::pair{at, value_length(text.substr(at), value_stops)};
    }
    return std::nullopt;
}

}  // namespace

std::string redact(std::string_view text) {
    // Every shape `secret_at` knows begins with one of these bytes: the
    // bytes between them are copied in runs without a look.
    static constexpr auto may_begin = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string_view("tTbBaA\"")) t[c] = true;
        return t;
    }();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size() && !may_begin[static_cast<unsigned char>(text[run])]) ++run;
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size()) break;
        const auto found = secret_at(text.substr(i));
        if (!found) {
            out.push_back(text[i++]);
            continue;
        }
        const auto [keep, value] = *found;
        out.append(text.substr(i, keep));
        out.append(redacted);
        i += keep + value;
    }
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

std::string_view trim_end(std::string_view text) noexcept {
    // An ASCII byte is a character of its own in any byte sequence, valid or
    // not, so trailing ASCII white space can be walked back over; the first
    // ASCII byte that is no white space ends the walk.
    std::size_t end = text.size();
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80) {
        if (!is_white_space(static_cast<char32_t>(text[end - 1]))) return text.substr(0, end);
        --end;
    }
    if (end == 0) return {};
    text = text.substr(0, end);
    // A byte from 0x80 up: find where the trailing run of white space starts
    // by decoding forwards, since continuation bytes make a backwards walk
    // ambiguous on ill-formed input.
    std::size_t keep = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Step step = decode(text.substr(pos));
        pos += step.len;
        if (!(step.valid && is_white_space(step.cp))) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view trim(std::string_view text) noexcept {
    text = trim_end(text);
    while (!text.empty()) {
        const Step step = decode(text);
        if (!(step.valid && is_white_space(step.cp))) break;
        text.remove_prefix(step.len);
    }
    return text;
}

bool is_utf8(std::string_view bytes) noexcept {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Long runs of ASCII are the common case: skip them eight at a time.
        while (pos + 8 <= bytes.size()) {
            unsigned char any = 0;
            for (std::size_t i = 0; i < 8; ++i) any |= static_cast<unsigned char>(bytes[pos + i]);
            if (any & 0x80) break;
            pos += 8;
        }
        if (pos >= bytes.size()) break;
        const Step step = decode(bytes.substr(pos));
        if (!step.valid) return false;
        pos += step.len;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Step step = decode(bytes.substr(pos));
        if (step.valid)
            out.append(bytes.substr(pos, step.len));
        else
            out.append("\xEF\xBF\xBD");
        pos += step.len;
    }
    return out;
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
