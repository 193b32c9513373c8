#include "engine_log.hpp"

#include "diag.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace engine_log {
namespace {

constexpr std::string_view token_key = "token=";
constexpr std::string_view link_prefix = "http://127.0.0.1:";

/// The ASCII bytes that end a value: white space, and `stops`.
std::array<bool, 0x80> ascii_ends(std::string_view stops) {
    std::array<bool, 0x80> ends{};
    for (char32_t c = 0; c < 0x80; ++c)
        ends[c] = text::is_white_space(c) || stops.find(static_cast<char>(c)) != stops.npos;
    return ends;
}

/// Length of the value that starts at the front of `s`: up to the first
/// white-space code point or the first ASCII byte `ends` marks.
std::size_t value_length(std::string_view s, const std::array<bool, 0x80>& ends) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            if (ends[c]) return pos;
            ++pos;
            continue;
        }
        const auto step = text::decode_utf8(s.substr(pos));
        if (step.valid && text::is_white_space(step.code_point)) return pos;
        pos += step.length;
    }
    return pos;
}

// A link in a text ends at white space; a value also at one of `"#&';<>`.
const auto link_ends = ascii_ends("");
const auto value_ends = ascii_ends("\"#&';<>");

/// Length of a percent-encoded value: up to the usual end, or an encoded
/// ampersand or number sign.
std::size_t encoded_value_length(std::string_view s) noexcept {
    const std::size_t plain = value_length(s, value_ends);
    for (std::size_t i = 0; i < plain; ++i)
        if (s[i] == '%' &&
            (text::ascii_istarts_with(s.substr(i), "%26") || text::ascii_istarts_with(s.substr(i), "%23")))
            return i;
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

/// Length of the rest of a line: up to a line feed or carriage return.
std::size_t line_length(std::string_view s) noexcept { return std::min(s.find_first_of("\r\n"), s.size()); }

std::size_t skip_blanks(std::string_view s, std::size_t i) noexcept {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

/// A character of an HTTP token, such as an authentication scheme's name.
bool is_token_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The keys a secret's value follows, in the shapes they are written in:
// "token=v" and "bearer=v", also percent-encoded ("token%3Dv"); "Bearer v";
// a JSON member, "token": "v"; and "Authorization: scheme v". Letter case
// does not matter. The keys are looked for after the known secrets (see
// `Rules`), in this order.
enum class Key { Authorization, JsonToken, JsonBearer, Token, Bearer };
constexpr std::string_view key_texts[] = {"authorization:", "\"token\"", "\"bearer\"", "token", "bearer"};

/// How far a value runs.
enum class Value { Plain, Encoded, JsonString, Line };

std::size_t length_of(Value value, std::string_view s) noexcept {
    switch (value) {
        case Value::Plain: return value_length(s, value_ends);
        case Value::Encoded: return encoded_value_length(s);
        case Value::JsonString: return json_string_length(s);
        case Value::Line: return line_length(s);
    }
    return s.size();
}

/// Where a key's value begins (the bytes to keep before it) and how far it
/// runs.
struct Shape {
    std::size_t keep;
    Value value;
};

/// The shape of `key`, which `text` begins with; nothing when the bytes
/// after it make no shape.
std::optional<Shape> shape_at(std::string_view text, Key key) noexcept {
    const std::size_t size = key_texts[static_cast<int>(key)].size();
    switch (key) {
        case Key::Token:
        case Key::Bearer: {
            const auto after = text.substr(size);
            if (after.starts_with('=')) return Shape{size + 1, Value::Plain};
            if (text::ascii_istarts_with(after, "%3d")) return Shape{size + 3, Value::Encoded};
            // "Bearer abc": the scheme and its credentials.
            const auto at = skip_blanks(text, size);
            if (key == Key::Bearer && at > size && at < text.size()) return Shape{at, Value::Plain};
            return std::nullopt;
        }
        case Key::JsonToken:
        case Key::JsonBearer: {
            std::size_t at = skip_blanks(text, size);
            if (at >= text.size() || text[at] != ':') return std::nullopt;
            at = skip_blanks(text, at + 1);
            if (at >= text.size() || text[at] != '"') return std::nullopt;
            return Shape{at + 1, Value::JsonString};
        }
        case Key::Authorization: {
            // The whole value, whatever its scheme: a scheme word followed
            // by more on the line stays.
            const auto at = skip_blanks(text, size);
            const auto end = at + line_length(text.substr(at));
            if (at == end) return std::nullopt;
            auto word = at;
            while (word < end && is_token_char(text[word])) ++word;
            const auto credentials = skip_blanks(text, word);
            if (word > at && credentials > word && credentials < end) return Shape{credentials, Value::Line};
            return Shape{at, Value::Line};
        }
    }
    return std::nullopt;
}

}  // namespace

// The known secrets' shapes and the keys, as one search: each text is read
// once for all of them. Secrets come first, so that where one begins it is
// hidden before any key is judged.
struct Redactor::Rules {
    std::shared_ptr<const diag::KnownSecrets> secrets;
    text::NeedleSet search;
    std::size_t secret_count;
    std::size_t longest_secret;

    explicit Rules(std::shared_ptr<const diag::KnownSecrets> known) : secrets(std::move(known)) {
        std::vector<std::string> needles;
        longest_secret = 0;
        for (std::size_t i = 0; i < secrets->shapes.size(); ++i) {
            needles.emplace_back(secrets->shapes[i]);
            longest_secret = std::max(longest_secret, needles.back().size());
        }
        secret_count = needles.size();
        for (auto key : key_texts) needles.emplace_back(key);
        search = text::NeedleSet(std::move(needles));
    }

    bool is_secret(const text::NeedleSet::Match& found) const noexcept { return found.needle < secret_count; }
    Key key(const text::NeedleSet::Match& found) const noexcept {
        return static_cast<Key>(found.needle - secret_count);
    }
    std::size_t end_of(const text::NeedleSet::Match& found) const noexcept {
        return found.at + search[found.needle].size();
    }

    /// The first secret that begins from `from` up to `last`, inclusive.
    std::optional<text::NeedleSet::Match> secret_in(std::string_view text, std::size_t from,
                                                    std::size_t last) const noexcept {
        if (secret_count == 0) return std::nullopt;
        // One that begins by `last` ends by this.
        text = text.substr(0, std::min(text.size(), last + longest_secret));
        for (auto found = search.find(text, from); found && found->at <= last; found = search.find(text, found->at + 1))
            if (is_secret(*found)) return found;
        return std::nullopt;
    }

    /// Where the hidden value of the key found at `at` ends, with the secrets
    /// already hidden: one that begins inside the value, or where it stops,
    /// becomes part of it. Nothing when there is no value here, or a secret
    /// inside the key leaves no key once hidden.
    std::optional<std::pair<std::size_t, std::size_t>> value_at(std::string_view text,
                                                                const text::NeedleSet::Match& found) const noexcept {
        const std::size_t at = found.at;
        const auto shape = shape_at(text.substr(at), key(found));
        if (!shape || secret_in(text, at + 1, at + shape->keep - 1)) return std::nullopt;
        const std::size_t begin = at + shape->keep;
        std::size_t end = begin + length_of(shape->value, text.substr(begin));
        for (std::size_t from = begin; auto inner = secret_in(text, from, end);) {
            from = diag::secrets_end(text, inner->at, end_of(*inner), search, secret_count);
            end = from + length_of(shape->value, text.substr(from));
        }
        return std::pair{begin, end};
    }
};

namespace {

// The rules of the latest list, made once for each list; never destroyed,
// as detached threads may still log while the process exits.
std::shared_ptr<const Redactor::Rules> rules_for(std::shared_ptr<const diag::KnownSecrets> known) {
    static auto* mutex = new std::mutex;
    static auto* latest = new std::shared_ptr<const Redactor::Rules>;
    {
        std::lock_guard lock(*mutex);
        if (*latest && (*latest)->secrets == known) return *latest;
    }
    auto rules = std::make_shared<const Redactor::Rules>(std::move(known));
    std::lock_guard lock(*mutex);
    if (!*latest || (*latest)->secrets->generation < rules->secrets->generation) *latest = rules;
    return rules;
}

}  // namespace

Redactor::Redactor() : rules_(rules_for(diag::known_secrets())) {}

bool Redactor::current() const noexcept { return rules_->secrets->generation == diag::secrets_generation(); }

const diag::KnownSecrets& Redactor::secrets() const noexcept { return *rules_->secrets; }

void Redactor::append(std::string& out, std::string_view text) const {
    const Rules& rules = *rules_;
    out.reserve(out.size() + text.size());
    std::size_t copied = 0;  // text before this is in `out`
    for (auto found = rules.search.find(text); found;) {
        if (rules.is_secret(*found)) {
            out.append(text.substr(copied, found->at - copied)).append(diag::redacted);
            copied = diag::secrets_end(text, found->at, rules.end_of(*found), rules.search, rules.secret_count);
            found = rules.search.find(text, copied);
            continue;
        }
        const auto value = rules.value_at(text, *found);
        if (!value) {
            found = rules.search.find(text, found->at + 1);
            continue;
        }
        out.append(text.substr(copied, value->first - copied)).append(diag::redacted);
        copied = value->second;
        found = rules.search.find(text, copied);
    }
    out.append(text.substr(copied));
}

std::size_t Redactor::next(std::string_view text, std::size_t from) const noexcept {
    const auto found = rules_->search.find(text, from);
    return found ? found->at : std::string_view::npos;
}

std::string redact(std::string_view text) {
    std::string out;
    Redactor().append(out, text);
    return out;
}

std::optional<std::string> find_link(std::string_view text) {
    const auto at = text.find(link_prefix);
    if (at == std::string_view::npos) return std::nullopt;
    text.remove_prefix(at);
    const auto link = text.substr(0, value_length(text, link_ends));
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
