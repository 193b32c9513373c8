/*
 * Keeps window geometry in one JSON file, as an object that maps a window's label to its record.
 * save() reads the file, replaces the record of one window and writes the whole object back;
 * restore() looks a record up and hands it to Window::apply_geometry(). load() takes no lock
 * itself, so both hold mutex_ around it.
 */
#include "platform/window_state.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace platform {

namespace {

nlohmann::json to_json(const WindowGeometry& g) {
    return {{"width", g.size.width},    {"height", g.size.height},   {"x", g.position.x},
            {"y", g.position.y},        {"maximized", g.maximized},  {"visible", g.visible},
            {"decorated", g.decorated}, {"fullscreen", g.fullscreen}};
}

// A missing key takes the default given here, but a value of the wrong type throws, which load()
// catches. A record without a width gets 0, and Window::apply_geometry() then leaves the size
// alone.
WindowGeometry from_json(const nlohmann::json& j) {
    WindowGeometry g;
    g.size.width = j.value("width", 0u);
    g.size.height = j.value("height", 0u);
    g.position.x = j.value("x", 0);
    g.position.y = j.value("y", 0);
    g.maximized = j.value("maximized", false);
    g.visible = j.value("visible", true);
    g.decorated = j.value("decorated", true);
    g.fullscreen = j.value("fullscreen", false);
    return g;
}

}  // namespace

std::expected<std::map<std::string, WindowGeometry>, std::string> WindowStateStore::load() const {
    std::ifstream in(file_);
    if (!in) return std::unexpected("no saved window state at " + file_.string());
    std::stringstream buf;
    buf << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    auto j = nlohmann::json::parse(buf.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::unexpected("window state file is not a JSON object: " + file_.string());
    std::map<std::string, WindowGeometry> out;
    for (auto& [label, value] : j.items()) {
        if (!value.is_object()) continue;
        try {
            // The right side is evaluated first, so a record that throws leaves no empty entry
            // behind.
            out[label] = from_json(value);
        } catch (const nlohmann::json::exception&) {
            // A record of the wrong shape is skipped, not fatal to the others.
        }
    }
    return out;
}

std::expected<void, std::string> WindowStateStore::restore(const Window& window, unsigned flags) {
    std::map<std::string, WindowGeometry> all;
    {
        std::lock_guard lock(mutex_);
        auto loaded = load();
        if (!loaded) return std::unexpected(loaded.error());
        all = std::move(*loaded);
    }
    auto it = all.find(window.label());
    if (it == all.end()) return std::unexpected("no saved state for window " + window.label());
    // The lock is already released here, so the backend's work on the window does not hold up
    // other users of the store.
    return window.apply_geometry(it->second, flags);
}

std::expected<void, std::string> WindowStateStore::save(const Window& window) {
    auto g = window.geometry();
    if (!g) return std::unexpected(g.error());
    std::lock_guard lock(mutex_);
    nlohmann::json doc = nlohmann::json::object();
    // A failed load, as when no file exists yet, starts from an empty object.
    if (auto loaded = load()) {
        for (auto& [label, geo] : *loaded) doc[label] = to_json(geo);
    }
    doc[window.label()] = to_json(*g);

    std::error_code ec;
    // A failure here is not reported at once; opening the temporary file then fails and gives the
    // error.
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Write beside the file and rename, so a crash never leaves half a file.
    auto tmp = file_;
    // Appends to the file name, so the temporary file stays in the same folder and the rename does
    // not cross file systems.
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return std::unexpected("cannot write " + tmp.string());
        out << doc.dump();
        // Flushing before the rename brings write errors out while the old file is still in place.
        if (!out.flush()) return std::unexpected("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, file_, ec);
    if (ec) return std::unexpected("cannot replace " + file_.string() + ": " + ec.message());
    return {};
}

}  // namespace platform
