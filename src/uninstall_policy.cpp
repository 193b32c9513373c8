/*
 * Works out, from text alone, which paths an uninstall covers, which of them may be deleted, and
 * what the user is told. The path rules share one base: `components` splits a path into names and
 * `starts_with_components` compares two such lists name by name, so `inside`, `deletable` and
 * `recorded_folders` treat separators alike. The list and the guard are tied by shape: what
 * `paths` builds below Library lies three components below home, the depth `deletable` accepts
 * there. No state is kept between calls.
 */
#include "uninstall_policy.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "text/text.hpp"

namespace uninstall_policy {

namespace {

constexpr std::array<std::string_view, 2> engine_identifiers{"com.orvento.murk-engine", "com.orvento.murk-engine.murk"};

// Where each identifier leaves something in the home folder's Library:
// the folder below Library and what follows the identifier in the entry name.
struct LibraryEntry {
    std::string_view folder;
    std::string_view suffix;
};
// `paths` crosses this table with its identifiers, so a new row adds one path for each identifier.
// The folder must stay a single name: a deeper one would give a path four components below home,
// which `deletable` refuses.
constexpr std::array<LibraryEntry, 7> library_entries{{
    {"Application Support", ""},
    {"Caches", ""},
    {"WebKit", ""},
    {"HTTPStorages", ""},
    {"HTTPStorages", ".binarycookies"},
    {"Preferences", ".plist"},
    {"Saved Application State", ".savedState"},
}};

// The buffer leaves ample room for `size_text`: the largest 64-bit byte count is about
// 18,446,744,074 GB, eleven digits. A value that did not fit would come back as "0".
std::string fixed(double value, int decimals) {
    // to_chars is locale-free and rounds the exact binary value, ties to even.
    std::array<char, 64> buf;
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return "0";
    return std::string(buf.data(), end);
}

// An empty `head` matches every path, so `deletable` and `recorded_folders` first make sure that
// their folder starts with "/".
bool starts_with_components(const std::vector<std::string_view>& whole, const std::vector<std::string_view>& head) {
    if (head.size() > whole.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i)
        if (whole[i] != head[i]) return false;
    return true;
}

}  // namespace

Edition other_edition(std::string_view running_identifier) {
    return running_identifier == dev.identifier ? stable : dev;
}

// Four identifiers times seven library entries give 28 paths. Without the other edition there are
// six identifiers, so 42 paths, and the two shared folders in front make 44.
std::vector<std::filesystem::path> paths(const std::filesystem::path& home, std::string_view running_identifier,
                                         bool other_present) {
    std::vector<std::string> ids{std::string(running_identifier), std::string(running_identifier) + ".murk"};
    for (auto id : engine_identifiers) ids.emplace_back(id);

    std::vector<std::filesystem::path> out;
    const auto library = home / "Library";
    if (!other_present) {
        // Shared with the other edition, so kept while that one is installed.
        out.push_back(home / "murk-engine-lab");
        out.push_back(library / "Application Support" / "Clipvane");
        // The view outlives the temporary `Edition` because it points at a string literal.
        const auto other = other_edition(running_identifier).identifier;
        ids.emplace_back(other);
        ids.push_back(std::string(other) + ".murk");
    }
    // The suffix is appended as text: the identifiers contain dots themselves, so replacing an
    // extension would cut off their last part.
    for (const auto& id : ids)
        for (const auto& e : library_entries) out.push_back(library / e.folder / (id + std::string(e.suffix)));
    return out;
}

std::string size_text(std::uint64_t bytes) {
    const double gigabytes = static_cast<double>(bytes) / 1e9;
    // The branch is chosen before rounding: 9.97 GB is below 10, takes the one-decimal form and
    // reads "10.0 GB", while 10.5 GB is a tie and reads "10 GB".
    if (gigabytes >= 10) return fixed(gigabytes, 0) + " GB";
    if (gigabytes >= 0.1) return fixed(gigabytes, 1) + " GB";
    // Whole-number division rounds down, so 99,999,999 bytes, just under 0.1 GB, gives 99 MB.
    // Anything below a million bytes, zero included, is shown as 1 MB.
    const std::uint64_t megabytes = bytes / 1'000'000;
    return std::to_string(megabytes == 0 ? 1 : megabytes) + " MB";
}

// `total_bytes` appears only in the text for an absent other edition; with both present the value
// has no effect.
std::string confirmation_message(std::string_view name, std::string_view other_name, bool other_present,
                                 std::uint64_t total_bytes) {
    const std::string n(name), o(other_name);
    if (other_present)
        return o +
               " is also on this Mac and uses the same photo index, models and projects, so they stay. "
               "This removes " +
               n + " and its own settings.\n\nTo remove everything, uninstall " + o + " afterwards.";
    return "This deletes " + n + "'s photo index, downloaded models, projects and settings (" + size_text(total_bytes) +
           "), then moves the app to the Trash.\n\nYour shorts are saved in Photos and stay there. Nothing in "
           "your Photos library is touched.";
}

// The views point into `path`, so its text must outlive the result. For example "/a//./b/" gives
// "/", "a", "b", and "./a" gives ".", "a". Since ".." is kept, callers that must not climb out of
// a folder have to test for it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    if (path.starts_with('/')) {
        out.emplace_back("/");
        i = 1;
    }
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        // `find` gives npos for the last name; `min` turns that into the end of the path.
        const auto end = std::min(path.find('/', i), path.size());
        const auto name = path.substr(i, end - i);
        // "." means nothing, except as the first component of a relative path.
        if (name != "." || (i == 0 && out.empty())) out.push_back(name);
        i = end;
    }
    return out;
}

