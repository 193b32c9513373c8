// The navigation filter of the engine windows.
#pragma once

#include <string>

#include "platform/app.hpp"

namespace main_ {

/// The filter for the window `label`: a page that goes to the engine's bare
/// root "/" without a "token" pair is stopped, and the window is sent to a
/// freshly minted window link instead.
platform::NavigationFilter reconnect_navigation(const platform::App& app, std::string label);

/// What the two engine windows share: the overlay title bar with its title
/// hidden, the traffic lights inset to (20, 26), and the navigation filter.
platform::WindowDescription engine_window(const platform::App& app, std::string label, platform::WindowContent content,
                                          std::string title, platform::LogicalSize inner,
                                          platform::LogicalSize min_inner);

}  // namespace main_
