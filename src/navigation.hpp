// The navigation filter of the engine windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/app.hpp"

namespace main_ {

/// How many window links one window's filter mints within
/// `mint_window_span`; bare-root navigations past that are cancelled without
/// a request to the engine until the oldest of them is that old.
inline constexpr std::size_t mints_per_span = 3;
inline constexpr std::chrono::seconds mint_window_span{10};

/// The filter for the window `label`: a page that goes to the engine's bare
/// root "/" without a "token" pair is stopped, and the window is sent to a
/// freshly minted window link instead. An engine that answers every link by
/// sending the page back to its root would have the filter mint without end:
/// each filter mints at most `mints_per_span` links in any
/// `mint_window_span` (on the application's clock), and says so once per
/// burst of cancellations past that.
platform::NavigationFilter reconnect_navigation(const platform::App& app, std::string label);

/// What the two engine windows share: the overlay title bar with its title
/// hidden, the traffic lights inset to (20, 26), and the navigation filter.
platform::WindowDescription engine_window(const platform::App& app, std::string label, platform::WindowContent content,
                                          std::string title, platform::LogicalSize inner,
                                          platform::LogicalSize min_inner);

}  // namespace main_
