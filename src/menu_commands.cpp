/*
 * Builds the menu bar and carries out the commands chosen from it. An item's id links the two
 * halves: menu_action runs check_updates, uninstall, add_video and settings in the shell, and
 * sends ids that begin with "menu:" to the main window's page as a DOM event. build_menu_bar also
 * stores the update and settings items as app state, and open_settings needs the connection held
 * in SettingsLink before it can create its window.
 */
#include "menu_commands.hpp"

#include <memory>
#include <optional>
#include <variant>

#include <algorithm>

#include "accent.hpp"
#include "diag.hpp"
#include "engine_client.hpp"
#include "engine_log.hpp"
#include "engine_state.hpp"
#include "import.hpp"
#include "json_text.hpp"
#include "navigation.hpp"
#include "text/text.hpp"
#include "uninstall.hpp"
#include "updates.hpp"

namespace main_ {

namespace {

using platform::MenuEntry;
using platform::MenuItem;
using platform::Predefined;
using platform::Submenu;

// The shell's items follow the application menu's first entry (About).
constexpr std::size_t first_app_item = 1;
// The settings window: its opening size, its least size, and the least width
// its page needs (a narrower restored window is widened to it).
constexpr platform::LogicalSize settings_size{920, 760};
constexpr platform::LogicalSize settings_min_size{760, 560};
// Menu ids that the page handles itself start with this.
constexpr std::string_view page_action_prefix = "menu:";

MenuItem item(std::string id, std::string label, std::optional<std::string> accel = std::nullopt, bool enabled = true) {
    return MenuItem::create(std::move(id), std::move(label), enabled, std::move(accel));
}

// Index of the first submenu titled exactly `title`; unreadable titles never match.
std::optional<std::size_t> find_submenu(const platform::Menu& bar, const std::string& title) {
    // The index counts every entry of the bar, not just submenus, so it can go straight to
    // remove_at and insert.
    auto entries = bar.items();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (auto* sub = std::get_if<Submenu>(&entries[i])) {
            auto t = sub->title();
            if (t && *t == title) return i;
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> build_menu_bar(const platform::App& app) {
    return build_menu_bar(app, platform::Menu::standard(app.package_info().name));
}

std::expected<void, std::string> build_menu_bar(const platform::App& app, platform::Menu bar) {
    const auto& name = app.package_info().name;
    auto check = item("check_updates", "Check for Updates…");
    auto settings = item("settings", "Settings…", "CmdOrCtrl+,", false);
    auto uninstall = item("uninstall", "Uninstall " + name + "…");

    auto entries = bar.items();
    // Null when the bar is empty or starts with something other than a submenu; the three items
    // are then appended to the bar itself. The pointer refers into entries, which must stay
    // unchanged while it is used.
    Submenu* app_menu = entries.empty() ? nullptr : std::get_if<Submenu>(&entries.front());
    if (app_menu) {
        if (auto r = app_menu->set_title("Clipvane"); !r) return r;
        // The items land at 1, 2 and 3, in the order of the list below.
        std::size_t at = first_app_item;
        for (auto& i : {check, settings, uninstall})
            if (auto r = app_menu->insert(i, at++); !r) return r;
    } else {
        for (auto& i : {check, settings, uninstall})
            if (auto r = bar.append(i); !r) return r;
    }

    auto file =
        Submenu::create("File", true,
                        {item("menu:new-short", "New Video", "CmdOrCtrl+N"),
                         item("add_video", "Add Videos from Mac…", "CmdOrCtrl+O"), Predefined::Separator,
                         item("menu:find", "Find", "CmdOrCtrl+F"), Predefined::Separator, Predefined::CloseWindow});
    // The page receives the id, not the label, and the two differ in places: "Library" sends
    // view:timeline and "Collections" sends view:library. Relabelling an item therefore leaves the
    // page's handling alone, while changing its id does not.
    auto view = Submenu::create(
        "View", true,
        {item("menu:view:videos", "Videos", "CmdOrCtrl+1"), item("menu:view:projects", "Projects", "CmdOrCtrl+2"),
         item("menu:view:publish", "Publishing", "CmdOrCtrl+3"), item("menu:view:timeline", "Library", "CmdOrCtrl+4"),
         item("menu:view:library", "Collections", "CmdOrCtrl+5"), item("menu:view:people", "People", "CmdOrCtrl+6"),
         Predefined::Separator, item("menu:toggle-sidebar", "Show or Hide Sidebar", "Alt+CmdOrCtrl+S"),
         Predefined::Separator, item("menu:zoom-in", "Zoom In", "CmdOrCtrl+="),
         item("menu:zoom-out", "Zoom Out", "CmdOrCtrl+-"), item("menu:zoom-reset", "Actual Size", "CmdOrCtrl+0"),
         Predefined::Separator, Predefined::Fullscreen});
    auto go = Submenu::create("Go", true,
                              {item("menu:back", "Back", "CmdOrCtrl+BracketLeft"),
                               item("menu:forward", "Forward", "CmdOrCtrl+BracketRight")});

    // Takes out the standard menus that the ones built above replace. This comes before the search
    // for Edit because a removal shifts later entries: in App, File, Edit, View, Edit moves from 2
    // to 1.
    for (const char* title : {"File", "View"}) {
        if (auto at = find_submenu(bar, title))
            if (auto r = bar.remove_at(*at); !r) return r;
    }
    if (auto edit = find_submenu(bar, "Edit")) {
        // File before Edit; View and Go after it.
        if (auto r = bar.insert(file, *edit); !r) return r;
        // File pushes Edit along by one, so the place after Edit is two past the old index. With
        // Edit at 1, File takes 1, Edit moves to 2, View goes in at 3 and Go at 4.
        const std::size_t after_edit = *edit + 2;
        if (auto r = bar.insert(view, after_edit); !r) return r;
        if (auto r = bar.insert(go, after_edit + 1); !r) return r;
    } else {
        for (auto& s : {file, view, go})
            if (auto r = bar.append(s); !r) return r;
    }

    // Reached only when every insertion worked; an earlier failure returns with no state stored
    // and the app's menu not set.
    app.manage(std::make_shared<updates::CheckMenu>(updates::CheckMenu{check}));
    app.manage(std::make_shared<SettingsMenu>(SettingsMenu{settings}));
    return app.set_menu(std::move(bar));
}

namespace {

void report_settings_error(const std::string& error) {
    // The error text goes through redact before it is logged; other errors reported from here
    // should take the same route.
    diag::write("[settings] couldn't open window: " + engine_log::redact(error) + "\n");
}

void open_settings(const platform::App& app) {
    // A window that already exists is shown and focused again without asking for a connection or a
    // new link.
    if (auto existing = app.get_window("settings")) {
        auto shown = existing->show();
        if (!shown) return report_settings_error(shown.error());
        if (auto focused = existing->focus(); !focused) report_settings_error(focused.error());
        return;
    }
    auto link = app.state<SettingsLink>();
    auto conn = link ? link->get() : std::nullopt;
    // Covers both a SettingsLink that was never stored and one that holds no connection yet; no
    // window opens in either case.
    if (!conn) return;
    auto minted = mint_window(conn->base, conn->bearer);
    if (!minted) return;
    append_query_pair(*minted, "window", "settings");

    auto desc = engine_window(app, "settings", platform::WindowContent::external(std::string(minted->buffer())),
                              "Clipvane Settings", settings_size, settings_min_size);
    // The script belongs to the window's description, so it has to be added before build_window
    // consumes it.
    desc.init_scripts.push_back(accent::script(app));
    auto window = app.build_window(std::move(desc));
    if (!window) return report_settings_error(window.error());

    accent::follow(app, *window);
    (void)app.window_state().restore(*window, platform::state_flags::all);

    // A restored window narrower than the settings page needs is widened.
    auto size = window->inner_size();
    auto scale = window->scale_factor();
    // Dividing by the scale turns the inner size into the logical units of settings_size, so a
    // zero scale must be kept out. For example, 1600 by 1000 at scale 2 is 800 by 500; 800 is
    // below 920, so the window becomes 920 by 760. At 920 or wider the restored size stays,
    // whatever its height.
    if (size && scale && *scale > 0) {
        double width = size->width / *scale;
        double height = size->height / *scale;
        if (width < settings_size.width)
            (void)window->set_size({settings_size.width, std::max(height, settings_size.height)});
    }
}

void forward_to_page(const platform::App& app, const std::string& id) {
    auto main_window = app.get_window("main");
    if (!main_window) return;
    // The id must begin with the prefix, which menu_action checks before calling; substr would
    // throw on an id shorter than that. "menu:view:videos" becomes "view:videos", and json_text
    // adds the quotes that make it a script string.
    const std::string name = id.substr(page_action_prefix.size());
    // Text that is not UTF-8 has no JSON string: the page gets an empty action.
    const std::string action = text::is_utf8(name) ? json_text(name) : std::string();
    (void)main_window->eval("window.dispatchEvent(new CustomEvent('clipvane-menu', { detail: { action: " + action +
                            " } }))");
}

}  // namespace

void menu_action(const platform::App& app, const std::string& id) {
    if (id == "check_updates") updates::request(app, true);
    else if (id == "uninstall") uninstall::start(app);
    else if (id == "add_video") import_::choose(app);
    else if (id == "settings") open_settings(app);
    // The ids tested above lack this prefix, so one choice never runs both a shell command and a
    // page action. An id that matches neither is ignored.
    if (id.starts_with(page_action_prefix)) forward_to_page(app, id);
}

}  // namespace main_
