#pragma once
// The engine's web pages.

#include <string>
#include <string_view>

namespace murk {

/// The engine's interface page for the window `window` ("main" or "settings").
std::string engine_page_html(std::string_view window);

/// The answer to "/" without a window link's token or a session.
std::string_view not_authenticated_html();

}  // namespace murk
