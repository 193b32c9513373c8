// Video import: files dropped on the main window or picked in the file
// picker go to the engine, one "/api/imports" request per movie, and the
// outcome goes to the engine's page as DOM events.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app.hpp"

namespace import_ {

/// Copies of the paths whose last component's extension (the text after its
/// last ".", which must be neither its first nor its last character) is
/// "mov", "mp4" or "m4v" after ASCII lower-casing, in input order. Looks at
/// the name only: folders and missing files count.
std::vector<std::filesystem::path> movies(std::span<const std::filesystem::path> paths);

/// Makes `window` a drop target: drag feedback and accepted movies go to the
/// page of the window "main", dropped movies to `add`. The handler keeps a
/// clone of `app` for as long as the window lives.
void watch_drops(const platform::App& app, const platform::Window& window);

/// Opens the video picker (over the main window when there is one) and
/// returns at once; the chosen movies go to `add`.
void choose(platform::App app);

/// Posts `batch` to the engine on a thread of its own and tells the page the
/// outcome; returns at once. An empty batch does nothing.
void add(platform::App app, std::vector<std::filesystem::path> batch);

/// Dispatches the DOM event `event` with `detail` on the page of the window
/// "main"; nothing when there is no such window, evaluation errors ignored.
void tell_page(const platform::App& app, std::string_view event, const nlohmann::json& detail);

/// The local path that a picked URL names: only "file" URLs whose host is
/// empty or "localhost" name one.
std::optional<std::filesystem::path> local_path(std::string_view url);

}  // namespace import_
