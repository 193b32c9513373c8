#pragma once
// Line output of the engine. The shell reads standard output line by line
// (start-up link, control lines) and logs standard error, and the HTTP server
// answers on several threads at once, so every line leaves in one write under
// one lock and never interleaves with another.

#include <string>
#include <string_view>

namespace murk {

/// Writes `line` and a line feed to standard output.
void say(std::string_view line);

/// Writes "murk: ", `message` and a line feed to standard error.
void log(std::string_view message);

/// `text` made safe for one log line: control bytes become "?" and the text
/// is cut at `limit` bytes, so outside input cannot forge or split lines.
std::string printable(std::string_view text, std::size_t limit = 200);

}  // namespace murk
