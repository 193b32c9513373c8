// The menu model: custom items, predefined items and submenus, built in
// memory and rendered by the backend once installed as the application menu.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

/// A custom item. Text and enabled state may be changed from any thread; the
/// backend that renders the item is told through the observer.
class MenuItem {
public:
    struct State {
        std::string id;
        std::string text;
        bool enabled = true;
        std::optional<std::string> accelerator;  ///< e.g. "CmdOrCtrl+Shift+S"
    };

    static MenuItem create(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator);

    State snapshot() const;
    std::string id() const { return snapshot().id; }
    std::string text() const { return snapshot().text; }
    bool enabled() const { return snapshot().enabled; }
    std::expected<void, std::string> set_text(std::string text) const;
    std::expected<void, std::string> set_enabled(bool enabled) const;

    /// Installed by the backend that renders the item; called after each change.
    void set_observer(std::function<void(const State&)> observer) const;

    bool same_as(const MenuItem& other) const { return node_ == other.node_; }

private:
    struct Node {
        mutable std::mutex mutex;
        State state;
        std::function<void(const State&)> observer;
    };
    explicit MenuItem(std::shared_ptr<Node> n) : node_(std::move(n)) {}
    std::shared_ptr<Node> node_;
};

/// Items whose label and action belong to the platform.
enum class Predefined {
    Separator,
    About,
    Services,
    Hide,
    HideOthers,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    Minimize,
    Maximize,
};

class Submenu;
using MenuEntry = std::variant<MenuItem, Predefined, Submenu>;

/// A titled list of entries. Shares its contents between copies.
class Submenu {
public:
    static Submenu create(std::string title, bool enabled, std::vector<MenuEntry> items);

    std::expected<std::string, std::string> title() const;
    std::expected<void, std::string> set_title(std::string title) const;
    bool enabled() const;
    std::vector<MenuEntry> items() const;
    std::expected<void, std::string> insert(MenuEntry entry, std::size_t index) const;
    std::expected<void, std::string> append(MenuEntry entry) const;
    bool same_as(const Submenu& other) const { return node_ == other.node_; }

private:
    struct Node;
    explicit Submenu(std::shared_ptr<Node> n) : node_(std::move(n)) {}
    std::shared_ptr<Node> node_;
};

/// The menu bar.
class Menu {
public:
    Menu() = default;
    /// The platform's standard menu bar: application submenu (titled with the
    /// package name: About, separator, Services, separator, Hide, Hide Others,
    /// separator, Quit), File (close window), Edit, View (full screen),
    /// Window, Help.
    static Menu standard(const std::string& package_name);

    std::vector<MenuEntry> items() const { return entries_; }
    std::expected<void, std::string> insert(MenuEntry entry, std::size_t index);
    std::expected<void, std::string> append(MenuEntry entry);
    /// Removes the entry at `index`.
    std::expected<void, std::string> remove_at(std::size_t index);

    /// Every custom item of the bar, depth first (for id lookups and rendering).
    std::vector<MenuItem> all_items() const;

private:
    std::vector<MenuEntry> entries_;
};

std::string predefined_label(Predefined p);

}  // namespace platform
