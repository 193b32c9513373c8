// The menu bar and the shell's menu commands.
#pragma once

#include <expected>
#include <string>

#include "platform/app.hpp"

namespace main_ {

/// Builds the menu bar, registers its shared items and installs it.
std::expected<void, std::string> build_menu_bar(const platform::App& app);
/// The same, starting from `standard` instead of the platform's standard bar.
std::expected<void, std::string> build_menu_bar(const platform::App& app, platform::Menu standard);

/// The single handler of menu commands; runs on the main thread.
void menu_action(const platform::App& app, const std::string& id);

}  // namespace main_
