// The menu model rendered as a GTK menu bar, one bar per window.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "main_loop.hpp"
#include "platform/menu.hpp"

namespace platform::gtk {

/// What choosing an item does in the window whose bar holds it.
struct MenuActions {
    std::function<void(const std::string& id)> custom;
    std::function<void(Predefined)> predefined;
    /// The package name, for "About", "Hide" and "Quit".
    std::string app_name;
};

/// Keeps the installed menu model and every widget rendered from it, so that
/// text and enabled changes made on any thread reach every window's bar.
/// Used on the main thread only (changes arrive through the loop).
class MenuRegistry {
public:
    explicit MenuRegistry(std::shared_ptr<MainLoop> loop) : loop_(std::move(loop)) {}
    ~MenuRegistry();

    /// Installs `menu` as the model; fails (keeping the previous one) when an
    /// accelerator cannot be parsed.
    std::expected<void, std::string> install(const Menu& menu);
    bool has_menu() const { return menu_.has_value(); }

    /// A new menu bar for one window; its accelerators go into `accel`.
    GtkWidget* render(GtkAccelGroup* accel, const MenuActions& actions);

private:
    struct Entry;
    GtkWidget* render_entries(const std::vector<MenuEntry>& entries, GtkWidget* shell, GtkAccelGroup* accel,
                              const std::shared_ptr<const MenuActions>& actions);
    std::shared_ptr<Entry> entry_for(const MenuItem& item) const;

    std::shared_ptr<MainLoop> loop_;
    std::optional<Menu> menu_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace platform::gtk
