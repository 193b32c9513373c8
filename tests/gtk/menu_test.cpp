// The menu model rendered as a GTK menu bar in each window.
#include <thread>

#include <gtk/gtk.h>

#include "support.hpp"

namespace {

using gtktest::pump_until;
using platform::Menu;
using platform::MenuItem;
using platform::Predefined;
using platform::Submenu;

// Installs a menu model through the app, opens windows and reads back the GTK widgets built from
// it. The helpers go from a window's top-level widget to its menu bar by a depth-first search,
// then to a submenu by title and to an item by label, and give null when there is no match. Chosen
// items come back as ids in gtktest::menu_events, which may already hold entries, so a test notes
// the size first and looks only at what was added.
GtkWidget* find_menu_bar(GtkWidget* w) {
    if (GTK_IS_MENU_BAR(w)) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c && !found; c = c->next) found = find_menu_bar(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// The list is the caller's to free, but the widgets in it still belong to their container. The
// pointers returned hold no reference, so use them only while that menu exists.
std::vector<GtkWidget*> items_of(GtkWidget* shell) {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c; c = c->next) out.push_back(GTK_WIDGET(c->data));
    g_list_free(children);
    return out;
}

// Separators are menu items too, so they are told apart first and get a visible mark that label
// comparisons can check. A null label becomes an empty string, because a std::string must not be
// built from null.
std::string label_of(GtkWidget* item) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "---";
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    return l ? l : "";
}

std::vector<std::string> labels(GtkWidget* shell) {
    std::vector<std::string> out;
    for (auto* w : items_of(shell)) out.push_back(label_of(w));
    return out;
}

GtkWidget* submenu(GtkWidget* bar, const std::string& title) {
    for (auto* w : items_of(bar))
        if (label_of(w) == title) return gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
    return nullptr;
}

// The label must match exactly, the ellipsis included. Null is a useful answer here: a test can
// poll until an item with a new text turns up.
GtkWidget* item(GtkWidget* shell, const std::string& label) {
    for (auto* w : items_of(shell))
        if (label_of(w) == label) return w;
    return nullptr;
}

class MenuBar : public gtktest::GtkTest {};

TEST_F(MenuBar, RendersTheModelWithAcceleratorsAndDeliversItemIds) {
    auto& app = *gtktest::env().app;
    // These two handles are kept because the test changes the installed menu through them later.
    auto add = MenuItem::create("add_video", "Add Videos from Mac\u2026", true, "CmdOrCtrl+O");
    auto settings = MenuItem::create("settings", "Settings\u2026", false, "CmdOrCtrl+,");
    auto menu = Menu::standard("Clipvane");
    // Position 2 counts from zero, so Go lands third, between File and Edit, as the bar's labels
    // confirm below.
    ASSERT_TRUE(
        menu.insert(Submenu::create("Go", true, {add, Predefined::Separator, settings, Predefined::CloseWindow}), 2));
    ASSERT_TRUE(app.set_menu(menu));

    platform::WindowDescription d;
    d.label = "main";
    d.content = platform::WindowContent::app("test/landing.html");
    auto w = gtktest::open(d);
    auto view = w.native_view();
    ASSERT_TRUE(view);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(*view));
    GtkWidget* bar = find_menu_bar(top);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(labels(bar), (std::vector<std::string>{"Clipvane", "File", "Go", "Edit", "View", "Window", "Help"}));
    // The platform items this desktop lacks are left out, with no doubled separators.
    EXPECT_EQ(labels(submenu(bar, "Clipvane")),
              (std::vector<std::string>{"About Clipvane", "---", "Hide Clipvane", "---", "Quit Clipvane"}));
    GtkWidget* go = submenu(bar, "Go");
    EXPECT_EQ(labels(go),
              (std::vector<std::string>{"Add Videos from Mac\u2026", "---", "Settings\u2026", "Close Window"}));
    EXPECT_FALSE(gtk_widget_get_sensitive(item(go, "Settings\u2026")));

    // Choosing an item reaches the handler with its id; so does its accelerator,
    // but not the accelerator of a disabled item.
    auto before = gtktest::menu_events().size();
    gtk_menu_item_activate(GTK_MENU_ITEM(item(go, "Add Videos from Mac\u2026")));
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(top), GDK_KEY_o, GDK_CONTROL_MASK));
    // The result is not checked, as the event list decides: one "add_video" from the activation,
    // one from Ctrl+O, and nothing from the comma.
    gtk_accel_groups_activate(G_OBJECT(top), GDK_KEY_comma, GDK_CONTROL_MASK);
    auto events = gtktest::menu_events();
    EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()),
              (std::vector<std::string>{"add_video", "add_video"}));

    // Text and enabled state change from any thread; every window follows.
    auto second = d;
    second.label = "settings";
    auto w2 = gtktest::open(second);
    GtkWidget* bar2 = find_menu_bar(gtk_widget_get_toplevel(GTK_WIDGET(*w2.native_view())));
    ASSERT_NE(bar2, nullptr);
    // The thread is joined while the main loop stands still, so neither setter may wait for the
    // main thread, or this would hang.
    std::thread([&] {
        ASSERT_TRUE(settings.set_enabled(true));
        // Set after the enabled state. The wait below looks for this label, and the sensitive
        // check then follows without a wait of its own.
        ASSERT_TRUE(add.set_text("Downloading 42%"));
    }).join();
    for (GtkWidget* b : {bar, bar2}) {
        GtkWidget* g = submenu(b, "Go");
        ASSERT_TRUE(pump_until([&] { return item(g, "Downloading 42%") != nullptr; }));
        EXPECT_TRUE(gtk_widget_get_sensitive(item(g, "Settings\u2026")));
    }
    before = gtktest::menu_events().size();
    gtk_accel_groups_activate(G_OBJECT(top), GDK_KEY_comma, GDK_CONTROL_MASK);
    // The same key press that gave nothing while the item was disabled now adds exactly one event.
    EXPECT_EQ(gtktest::menu_events().size(), before + 1);
    EXPECT_EQ(gtktest::menu_events().back(), "settings");
}

TEST_F(MenuBar, AnUnreadableAcceleratorFailsTheInstallAndKeepsTheMenu) {
    auto& app = *gtktest::env().app;
    Menu good;
    ASSERT_TRUE(good.append(Submenu::create("One", true, {MenuItem::create("a", "A", true, "CmdOrCtrl+A")})));
    ASSERT_TRUE(app.set_menu(good));
    Menu bad;
    ASSERT_TRUE(bad.append(Submenu::create("Two", true, {MenuItem::create("b", "B", true, "Hyper+Q")})));
    auto r = app.set_menu(bad);
    ASSERT_FALSE(r);
    // The error has to name the item by its id in quotes, so that the faulty entry can be found in
    // a large menu.
    EXPECT_NE(r.error().find("\"b\""), std::string::npos) << r.error();

    platform::WindowDescription d;
    d.label = "main";
    d.content = platform::WindowContent::app("test/landing.html");
    // Opened after the failed install, so its bar shows which menu the app holds: "One" from the
    // good model and nothing of "Two".
    auto w = gtktest::open(d);
    GtkWidget* bar = find_menu_bar(gtk_widget_get_toplevel(GTK_WIDGET(*w.native_view())));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(labels(bar), (std::vector<std::string>{"One"}));
}

}  // namespace
