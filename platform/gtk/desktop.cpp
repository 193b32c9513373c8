/*
 * Finds the desktop's accent colour and reports its changes, opens a share popover on a view, and
 * shows a file in the file manager. For the accent, portal signals, portal restarts and theme
 * changes all end in one stored reading, from which the colour is worked out afresh and handed to
 * the followers. The popover's folder button and the file manager class share one routine, which
 * asks over the session bus and falls back to opening the parent folder. GTK and the shared state
 * are touched on the main thread; accent and file manager calls from other threads are posted or
 * carried there, and the popover must be requested there.
 */
#include "desktop.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <vector>

#include <gtk/gtk.h>

#include "gobject_ptr.hpp"

namespace platform::gtk {

namespace {

constexpr const char* appearance = "org.freedesktop.appearance";
constexpr const char* accent_key = "accent-color";
// A portal that hangs must not hold up the window being built for long.
constexpr int portal_timeout_ms = 1000;

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Two Unset readings count as equal whatever numbers they carry: (-1, -1, -1) and (2, 2, 2) both
// say "no accent colour", so going from one to the other must not wake the followers.
bool same(const GtkAccent::Reading& a, const GtkAccent::Reading& b) {
    if (a.kind != b.kind) return false;
    if (a.kind != GtkAccent::Reading::Kind::Colour) return true;
    return a.colour.red == b.colour.red && a.colour.green == b.colour.green && a.colour.blue == b.colour.blue;
}

}  // namespace

// Takes its own reference, so the caller keeps the one it holds. A value wrapped twice around
// (0.2, 0.4, 0.6) is unwrapped to a Colour; (1.5, 0, 0) gives Unset; a NaN component, a string or
// null gives Junk.
GtkAccent::Reading GtkAccent::read_value(GVariant* value) {
    Reading r;
    // Older portals answer Read with the value wrapped once more.
    VariantPtr held(value ? g_variant_ref(value) : nullptr);
    // The inner value comes with its own reference before `reset` drops the wrapper, so it
    // outlives the wrapper it came from.
    while (held && g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT))
        held.reset(g_variant_get_variant(held.get()));
    if (!held || !g_variant_is_of_type(held.get(), G_VARIANT_TYPE("(ddd)"))) return r;
    double c[3];
    g_variant_get(held.get(), "(ddd)", &c[0], &c[1], &c[2]);
    for (double v : c)
        if (!std::isfinite(v)) return r;
    r.kind = Reading::Kind::Colour;
    for (double v : c)
        if (v < 0 || v > 1) r.kind = Reading::Kind::Unset;
    // Filled in for Unset too, so `colour` may be out of range; check `kind` before using it.
    r.colour = {c[0], c[1], c[2]};
    return r;
}

// The bus and GTK callbacks hold a plain pointer to this object, so every registration made in
// `start` has to be undone in the destructor. There is no lock: the members are used on the main
// thread only.
struct GtkAccent::Impl {
    std::shared_ptr<MainLoop> loop;
    bool started = false;
    GDBusConnection* bus = nullptr;
    // Zero means "not registered", which the destructor relies on when `start` never ran or found
    // no bus.
    guint subscription = 0, watch = 0;
    gulong theme_handlers[2] = {0, 0};
    Reading portal;  // Junk until the portal has given something usable
    std::vector<std::function<void(std::optional<Rgb>)>> followers;

    // Looks the colour up through a style context made for a bare window path, so no real window
    // has to exist yet. Gives nothing without a screen or when the theme does not define the name.
    static std::optional<Rgb> theme() {
        GdkScreen* screen = gdk_screen_get_default();
        if (!screen) return std::nullopt;
        glib::GObjectPtr<GtkStyleContext> ctx(gtk_style_context_new());
        GtkWidgetPath* path = gtk_widget_path_new();
        gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
        gtk_style_context_set_path(ctx.get(), path);
        gtk_widget_path_unref(path);
        gtk_style_context_set_screen(ctx.get(), screen);
        GdkRGBA c;
        if (!gtk_style_context_lookup_color(ctx.get(), "theme_selected_bg_color", &c)) return std::nullopt;
        return Rgb{c.red, c.green, c.blue};
    }

    // Unset and Junk both fall through to the theme, which is asked each time rather than cached,
    // so a theme change needs no stored state updated.
    std::optional<Rgb> colour() const {
        if (portal.kind == Reading::Kind::Colour) return portal.colour;
        return theme();
    }

    // Works the colour out once, so all followers in a round get the same value, which is empty
    // when neither portal nor theme has one.
    void notify() {
        auto now = colour();
        // A copy: a follower may add followers.
        auto list = followers;
        for (auto& f : list) f(now);
    }

