/*
 * Turns the menu model into GTK menu bars and keeps the bars in step with later changes to the
 * items. Installing a menu checks its accelerators, then makes one entry per distinct item and
 * sets an observer on it; rendering builds widgets from the model and lists each item's widget in
 * its entry. A change to an item posts a job to the main loop, which applies the item's current
 * state to the listed widgets. Installing does not touch bars already rendered except to cut them
 * off from updates, so a new bar has to be rendered to show the new menu.
 */
#include "menu_bar.hpp"

#include <algorithm>

#include "gobject_ptr.hpp"
#include "gtk_backend.hpp"

namespace platform::gtk {

// Ties one model item to the widgets that show it. The widget pointers are borrowed: the "destroy"
// handler set in render_entries takes a widget out of the list before it can dangle.
struct MenuRegistry::Entry {
    MenuItem item;
    std::vector<GtkWidget*> widgets;  // rendered copies; each removes itself when destroyed

    void apply() const {
        // Reads the state afresh instead of using the one the observer was given, so two quick
        // changes whose jobs run later both apply the newest state.
        auto st = item.snapshot();
        for (GtkWidget* w : widgets) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(w), st.text.c_str());
            gtk_widget_set_sensitive(w, st.enabled);
        }
    }
};

namespace {

// The data behind one menu item's "activate" handler. If predefined is set, it decides the action
// and id is unused; otherwise id goes to the custom action.
struct Activation {
    std::shared_ptr<const MenuActions> actions;
    std::string id;
    std::optional<Predefined> predefined;
};

void on_activate(GtkMenuItem*, gpointer data) {
    const auto* a = static_cast<const Activation*>(data);
    if (a->predefined) {
        // An empty std::function would throw when called, so an action that was not provided is
        // skipped.
        if (a->actions->predefined) a->actions->predefined(*a->predefined);
    } else if (a->actions->custom) {
        a->actions->custom(a->id);
    }
}

void connect_activate(GtkWidget* w, Activation a) {
    glib::connect_owned(w, "activate", G_CALLBACK(on_activate), std::make_unique<Activation>(std::move(a)));
}

// Text that does not parse adds no shortcut. For model items install has already refused such
// text, so this does not hide a user's mistake.
void add_accelerator(GtkWidget* w, GtkAccelGroup* accel, std::string_view text) {
    if (auto a = parse_accelerator(text))
        gtk_widget_add_accelerator(w, "activate", accel, a->key, GdkModifierType(a->modifiers), GTK_ACCEL_VISIBLE);
}

struct PredefinedLook {
    bool shown;
    const char* accelerator;  // or null
};

// The platform items as this desktop offers them. Services and Hide Others
// have no counterpart here and are left out of the bar.
PredefinedLook look_of(Predefined p) {
    // There is no default case, so the return after the switch answers only for a value that no
    // case names, and leaves it out of the bar.
    switch (p) {
        case Predefined::Separator: return {true, nullptr};
        case Predefined::About: return {true, nullptr};
        case Predefined::Services: return {false, nullptr};
        case Predefined::Hide: return {true, "Ctrl+H"};
        case Predefined::HideOthers: return {false, nullptr};
        case Predefined::Quit: return {true, "Ctrl+Q"};
        case Predefined::CloseWindow: return {true, "Ctrl+W"};
        case Predefined::Undo: return {true, "Ctrl+Z"};
        case Predefined::Redo: return {true, "Ctrl+Shift+Z"};
        case Predefined::Cut: return {true, "Ctrl+X"};
        case Predefined::Copy: return {true, "Ctrl+C"};
        case Predefined::Paste: return {true, "Ctrl+V"};
        case Predefined::SelectAll: return {true, "Ctrl+A"};
        case Predefined::Fullscreen: return {true, "F11"};
        case Predefined::Minimize: return {true, "Ctrl+M"};
        case Predefined::Maximize: return {true, nullptr};
    }
    return {false, nullptr};
}

std::string label_of(Predefined p, const std::string& app_name) {
    switch (p) {
        case Predefined::About:
        case Predefined::Hide:
        case Predefined::Quit: return predefined_label(p) + " " + app_name;
        default: return predefined_label(p);
    }
}

// Walks the submenus depth first and stops at the first accelerator that does not parse, naming
// the item's id in the error. Predefined entries are not checked, as their shortcuts come from
// look_of.
std::expected<void, std::string> check_accelerators(const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
        if (const auto* item = std::get_if<MenuItem>(&e)) {
            auto st = item->snapshot();
            if (st.accelerator) {
                auto a = parse_accelerator(*st.accelerator);
                if (!a) return std::unexpected("menu item \"" + st.id + "\": " + a.error());
            }
        } else if (const auto* sub = std::get_if<Submenu>(&e)) {
            if (auto r = check_accelerators(sub->items()); !r) return r;
        }
    }
    return {};
}

}  // namespace

MenuRegistry::~MenuRegistry() {
    // Rendered widgets may outlive the registry; they must not call back into it.
    for (const auto& e : entries_) {
        // The match is on the entry pointer, so only the "destroy" handler that would write into
        // the entry goes. The "activate" handlers carry their own Activation and keep working.
        for (GtkWidget* w : e->widgets)
            g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, e.get());
    }
}

