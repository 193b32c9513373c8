// Pure helpers of the backend: accelerators, dropped URIs, page origins.
#include <algorithm>
#include <cctype>

#include <gtk/gtk.h>

#include "gobject_ptr.hpp"
#include "gtk_backend.hpp"

namespace platform::gtk {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a
// non-ASCII byte held in a plain char can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Matching ignores case, so "CTRL" and "Ctrl" are the same. "CmdOrCtrl" gives Control, but "Cmd"
// alone gives Super. An unknown or empty token gives nullopt, which parse_accelerator turns into
// an error.
std::optional<unsigned> modifier(std::string_view token) {
    auto t = lower(token);
    if (t == "cmdorctrl" || t == "commandorcontrol" || t == "cmdorcontrol" || t == "commandorctrl" || t == "ctrl" ||
        t == "control")
        return GDK_CONTROL_MASK;
    if (t == "alt" || t == "option") return GDK_MOD1_MASK;
    if (t == "shift") return GDK_SHIFT_MASK;
    if (t == "super" || t == "cmd" || t == "command" || t == "meta") return GDK_SUPER_MASK;
    return std::nullopt;
}

std::optional<unsigned> key(std::string_view token) {
    if (token.size() == 1) {
        auto c = static_cast<unsigned char>(token[0]);
        // Only printable ASCII can be a one-character key. The result is folded to lower case, so
        // "S" and "s" name the same key and Shift counts only when it is listed as a modifier.
        if (c < 0x20 || c > 0x7e) return std::nullopt;
        return gdk_keyval_to_lower(gdk_unicode_to_keyval(c));
    }
    // Names must be written in lower case here, since the token is lowered before it is compared.
    static constexpr std::pair<std::string_view, unsigned> named[] = {
        {"bracketleft", GDK_KEY_bracketleft},
        {"bracketright", GDK_KEY_bracketright},
        {"comma", GDK_KEY_comma},
        {"period", GDK_KEY_period},
        {"slash", GDK_KEY_slash},
        {"backslash", GDK_KEY_backslash},
        {"semicolon", GDK_KEY_semicolon},
        {"quote", GDK_KEY_apostrophe},
        {"backquote", GDK_KEY_grave},
        {"minus", GDK_KEY_minus},
        {"equal", GDK_KEY_equal},
        {"plus", GDK_KEY_plus},
        {"space", GDK_KEY_space},
        {"tab", GDK_KEY_Tab},
        {"enter", GDK_KEY_Return},
        {"return", GDK_KEY_Return},
        {"escape", GDK_KEY_Escape},
        {"esc", GDK_KEY_Escape},
        {"backspace", GDK_KEY_BackSpace},
        {"delete", GDK_KEY_Delete},
        {"insert", GDK_KEY_Insert},
        {"home", GDK_KEY_Home},
        {"end", GDK_KEY_End},
        {"pageup", GDK_KEY_Page_Up},
        {"pagedown", GDK_KEY_Page_Down},
        {"up", GDK_KEY_Up},
        {"down", GDK_KEY_Down},
        {"left", GDK_KEY_Left},
        {"right", GDK_KEY_Right},
        {"arrowup", GDK_KEY_Up},
        {"arrowdown", GDK_KEY_Down},
        {"arrowleft", GDK_KEY_Left},
        {"arrowright", GDK_KEY_Right},
    };
    auto t = lower(token);
    for (const auto& [name, value] : named) {
        if (t == name) return value;
    }
    // "KeyA", "Digit1", "F5".
    if (t.size() == 4 && t.starts_with("key") && std::isalpha(static_cast<unsigned char>(t[3])))
        return gdk_unicode_to_keyval(static_cast<unsigned char>(t[3]));
    if (t.size() == 6 && t.starts_with("digit") && std::isdigit(static_cast<unsigned char>(t[5])))
        return gdk_unicode_to_keyval(static_cast<unsigned char>(t[5]));
    // One or two digits after the "f" at most, so stoi cannot overflow. "F5" gives n = 5 and
    // GDK_KEY_F1 + 4; "F0" and "F25" pass this test but fail the range check and end as unknown
    // keys.
    if (t.size() >= 2 && t.size() <= 3 && t[0] == 'f' &&
        std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        int n = std::stoi(t.substr(1));
        if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<unsigned>(n - 1);
    }
    return std::nullopt;
}

}  // namespace

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    auto fail = [&](std::string why) {
        return std::unexpected("invalid accelerator \"" + std::string(text) + "\": " + why);
    };
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing separator still yields an empty last token:
    // "Ctrl+" splits into "Ctrl" and "", which is refused as having no key. For "CmdOrCtrl++" the
    // second "+" is at index 10 of 11, so it becomes the last token and start moves to 12, ending
    // the loop.
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        if (plus == std::string_view::npos) plus = text.size();
        // A "+" right after a separator is the key itself ("CmdOrCtrl++").
        if (plus == start && plus < text.size() && plus + 1 == text.size()) plus = text.size();
        tokens.push_back(text.substr(start, plus - start));
        start = plus + 1;
    }
    if (tokens.empty() || tokens.back().empty()) return fail("no key");
    Accelerator a;
    // Every token but the last must be a modifier; their order is free and a repeated one changes
    // nothing, as the masks are or-ed.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        auto m = modifier(tokens[i]);
        if (!m) return fail("unknown modifier \"" + std::string(tokens[i]) + "\"");
        a.modifiers |= *m;
    }
    auto k = key(tokens.back());
    if (!k) return fail("unknown key \"" + std::string(tokens.back()) + "\"");
    a.key = *k;
    return a;
}

std::vector<std::filesystem::path> paths_from_uris(const std::vector<std::string>& uris) {
    std::vector<std::filesystem::path> out;
    for (const auto& uri : uris) {
        char* host = nullptr;
        GError* err = nullptr;
        // GLib allocates the path, the host and the error, so each gets an owner before the first
        // continue can leave the iteration.
        glib::GCharPtr path(g_filename_from_uri(uri.c_str(), &host, &err));
        glib::GCharPtr host_holder(host);
        glib::GErrorPtr err_holder(err);
        if (!path) continue;
        // A file on another machine is not a local path.
        if (host && std::string_view(host) != "localhost") continue;
        out.emplace_back(path.get());
    }
    return out;
}

std::string app_url(std::string_view asset_path) {
    while (!asset_path.empty() && asset_path.front() == '/') asset_path.remove_prefix(1);
    return std::string(app_scheme) + "://localhost/" + std::string(asset_path);
}

PageOrigin page_origin(std::string_view page_url) {
    auto colon = page_url.find(':');
    // Schemes are case-insensitive, hence the lowering before the comparison. A text without a
    // colon has no scheme and counts as remote.
    if (colon != std::string_view::npos && lower(page_url.substr(0, colon)) == app_scheme) return PageOrigin::local();
    return PageOrigin::remote(std::string(page_url));
}

}  // namespace platform::gtk