bool inside(std::string_view path, std::string_view folder) {
    return starts_with_components(components(path), components(folder));
}

// The ".." test comes before the comparison with `home`, because "/h/../x" would otherwise count
// as below "/h". It also means that a `home` containing ".." accepts nothing.
bool deletable(const std::filesystem::path& home, const std::filesystem::path& path) {
    const auto p = components(path.native());
    const auto h = components(home.native());
    for (auto c : p)
        if (c == "..") return false;
    // A relative home would make paths below the working folder acceptable.
    if (h.empty() || h.front() != "/") return false;
    if (!starts_with_components(p, h)) return false;
    // With home "/h", "/h/Library/Caches/x" has five components against two, so `below` is 3 and
    // it passes; "/h/Library/Caches" gives 2 and is refused. Stopping at zero also keeps the index
    // `p[h.size()]` in range.
    const std::size_t below = p.size() - h.size();
    if (below == 0) return false;
    const auto first = p[h.size()];
    if (!text::is_utf8(first)) return false;
    if (first == "Library") return below == 3;
    if (first == "murk-engine-lab") return below == 1;
    return false;
}

bool spotlight_finds(std::string_view output, const std::vector<std::string>& ignored) {
    while (!output.empty()) {
        const auto nl = output.find('\n');
        auto line = output.substr(0, nl);
        output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
        // Only a line that ended in a line feed loses its carriage return; on an unterminated last
        // line it stays part of the path.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        bool trashed = false;
        for (const auto& folder : ignored) trashed = trashed || inside(line, folder);
        if (!trashed) return true;
    }
    return false;
}

// Climbs from the executable upwards, so "/A/X.app/Contents/MacOS/x" gives "/A/X.app", and of two
// nested bundles the inner one wins. The root or an exhausted relative path ends the climb without
// a result.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable) {
    for (auto p = executable; !p.empty(); p = p.parent_path()) {
        const auto& s = p.native();
        const auto c = components(s);
        if (c.empty() || c.back() == "/") break;
        const auto last = c.back();
        const auto dot = last.rfind('.');
        if (dot != std::string_view::npos && last.substr(dot + 1) == "app") return p;
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> installer_files(const std::filesystem::path& data) {
    constexpr std::string_view id = "com.orvento.clipvane";
    std::vector<std::filesystem::path> out{data / "applications" / (std::string(id) + ".desktop")};
    for (auto size : {"32x32", "128x128", "256x256", "512x512"})
        out.push_back(data / "icons" / "hicolor" / size / "apps" / (std::string(id) + ".png"));
    return out;
}

std::vector<std::filesystem::path> recorded_folders(std::string_view record, const std::filesystem::path& data) {
    const auto d = components(data.native());
    std::vector<std::filesystem::path> out;
    if (d.empty() || d.front() != "/") return out;
    while (!record.empty()) {
        const auto nl = record.find('\n');
        const auto line = record.substr(0, nl);
        record.remove_prefix(nl == std::string_view::npos ? record.size() : nl + 1);
        const auto c = components(line);
        // Demanding more components than `data` has leaves out `data` itself; an empty line has no
        // components and falls out here too.
        if (c.size() <= d.size() || !starts_with_components(c, d)) continue;
        if (std::find(c.begin(), c.end(), "..") != c.end()) continue;
        std::filesystem::path rel;
        for (std::size_t i = d.size(); i < c.size(); ++i) rel /= std::string(c[i]);
        out.push_back(std::move(rel));
    }
    // Folders are recorded as they were made, parent before child. Reversed, "a" then "a/b"
    // becomes "a/b" then "a", so a parent can be empty by the time its turn comes.
    std::reverse(out.begin(), out.end());
    return out;
}

std::string trash_name(std::string_view stem, int n) {
    if (n == 0) return std::string(stem) + ".app";
    return std::string(stem) + " " + std::to_string(n) + ".app";
}

}  // namespace uninstall_policy
