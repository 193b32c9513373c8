/*
 * Turns dropped or picked files into import requests and reports the outcome to the page. Drops
 * arrive in on_drag and picker answers in picked; both filter by file name through movies and pass
 * what is left to add, which runs import_batch on a detached thread so that the posts do not hold
 * up the caller. import_batch sends the engine paths, not file contents, and ends with one summary
 * event through tell_page.
 */
#include "import.hpp"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/url/parse.hpp>

#include "diag.hpp"
#include "engine_client.hpp"
#include "engine_state.hpp"
#include "json_text.hpp"
#include "text/text.hpp"

namespace import_ {

namespace {

using platform::WindowEvent;

// The extensions named here are also listed in is_movie and in the picker filter in choose; a
// change to one has to be made in all three.
constexpr std::string_view only_videos = "Only videos (.mov, .mp4, .m4v) can be added.";

bool is_movie(const std::filesystem::path& path) {
    std::string_view name = path.native();
    // "Trip.mov/" names the same folder as "Trip.mov".
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    // Only the last component counts: "/v/Trip.MOV/" becomes "Trip.MOV" and passes, while
    // "/v/a.mov/notes" has no dot left and fails. For "/" the name ends up empty and fails too.
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    auto dot = name.rfind('.');
    // Refuses names without an extension: ".mov" has its dot at 0, and "clip." has nothing after
    // it.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
    // Bytes outside ASCII never equal the lower-cased letters, so an
    // extension that is not UTF-8 cannot match.
    auto ext = name.substr(dot + 1);
    return text::ascii_iequals(ext, "mov") || text::ascii_iequals(ext, "mp4") || text::ascii_iequals(ext, "m4v");
}

nlohmann::json drag_state(const char* state) { return {{"state", state}}; }

void on_drag(const platform::App& app, const WindowEvent& e) {
    switch (e.kind) {
        case WindowEvent::Kind::DragEnter:
            // One movie among the dragged paths is enough for "over"; the others are left out at
            // the drop.
            tell_page(app, "clipvane-drag", drag_state(movies(e.paths).empty() ? "idle" : "over"));
            break;
        case WindowEvent::Kind::DragDrop: {
            // Sent before the files are examined, so the page leaves the "over" state even when
            // nothing is accepted.
            tell_page(app, "clipvane-drag", drag_state("idle"));
            auto accepted = movies(e.paths);
            if (!accepted.empty()) {
                add(app, std::move(accepted));
            } else if (!e.paths.empty()) {
                // Has the same shape as the report from import_batch, so the page handles a
                // refused drop like an import with 0 added and one error. A mixed drop takes the
                // other branch and its non-movies go unmentioned.
                tell_page(app, "clipvane-imports", {{"added", 0}, {"errors", {only_videos}}});
            }
            break;
        }
        case WindowEvent::Kind::DragLeave: tell_page(app, "clipvane-drag", drag_state("idle")); break;
        case WindowEvent::Kind::DragOver:
        case WindowEvent::Kind::CloseRequested:
        case WindowEvent::Kind::Destroyed:
        case WindowEvent::Kind::PageLoaded: break;
    }
}

void import_batch(const platform::App& app, const std::vector<std::filesystem::path>& batch) {
    std::optional<main_::EngineConnection> connection;
    // Copies the connection once, so the link's mutex is not held during the posts and the whole
    // batch goes to the same engine address.
    if (auto link = app.state<main_::SettingsLink>()) connection = link->get();
    if (!connection) {
        diag::write("[import] the engine isn't connected yet\n");
        return;
    }
    int added = 0;
    auto errors = nlohmann::json::array();
    for (const auto& path : batch) {
        auto reply = main_::engine_post(connection->base, "/api/imports", connection->bearer,
                                        main_::json_text({{"path", path.native()}}));
        // A failed path does not stop the batch: with three paths and the second refused, the page
        // gets added 2 and one error.
        if (reply) ++added;
        else errors.push_back(std::move(reply.error()));
    }
    tell_page(app, "clipvane-imports", {{"added", added}, {"errors", std::move(errors)}});
}

void picked(const platform::App& app, std::optional<std::vector<platform::PickedFile>> answer) {
    std::vector<std::filesystem::path> paths;
    if (answer) {
        for (auto& entry : *answer) {
            // An entry is either a path or URL text; text that local_path cannot turn into a local
            // path is skipped.
            if (auto* path = std::get_if<std::filesystem::path>(&entry)) {
                paths.push_back(std::move(*path));
            } else if (auto local = local_path(std::get<std::string>(entry))) {
                paths.push_back(std::move(*local));
            }
        }
    }
    // The names are filtered again here, so the result does not depend on the picker's own filter.
    // No answer leaves the list empty, and add then does nothing.
    add(app, movies(paths));
}

}  // namespace

std::vector<std::filesystem::path> movies(std::span<const std::filesystem::path> paths) {
    std::vector<std::filesystem::path> out;
    for (const auto& p : paths)
        if (is_movie(p)) out.push_back(p);
    return out;
}

std::optional<std::filesystem::path> local_path(std::string_view text) {
    // Needs a scheme, so a bare "/v/a.mov" is refused here.
    auto url = boost::urls::parse_uri(text);
    if (!url || url->scheme_id() != boost::urls::scheme::file) return std::nullopt;
    if (url->has_userinfo() || url->has_port()) return std::nullopt;
    if (!url->host().empty() && !text::ascii_iequals(url->host(), "localhost")) return std::nullopt;
    std::string path = url->path();
    // A file URL without a path names no file, and no file name holds a NUL.
    if (!path.starts_with('/') || path.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(std::move(path));
}

void watch_drops(const platform::App& app, const platform::Window& window) {
    window.on_window_event([app](const WindowEvent& e) { on_drag(app, e); });
}

void choose(platform::App app) {
    if (!app.on_main_thread()) {
        // Whether the main window has a native view to attach the picker to
        // is asked where the view lives.
        (void)app.run_on_main([app] { choose(app); });
        return;
    }
    platform::FileDialog dialog;
    dialog.title = "Add Videos from Your Mac";
    dialog.filter_name = "Movies";
    dialog.extensions = {"mov", "mp4", "m4v"};
    if (auto main = app.get_window("main"); main && main->native_view()) dialog.parent = *main;
    dialog.multiple = true;
    // The reference is taken before app is moved into the callback, which keeps the app for when
    // the answer arrives.
    auto& dialogs = app.dialogs();
    dialogs.pick_files(std::move(dialog), [app = std::move(app)](auto answer) { picked(app, std::move(answer)); });
}

void add(platform::App app, std::vector<std::filesystem::path> batch) {
    if (batch.empty()) return;
    try {
        std::thread([app = std::move(app), batch = std::move(batch)] { import_batch(app, batch); }).detach();
    } catch (const std::system_error& e) {
        // Stopping the calling thread would take the event loop down with
        // it when that thread is the main one; the batch is dropped instead.
        diag::write(std::string("failed to spawn thread: ") + e.what() + "\n");
    }
}

void tell_page(const platform::App& app, std::string_view event, const nlohmann::json& detail) {
    auto window = app.get_window("main");
    if (!window) return;
    std::string script = "window.dispatchEvent(new CustomEvent(";
    // Both values are written as JSON, so quotes in a file name or an error cannot end the
    // script's string early.
    script += main_::json_text(event);
    script += ", { detail: ";
    script += main_::json_text(detail);
    script += " }))";
    (void)window->eval(std::move(script));
}

}  // namespace import_