    // Blocks the main thread until the portal answers or the timeout passes. The flag keeps the
    // bus from starting a portal just for this question; with none running the call fails and the
    // result is Junk.
    Reading read_portal() {
        if (!bus) return {};
        GError* raw = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(
            bus, portal_name, portal_path, portal_settings, "ReadOne", g_variant_new("(ss)", appearance, accent_key),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, portal_timeout_ms, nullptr, &raw));
        glib::GErrorPtr err(raw);
        // Only an unknown "ReadOne" leads to the older "Read". A timeout or a missing portal is
        // not retried, so a hanging portal costs one timeout here, not two.
        if (!reply && err && g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
            raw = nullptr;
            reply.reset(g_dbus_connection_call_sync(
                bus, portal_name, portal_path, portal_settings, "Read", g_variant_new("(ss)", appearance, accent_key),
                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, portal_timeout_ms, nullptr, &raw));
            err.reset(raw);
        }
        if (!reply) return {};
        VariantPtr value(g_variant_get_child_value(reply.get(), 0));
        return read_value(value.get());
    }

    // The portal's view of a change: junk leaves everything as it is.
    void take(const Reading& r) {
        // Junk keeps the last good reading, so a failed read does not drop a known colour. Going
        // from Colour to Unset does notify, and the followers then get the theme's colour.
        if (r.kind == Reading::Kind::Junk || same(r, portal)) return;
        portal = r;
        notify();
    }

    static void on_setting(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                           gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
        const char *ns = nullptr, *key = nullptr;
        GVariant* value = nullptr;
        // The two strings are borrowed from `params` and must not be freed, while `value` arrives
        // as a new reference that `held` releases on each return below.
        g_variant_get(params, "(&s&sv)", &ns, &key, &value);
        VariantPtr held(value);
        if (g_strcmp0(ns, appearance) != 0 || g_strcmp0(key, accent_key) != 0) return;
        self->take(read_value(held.get()));
    }

    // GIO also calls this soon after the watch is set up if the portal is already running. That
    // second read normally matches the first, and `take` then drops it without notifying.
    static void on_portal_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A portal that (re)starts may carry another colour than the last one.
        self->take(self->read_portal());
    }

    static void on_theme(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // While the portal gives a colour the theme has no say, so a theme change is not passed
        // on.
        if (self->portal.kind != Reading::Kind::Colour) self->notify();
    }

    // Runs once, at the first `current` or `follow`; later calls return at once even if no bus was
    // found, leaving the theme as the only source.
    void start() {
        if (started) return;
        started = true;
        GError* raw = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
        glib::GErrorPtr err(raw);
        if (bus) {
            // Subscribed before the first read, so a change made between the two still arrives as
            // a signal instead of being lost.
            subscription =
                g_dbus_connection_signal_subscribe(bus, portal_name, portal_settings, "SettingChanged", portal_path,
                                                   appearance, G_DBUS_SIGNAL_FLAGS_NONE, on_setting, this, nullptr);
            auto first = read_portal();
            // Stored without `notify`: `follow` calls `start` before adding its callback, so
            // nobody is listening yet.
            if (first.kind != Reading::Kind::Junk) portal = first;
            watch = g_bus_watch_name_on_connection(bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_portal_appeared,
                                                   nullptr, this, nullptr);
        }
        if (GtkSettings* settings = gtk_settings_get_default()) {
            theme_handlers[0] = g_signal_connect_after(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
            theme_handlers[1] = g_signal_connect_after(settings, "notify::gtk-application-prefer-dark-theme",
                                                       G_CALLBACK(on_theme), this);
        }
    }

    // Unsubscribes while the bus reference is still held, then drops it. The session connection is
    // shared within the process, so this releases our share and does not close it for others.
    ~Impl() {
        if (bus) {
            if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
            if (watch) g_bus_unwatch_name(watch);
            g_object_unref(bus);
        }
        if (GtkSettings* settings = gtk_settings_get_default())
            for (gulong h : theme_handlers)
                if (h) g_signal_handler_disconnect(settings, h);
    }
};

GtkAccent::GtkAccent(std::shared_ptr<MainLoop> loop) : impl_(std::make_unique<Impl>()) {
    impl_->loop = std::move(loop);
}

GtkAccent::~GtkAccent() = default;

std::optional<Rgb> GtkAccent::current() {
    if (!impl_->loop->on_main_thread()) {
        // The job holds a shared reference, so the object must be owned by a `shared_ptr`. The
        // caller waits for the answer; if the call fails it looks the same as having no accent
        // colour.
        auto r = impl_->loop->call<std::optional<Rgb>>(
            [self = shared_from_this()]() -> std::expected<std::optional<Rgb>, std::string> {
                return self->current();
            });
        return r ? *r : std::nullopt;
    }
    impl_->start();
    return impl_->colour();
}

