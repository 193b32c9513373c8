// What the shell writes about the engine on standard error: hiding secrets
// and finding the engine's start-up link. The UTF-8 and white-space rules
// they follow are the text toolkit's (text/text.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diag.hpp"

namespace engine_log {

/// A copy of `text` with its secrets hidden. First every secret the shell
/// knows (`diag::add_secret`) becomes "[REDACTED]", wherever it stands and in
/// whichever of its shapes. Then the value after every "token=" (also inside
/// a longer word) is replaced by "[REDACTED]": a value ends before the first
/// white-space code point, before one of `"#&';<>`, or at the end of the
/// text; an empty value is replaced too, and the search goes on after the
/// hidden value. Bytes that are not valid UTF-8 never end a value. The other
/// shapes a token or a bearer is written in are hidden the same way; an
/// "Authorization:" header's value, whatever its scheme, is hidden to the end
/// of its line, and only the scheme word stays.
std::string redact(std::string_view text);

/// The rules of `redact` with the secrets known at one moment, for many
/// texts in a row (the lines of a batch of engine output).
class Redactor {
public:
    /// With the secrets known now.
    Redactor();
    /// False once a secret was learnt after this was made.
    bool current() const noexcept;
    /// `redact(text)` by these rules, appended to `out`.
    void append(std::string& out, std::string_view text) const;
    /// Where in `text`, from `from` on, the first secret or key begins; npos
    /// when none does. A piece of `text` before that place needs no change:
    /// one search over many lines tells which of them to look at.
    std::size_t next(std::string_view text, std::size_t from) const noexcept;
    /// The secrets these rules hide, for `diag::write`.
    const diag::KnownSecrets& secrets() const noexcept;

    struct Rules;

private:
    std::shared_ptr<const Rules> rules_;
};

/// The engine's start-up link in `text`: from the first "http://127.0.0.1:"
/// up to the next white-space code point (or the end), and only when that
/// piece contains "token=". Later occurrences of the prefix are not examined.
std::optional<std::string> find_link(std::string_view text);

/// Writes `line` and a line feed to standard error with a single write, so
/// that lines of different threads never interleave. Errors are ignored.
void write_line(std::string_view line) noexcept;

}  // namespace engine_log
