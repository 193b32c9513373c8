// Permission grants of the command bridge from page script.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Where the calling page came from.
struct PageOrigin {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::string url;  ///< the page's URL, for remote content

    static PageOrigin local() { return {Kind::Local, {}}; }
    static PageOrigin remote(std::string u) { return {Kind::Remote, std::move(u)}; }
};

struct Grant {
    /// Local content, or remote content matching this URL pattern
    /// ("http://127.0.0.1:*": scheme, host, any port; the rest matches anything).
    std::optional<std::string> remote_pattern;
    std::vector<std::string> windows;   ///< glob patterns of window labels
    std::vector<std::string> webviews;  ///< glob patterns of web-view labels
};

/// Command key ("plugin:window|start_dragging") to its grants.
struct GrantTable {
    std::map<std::string, std::vector<Grant>> commands;

    /// True when some grant of `command` matches both the window label and
    /// the page origin. Unknown commands are refused.
    bool allows(std::string_view command, std::string_view window_label, const PageOrigin& origin) const;
};

/// Glob match of a label pattern: "*" any run of bytes, "?" one byte, every
/// other byte itself ('[', '\' and '/' too). Never true when either holds a NUL.
bool glob_match(std::string_view pattern, std::string_view text);

/// URL-pattern match of the patterns used by grants: scheme and host
/// literal, port literal or "*", path/query/fragment left open unless given.
bool url_pattern_match(std::string_view pattern, std::string_view url);

}  // namespace platform