// The callback hears of changes only and is not given the present colour, so a caller needing a
// starting value asks `current` too. Off the main thread this returns before the callback is
// registered. Followers are never removed, so whatever a callback captures must stay valid.
void GtkAccent::follow(std::function<void(std::optional<Rgb>)> changed) {
    if (!impl_->loop->on_main_thread()) {
        (void)impl_->loop->post(
            [self = shared_from_this(), changed = std::move(changed)]() mutable { self->follow(std::move(changed)); });
        return;
    }
    impl_->start();
    impl_->followers.push_back(std::move(changed));
}

// Share popover.

namespace {

void launch_with(GAppInfo* app, GFile* file, GtkWidget* from) {
    // A one-element list on the stack is enough, as the launch only reads it during the call.
    GList files{file, nullptr, nullptr};
    glib::GObjectPtr<GdkAppLaunchContext> ctx(gdk_display_get_app_launch_context(gtk_widget_get_display(from)));
    (void)g_app_info_launch(app, &files, G_APP_LAUNCH_CONTEXT(ctx.get()), nullptr);
}

// The file manager's own "show this item"; when none answers within
// `wait`, the folder. `asked`, when given, runs once either has been asked
// for. Main thread.
void show_in_folder(GFile* file, std::chrono::milliseconds wait, std::function<void()> asked = {}) {
    struct Pending {
        glib::GCharPtr folder;
        std::function<void()> asked;
        // A file without a parent, such as "/", has no folder to fall back to; `asked` runs all
        // the same, so a waiting caller is still released.
        void finish(bool shown) {
            if (!shown && folder) (void)g_app_info_launch_default_for_uri(folder.get(), nullptr, nullptr);
            if (asked) asked();
        }
    };
    glib::GObjectPtr<GFile> parent(g_file_get_parent(file));
    auto pending =
        std::make_unique<Pending>(glib::GCharPtr(parent ? g_file_get_uri(parent.get()) : nullptr), std::move(asked));
    glib::GCharPtr uri(g_file_get_uri(file));
    GError* raw = nullptr;
    glib::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    glib::GErrorPtr err(raw);
    if (!bus) return pending->finish(false);
    const char* uris[] = {uri.get(), nullptr};
    // Asynchronous, so the main loop keeps turning while the file manager starts or answers.
    // `pending` is released to the callback, which takes ownership back and frees it after
    // `finish`. The timeout is clamped because GDBus reads -1 as "use the default": a wait of 0 or
    // -1 becomes 1 ms, and 5000 stays 5000.
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 1, G_MAXINT)), nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<Pending> call(static_cast<Pending*>(data));
            VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
            call->finish(reply != nullptr);
        },
        pending.release());
}

// Anchors far outside any screen are pinned to a range GTK can hold.
int pixels(double v) {
    // The limit is 16777216, well inside `int`: 1e12 becomes 16777216, and 2.5 rounds away from
    // zero to 3.
    constexpr double limit = 1 << 24;
    return static_cast<int>(std::lround(std::clamp(v, -limit, limit)));
}

// What one button needs when clicked. It holds its own references to the application and file,
// since the list and locals in `show` are gone by then; the popover is not owned, as the button
// sits inside it.
struct Choice {
    glib::GObjectPtr<GAppInfo> app;  // null: "Show in Folder"
    glib::GObjectPtr<GFile> file;
    GtkWidget* popover;
};

GtkWidget* choice_button(const char* label, GIcon* icon, std::unique_ptr<Choice> choice) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    if (icon) gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_gicon(icon, GTK_ICON_SIZE_MENU), FALSE, FALSE, 0);
    GtkWidget* text = gtk_label_new(label);
    gtk_label_set_xalign(GTK_LABEL(text), 0);
    gtk_box_pack_start(GTK_BOX(row), text, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(button), row);
    glib::connect_owned(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer data) {
                            auto* c = static_cast<Choice*>(data);
                            if (c->app) launch_with(c->app.get(), c->file.get(), GTK_WIDGET(b));
                            else show_in_folder(c->file.get(), GtkFileManager::default_wait);
                            // Hidden, not destroyed, so the next `show` on this view can fill the
                            // same popover again.
                            gtk_popover_popdown(GTK_POPOVER(c->popover));
                        }),
                        std::move(choice));
    return button;
}

}  // namespace

GtkFileManager::GtkFileManager(std::shared_ptr<MainLoop> loop, std::chrono::milliseconds wait)
    : loop_(std::move(loop)), wait_(wait) {}

