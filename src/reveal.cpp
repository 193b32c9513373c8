/*
 * Turns a command line into a Photos item on screen. parse checks the line and extracts the id,
 * script places it in AppleScript, and run executes that, falling back to merely opening Photos.
 * reveal does the run on a detached thread that owns its own copies of the id and tool paths, so
 * the caller neither waits nor has to keep them alive.
 */
#include "reveal.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "diag.hpp"
#include "platform/process.hpp"
#include "text/text.hpp"

namespace reveal {

namespace {

constexpr std::string_view command = "clipvane:reveal-photo";
constexpr std::size_t max_id = 200;

// Quotes, backslashes and whitespace are not in the set, which lets script put an id between
// quotes without escaping it. Widening the set means adding escaping there.
bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/';
}

// Runs `path` with `args` (never through a shell), with the shell's own
// standard streams, and waits; true when it exited with status 0.
bool run_tool(const std::string& path, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = path;
    spec.args = std::move(args);
    const auto ended = platform::run_to_end(spec);
    return ended && ended->success();
}

}  // namespace

std::optional<std::string> parse(std::string_view line) {
    auto text = text::trim(line);
    if (!text.starts_with(command)) return std::nullopt;
    text.remove_prefix(command.size());
    // "clipvane:reveal-photos 1" leaves "s 1" here and is refused, as is the bare command.
    if (text.empty() || text.front() != ' ') return std::nullopt;
    auto id = text::trim(text.substr(1));
    if (id.empty() || id.size() > max_id) return std::nullopt;
    for (char c : id)
        if (!id_char(c)) return std::nullopt;
    return std::string(id);
}

std::string script(std::string_view item_id) {
    return "tell application \"Photos\"\n  activate\n  spotlight media item id \"" + std::string(item_id) +
           "\"\nend tell";
}

void run(const std::string& item_id, const Tools& tools) {
    if (run_tool(tools.osascript, {"-e", script(item_id)})) return;
    diag::write("[shell] couldn't show the short in Photos; opening Photos\n");
    (void)run_tool(tools.open, {"-b", "com.apple.Photos"});
}

void reveal(std::string item_id, Tools tools) {
    try {
        std::thread([id = std::move(item_id), tools = std::move(tools)] { run(id, tools); }).detach();
    } catch (const std::system_error&) {
        // Losing one reveal beats stopping the engine output task with it.
        diag::write("failed to spawn thread\n");
    }
}

}  // namespace reveal