std::expected<void, std::string> MenuRegistry::install(const Menu& menu) {
    // Checked before anything is changed, so a failure leaves the previous menu, its entries and
    // its observers intact.
    if (auto r = check_accelerators(menu.items()); !r) return r;
    for (const auto& e : entries_) {
        for (GtkWidget* w : e->widgets)
            g_signal_handlers_disconnect_matched(w, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, e.get());
    }
    // Destroying the old entries also disarms jobs still queued for them: their weak pointers no
    // longer lock. The handlers had to be disconnected first, since they hold raw entry pointers.
    entries_.clear();
    for (const auto& item : menu.all_items()) {
        // Both placements then share the first entry, so one change updates the widgets of both.
        if (entry_for(item)) continue;  // the same item placed twice
        auto entry = std::make_shared<Entry>(Entry{item, {}});
        entries_.push_back(entry);
        // Changes may come from any thread: carry them to the main thread,
        // where the latest state of the item is applied to every copy.
        item.set_observer(
            [loop = std::weak_ptr<MainLoop>(loop_), weak = std::weak_ptr<Entry>(entry)](const MenuItem::State&) {
                // The loop and the entry are held weakly because the item keeps this observer and
                // may outlive both; a change that comes after either is gone does nothing.
                auto l = loop.lock();
                if (!l) return;
                (void)l->post([weak] {
                    if (auto e = weak.lock()) e->apply();
                });
            });
    }
    menu_ = menu;
    return {};
}

std::shared_ptr<MenuRegistry::Entry> MenuRegistry::entry_for(const MenuItem& item) const {
    for (const auto& e : entries_) {
        if (e->item.same_as(item)) return e;
    }
    return nullptr;
}

GtkWidget* MenuRegistry::render(GtkAccelGroup* accel, const MenuActions& actions) {
    GtkWidget* bar = gtk_menu_bar_new();
    // The actions are copied once and shared by the handlers of this bar, so the caller's object
    // need not outlive the call. With no menu installed the bar is empty.
    if (menu_) render_entries(menu_->items(), bar, accel, std::make_shared<const MenuActions>(actions));
    return bar;
}

GtkWidget* MenuRegistry::render_entries(const std::vector<MenuEntry>& entries, GtkWidget* shell, GtkAccelGroup* accel,
                                        const std::shared_ptr<const MenuActions>& actions) {
    // Separators only between items: none first, last or twice in a row
    // (items left out can otherwise leave them so).
    bool pending_separator = false, any = false;
    // A separator is only noted when met and is added just before the next shown item. Item,
    // Separator, Services, Separator, Item gives one separator, because Services is left out and
    // the second merely sets the flag again; a leading or trailing one is never added.
    auto add = [&](GtkWidget* w) {
        if (pending_separator && any) gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
        pending_separator = false;
        any = true;
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
    };
    for (const auto& e : entries) {
        if (const auto* item = std::get_if<MenuItem>(&e)) {
            auto st = item->snapshot();
            GtkWidget* w = gtk_menu_item_new_with_label(st.text.c_str());
            gtk_widget_set_sensitive(w, st.enabled);
            if (st.accelerator) add_accelerator(w, accel, *st.accelerator);
            connect_activate(w, Activation{actions, st.id, std::nullopt});
            // Listing the widget lets apply reach it. A change made on another thread since the
            // snapshot above is not lost, as its job can run only after this rendering returns to
            // the loop.
            if (auto entry = entry_for(*item)) {
                entry->widgets.push_back(w);
                g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer data) {
                                     auto* en = static_cast<Entry*>(data);
                                     std::erase(en->widgets, self);
                                 }),
                                 entry.get());
            }
            add(w);
        } else if (const auto* p = std::get_if<Predefined>(&e)) {
            auto look = look_of(*p);
            if (!look.shown) continue;
            if (*p == Predefined::Separator) {
                pending_separator = true;
                continue;
            }
            GtkWidget* w = gtk_menu_item_new_with_label(label_of(*p, actions->app_name).c_str());
            if (look.accelerator) add_accelerator(w, accel, look.accelerator);
            connect_activate(w, Activation{actions, {}, *p});
            add(w);
        } else if (const auto* sub = std::get_if<Submenu>(&e)) {
            auto title = sub->title();
            GtkWidget* w = gtk_menu_item_new_with_label(title ? title->c_str() : "");
            GtkWidget* menu = gtk_menu_new();
            gtk_menu_set_accel_group(GTK_MENU(menu), accel);
            // The submenu is filled before its children are counted below. The recursive call has
            // its own separator state, so the rules for first and last hold per menu.
            render_entries(sub->items(), menu, accel, actions);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), menu);
            // An empty submenu would open an empty pop-up; it is shown greyed.
            GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
            gtk_widget_set_sensitive(w, sub->enabled() && children != nullptr);
            g_list_free(children);
            add(w);
        }
    }
    return shell;
}

}  // namespace platform::gtk