void GtkFileManager::show_item(const std::string& path) {
    // Captures copies of the path and wait, since the posted job may still run after the caller
    // has given up and returned.
    auto start = [path, wait = wait_](std::function<void()> asked) {
        glib::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
        show_in_folder(file.get(), wait, std::move(asked));
    };
    // Must not wait here: the bus answer is delivered by this very loop, so blocking it would hold
    // back the reply being waited for.
    if (loop_->on_main_thread()) return start({});
    // Shared because `std::function` needs a copyable callable and a promise can only be moved.
    auto asked = std::make_shared<std::promise<void>>();
    // Taken before `asked` is moved into the job below.
    auto done = asked->get_future();
    // A job the loop drops unrun breaks the promise, which ends the wait too.
    if (!loop_->post([start, asked = std::move(asked)] { start([asked] { asked->set_value(); }); })) return;
    // The bus ends the call after `wait`; a loop that stops turning before
    // then never answers, so the wait is bounded all the same.
    (void)done.wait_for(wait_ + std::chrono::seconds(2));
}

std::optional<ViewFrame> GtkSharePicker::frame(void* view) {
    // The type check reads the object itself, so a non-null `view` must point to a live GObject
    // instance.
    if (!view || !GTK_IS_WIDGET(view)) return std::nullopt;
    // GTK widgets measure y downwards from their top.
    return ViewFrame{static_cast<double>(gtk_widget_get_allocated_height(GTK_WIDGET(view))), true};
}

void GtkSharePicker::show(void* view, ViewRect anchor, AnchorEdge edge, const std::string& path) {
    if (!view || !GTK_IS_WIDGET(view)) return;
    GtkWidget* widget = GTK_WIDGET(view);
    // One popover per view, its content replaced for each request: a popover
    // destroyed while it shows stays known to the accessibility bridge,
    // which then asks the dead popover for its state (a Gtk-CRITICAL each time).
    auto* popover = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), popover_key));
    if (popover) {
        // The old choices go with their buttons.
        if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(popover))) gtk_widget_destroy(old);
    } else {
        popover = gtk_popover_new(widget);
        // A borrowed pointer without a destroy function; the "destroy" handler below clears the
        // entry so that a later request does not pick up a dead popover.
        g_object_set_data(G_OBJECT(widget), popover_key, popover);
        g_signal_connect(popover, "destroy", G_CALLBACK(+[](GtkWidget* p, gpointer w) {
                             if (g_object_get_data(G_OBJECT(w), popover_key) == p)
                                 g_object_set_data(G_OBJECT(w), popover_key, nullptr);
                         }),
                         widget);
    }

    glib::GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
    // Guessed from the name alone; the file's contents are not read.
    glib::GCharPtr type(g_content_type_guess(path.c_str(), nullptr, 0, nullptr));

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);

    // The list and its entries belong to us. Each choice takes a further reference, so freeing the
    // list after the loop leaves the buttons' applications alive.
    GList* apps = type ? g_app_info_get_all_for_type(type.get()) : nullptr;
    bool any_app = false;
    for (GList* l = apps; l; l = l->next) {
        auto* app = G_APP_INFO(l->data);
        if (!g_app_info_should_show(app)) continue;
        auto choice = std::make_unique<Choice>(glib::GObjectPtr<GAppInfo>(G_APP_INFO(g_object_ref(app))),
                                               glib::GObjectPtr<GFile>(G_FILE(g_object_ref(file.get()))), popover);
        gtk_box_pack_start(GTK_BOX(box),
                           choice_button(g_app_info_get_name(app), g_app_info_get_icon(app), std::move(choice)), FALSE,
                           FALSE, 0);
        any_app = true;
    }
    g_list_free_full(apps, g_object_unref);
    // The separator appears only below at least one application; with none, "Show in Folder"
    // stands alone.
    if (any_app) gtk_box_pack_start(GTK_BOX(box), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 4);
    auto folder = std::make_unique<Choice>(nullptr, glib::GObjectPtr<GFile>(G_FILE(g_object_ref(file.get()))), popover);
    gtk_box_pack_start(GTK_BOX(box), choice_button("Show in Folder", nullptr, std::move(folder)), FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(popover), box);
    // Shows the new content only; the popover itself appears with the popup call, after its anchor
    // and side are set.
    gtk_widget_show_all(box);
    GdkRectangle rect{pixels(anchor.x), pixels(anchor.y), pixels(anchor.width), pixels(anchor.height)};
    gtk_popover_set_pointing_to(GTK_POPOVER(popover), &rect);
    // GTK's coordinates are flipped: the maximum-y edge is the bottom.
    gtk_popover_set_position(GTK_POPOVER(popover), edge == AnchorEdge::MaxY ? GTK_POS_BOTTOM : GTK_POS_TOP);
    gtk_popover_popup(GTK_POPOVER(popover));
}

}  // namespace platform::gtk
