// State shared by the backend and its windows.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <webkit2/webkit2.h>

#include "main_loop.hpp"
#include "menu_bar.hpp"

namespace platform::gtk {

class WebWindow;
class GtkDialogs;

struct BackendState {
    std::shared_ptr<MainLoop> loop = std::make_shared<MainLoop>();
    std::unique_ptr<GtkDialogs> dialogs;
    std::atomic<bool> exit_on_last_window{true};
    /// The executable's path at start: an update may move the running file
    /// away, and the new program starts from this same path.
    std::filesystem::path executable;

    // Main thread only.
    WebKitWebContext* context = nullptr;
    MenuRegistry menu{loop};
    std::vector<std::weak_ptr<WebWindow>> windows;

    /// Windows still open, in creation order.
    std::vector<std::shared_ptr<WebWindow>> open_windows();
};

}  // namespace platform::gtk
