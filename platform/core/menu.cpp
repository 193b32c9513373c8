/*
 * Builds the menu tree and guards its changeable parts. MenuItem and Submenu are handles to a node
 * with its own mutex, while Menu is a plain list of entries without a lock. A change to an item
 * goes through change(), which updates the state and then tells the observer; changes to a submenu
 * or to the menu notify nobody. Menu::all_items() walks the tree to gather the items at any depth.
 */
#include "platform/menu.hpp"

namespace platform {

MenuItem MenuItem::create(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator) {
    auto n = std::make_shared<Node>();
    n->state = State{std::move(id), std::move(text), enabled, std::move(accelerator)};
    return MenuItem(std::move(n));
}

// A copy made under the lock, so its text and enabled flag belong to the same moment.
MenuItem::State MenuItem::snapshot() const {
    std::lock_guard lock(node_->mutex);
    return node_->state;
}

namespace {
// Changes are applied under the item's lock; the observer runs outside it
// so a backend may read the item back without deadlocking.
template <class F>
std::expected<void, std::string> change(std::mutex& m, MenuItem::State& s,
                                        const std::function<void(const MenuItem::State&)>& obs, F f) {
    MenuItem::State copy;
    std::function<void(const MenuItem::State&)> observer;
    {
        std::lock_guard lock(m);
        // f runs with the lock held, so it must only edit s and not call the item's own methods.
        f(s);
        copy = s;
        // The observer is copied as well, because set_observer() may replace the original as soon
        // as the lock is released.
        observer = obs;
    }
    if (observer) observer(copy);
    return {};
}
}  // namespace

std::expected<void, std::string> MenuItem::set_text(std::string text) const {
    return change(node_->mutex, node_->state, node_->observer, [&](State& s) { s.text = std::move(text); });
}

std::expected<void, std::string> MenuItem::set_enabled(bool enabled) const {
    return change(node_->mutex, node_->state, node_->observer, [&](State& s) { s.enabled = enabled; });
}

// The new observer hears of later changes only; the current state is not reported to it. An empty
// function turns notification off.
void MenuItem::set_observer(std::function<void(const State&)> observer) const {
    std::lock_guard lock(node_->mutex);
    node_->observer = std::move(observer);
}

struct Submenu::Node {
    mutable std::mutex mutex;
    std::string title;
    bool enabled = true;
    std::vector<MenuEntry> items;
};

Submenu Submenu::create(std::string title, bool enabled, std::vector<MenuEntry> items) {
    auto n = std::make_shared<Node>();
    n->title = std::move(title);
    n->enabled = enabled;
    n->items = std::move(items);
    return Submenu(std::move(n));
}

std::expected<std::string, std::string> Submenu::title() const {
    std::lock_guard lock(node_->mutex);
    return node_->title;
}

// This can be const because it changes the node behind the pointer and not the handle itself.
std::expected<void, std::string> Submenu::set_title(std::string title) const {
    std::lock_guard lock(node_->mutex);
    node_->title = std::move(title);
    return {};
}

bool Submenu::enabled() const {
    std::lock_guard lock(node_->mutex);
    return node_->enabled;
}

// The list is a copy: entries inserted later do not show up in it, and the caller can walk it
// without holding the lock.
std::vector<MenuEntry> Submenu::items() const {
    std::lock_guard lock(node_->mutex);
    return node_->items;
}

namespace {
std::expected<void, std::string> insert_at(std::vector<MenuEntry>& v, MenuEntry e, std::size_t index) {
    // An index equal to the size is valid and appends. With 3 entries, index 3 adds a fourth and
    // index 4 is an error that leaves the list as it was.
    if (index > v.size())
        return std::unexpected("menu index " + std::to_string(index) + " out of range (" + std::to_string(v.size()) +
                               " entries)");
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(index), std::move(e));
    return {};
}
}  // namespace

std::expected<void, std::string> Submenu::insert(MenuEntry entry, std::size_t index) const {
    // The lock covers both the range check and the insertion, so the size cannot change between
    // them.
    std::lock_guard lock(node_->mutex);
    return insert_at(node_->items, std::move(entry), index);
}

std::expected<void, std::string> Submenu::append(MenuEntry entry) const {
    std::lock_guard lock(node_->mutex);
    node_->items.push_back(std::move(entry));
    return {};
}

Menu Menu::standard(const std::string& package_name) {
    using P = Predefined;
    Menu m;
    m.entries_ = {
        Submenu::create(
            package_name, true,
            {P::About, P::Separator, P::Services, P::Separator, P::Hide, P::HideOthers, P::Separator, P::Quit}),
        Submenu::create("File", true, {P::CloseWindow}),
        Submenu::create("Edit", true, {P::Undo, P::Redo, P::Separator, P::Cut, P::Copy, P::Paste, P::SelectAll}),
        Submenu::create("View", true, {P::Fullscreen}),
        Submenu::create("Window", true, {P::Minimize, P::Maximize, P::Separator, P::CloseWindow}),
        Submenu::create("Help", true, {}),
    };
    return m;
}

// Nothing here locks entries_, so a Menu shared between threads needs locking by its users.
std::expected<void, std::string> Menu::insert(MenuEntry entry, std::size_t index) {
    return insert_at(entries_, std::move(entry), index);
}

std::expected<void, std::string> Menu::append(MenuEntry entry) {
    entries_.push_back(std::move(entry));
    return {};
}

std::expected<void, std::string> Menu::remove_at(std::size_t index) {
    // Stricter than insert_at(), since an entry must exist at the index: with 3 entries, 2 is the
    // last one that can go.
    if (index >= entries_.size()) return std::unexpected("menu index out of range");
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    return {};
}

namespace {
// Depth first, in menu order: the items of a submenu come where the submenu stands. items()
// releases a submenu's lock before the walk goes deeper, so no two submenu locks are held at once.
void collect(const std::vector<MenuEntry>& entries, std::vector<MenuItem>& out) {
    for (const auto& e : entries) {
        if (auto* item = std::get_if<MenuItem>(&e)) out.push_back(*item);
        else if (auto* sub = std::get_if<Submenu>(&e)) collect(sub->items(), out);
    }
}
}  // namespace

std::vector<MenuItem> Menu::all_items() const {
    std::vector<MenuItem> out;
    collect(entries_, out);
    return out;
}

std::string predefined_label(Predefined p) {
    // There is no default case, so a compiler that checks enum switches can point out a new
    // enumerator without a label.
    switch (p) {
        case Predefined::Separator: return "";
        case Predefined::About: return "About";
        case Predefined::Services: return "Services";
        case Predefined::Hide: return "Hide";
        case Predefined::HideOthers: return "Hide Others";
        case Predefined::Quit: return "Quit";
        case Predefined::CloseWindow: return "Close Window";
        case Predefined::Undo: return "Undo";
        case Predefined::Redo: return "Redo";
        case Predefined::Cut: return "Cut";
        case Predefined::Copy: return "Copy";
        case Predefined::Paste: return "Paste";
        case Predefined::SelectAll: return "Select All";
        case Predefined::Fullscreen: return "Toggle Full Screen";
        case Predefined::Minimize: return "Minimize";
        case Predefined::Maximize: return "Maximize";
    }
    return "";
}

}  // namespace platform
