// Alerts on the GTK backend: real message dialogs, answered by clicking their
// buttons from the main loop the way a pointer would.
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "alert.hpp"
#include "configuration.hpp"
#include "gtk_backend.hpp"

using testing::ElementsAre;

namespace {

// What the dialog showed.
struct Seen {
    std::string title, text, secondary;
    std::vector<std::string> buttons;  // left to right
    // Both defaults are the opposite of what the tests expect, so a value that was never read from
    // the dialog fails its check.
    bool modal = false, has_parent = true;
};

// Filled by click() on the main loop. The tests read `seen` after the loop has ended, and
// TearDown() reads it to learn whether the timer is already gone.
struct Clicker {
    std::string label;
    std::optional<Seen> seen;
    std::latch clicked{1};
};

// Gives the last mapped message dialog in GTK's list, or null while none is on screen. Only the
// list is freed, since the windows in it are not owned here.
GtkMessageDialog* shown_dialog() {
    GList* all = gtk_window_list_toplevels();
    GtkMessageDialog* found = nullptr;
    for (GList* w = all; w; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            found = GTK_MESSAGE_DIALOG(w->data);
    g_list_free(all);
    return found;
}

// Polls for the alert on the main loop, notes what it shows and clicks the
// button labelled `label`.
gboolean click(gpointer data) {
    auto* c = static_cast<Clicker*>(data);
    GtkMessageDialog* d = shown_dialog();
    // The dialog is posted from another thread and may not be up yet, so the timer stays and looks
    // again at its next turn.
    if (!d) return G_SOURCE_CONTINUE;
    Seen s;
    gchar *text = nullptr, *secondary = nullptr;
    g_object_get(d, "text", &text, "secondary-text", &secondary, nullptr);
    // g_object_get() hands out copies that must be freed, and a null one cannot be assigned to a
    // std::string.
    s.text = text ? text : "";
    s.secondary = secondary ? secondary : "";
    g_free(text);
    g_free(secondary);
    s.title = gtk_window_get_title(GTK_WINDOW(d)) ? gtk_window_get_title(GTK_WINDOW(d)) : "";
    s.modal = gtk_window_get_modal(GTK_WINDOW(d));
    s.has_parent = gtk_window_get_transient_for(GTK_WINDOW(d)) != nullptr;
    // The action area is deprecated in GTK 3, but its children give the buttons in the order in
    // which they are laid out.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(d));
    G_GNUC_END_IGNORE_DEPRECATIONS
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkWidget* target = nullptr;
    for (GList* b = children; b; b = b->next) {
        if (!GTK_IS_BUTTON(b->data) || !gtk_widget_get_visible(GTK_WIDGET(b->data))) continue;
        std::string label = gtk_button_get_label(GTK_BUTTON(b->data));
        s.buttons.push_back(label);
        // An underscore in a GTK label marks the mnemonic, so the default button reads "_OK" and a
        // test that asks for "OK" still finds it.
        if (label == c->label || (label == "_OK" && c->label == "OK")) target = GTK_WIDGET(b->data);
    }
    g_list_free(children);
    // Stored before the click, because the answer lets the worker thread end the loop. It is
    // stored without a matching button too, as the source is removed either way.
    c->seen = s;
    // Without a match the dialog is closed all the same. Otherwise the worker would go on waiting
    // in recv() and the loop would not end.
    if (!target) {
        std::string all;
        for (auto& b : s.buttons) all += "[" + b + "]";
        ADD_FAILURE() << "no button labelled " << c->label << " among " << all;
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
    }
    if (target) gtk_button_clicked(GTK_BUTTON(target));
    // Comes after the click or the closing response, so a thread waiting on the latch does not end
    // the loop with the alert still unanswered.
    c->clicked.count_down();
    return G_SOURCE_REMOVE;
}

class Alert : public testing::Test {
protected:
    // A skip or a failed assertion returns early and leaves `app_` empty, which TearDown() has to
    // allow for.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
        auto backend = platform::gtk::GtkBackend::create();
        ASSERT_TRUE(backend) << backend.error();
        backend_ = *backend;
        auto app = platform::Builder().build(main_::inner(platform::AssetTable{}), backend_);
        ASSERT_TRUE(app) << app.error();
        app_.emplace(std::move(*app));
    }
    void TearDown() override {
        // Once click() has noted a dialog it returns G_SOURCE_REMOVE and the id is no longer
        // valid. Only a timer that never found a dialog is removed here.
        if (source_ && !clicker_.seen) g_source_remove(source_);
        if (app_) app_->release_windows();
    }

    // Runs the loop; `work` runs on a thread of its own once the loop is
    // ready, and the loop ends when it returns. Clicks `label` on the alert.
    void run(const std::string& label, std::function<void()> work) {
        // Set before the loop starts, so click() reads it without a lock.
        clicker_.label = label;
        app_->run([&](const platform::App& app, const platform::RunEvent& e) {
            if (e.kind != platform::RunEvent::Kind::Ready) return;
            source_ = g_timeout_add(10, click, &clicker_);
            // The blocking recv() needs a thread of its own, as the main loop must stay free to
            // draw the dialog and run the timer. `app` and `work` are copied because the detached
            // thread outlives this callback. What `work` captures by reference stays valid, since
            // run() waits for the exit() that follows it.
            std::thread([app, work] {
                work();
                app.exit(0);
            }).detach();
        });
    }

    // Declared before `app_`, so it is destroyed after it.
    std::shared_ptr<platform::gtk::GtkBackend> backend_;
    std::optional<platform::App> app_;
    Clicker clicker_;
    guint source_ = 0;
};

// The parameter is the button to click and the answer expected from it.
class AlertAnswer : public Alert, public testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(AlertAnswer, FirstButtonIsTheActionOnTheRight) {
    auto [label, want] = GetParam();
    std::optional<bool> answer;
    run(label, [&] {
        answer = alert::show(*app_, "Clipvane Updates", "Clipvane 1.2.3 is available.", {"Download", "Later"}).recv();
    });
    ASSERT_TRUE(clicker_.seen);
    // An empty optional equals neither true nor false, so a missing answer fails for both buttons.
    EXPECT_EQ(answer, want);
    EXPECT_EQ(clicker_.seen->text, "Clipvane Updates");
    EXPECT_EQ(clicker_.seen->secondary, "Clipvane 1.2.3 is available.");
    // GTK puts the action last, at the right edge.
    EXPECT_THAT(clicker_.seen->buttons, ElementsAre("Later", "Download"));
    EXPECT_TRUE(clicker_.seen->modal);
    EXPECT_FALSE(clicker_.seen->has_parent);
}

// The label doubles as the test's name suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Alert, AlertAnswer, testing::Values(std::pair{"Download", true}, std::pair{"Later", false}),
                         [](const auto& p) { return std::string(p.param.first); });

TEST_F(Alert, NulCharactersAreRemovedNotCutShort) {
    std::optional<bool> answer;
    // The length is given because a plain literal would end at the NUL: 7 characters, the NUL and
    // 16 more make 24.
    std::string text("Install\0 now and restart", 24);
    run("Install and Restart", [&] {
        answer = alert::show(*app_, std::string_view("Clip\0vane", 9), text,
                             {std::string("Install and\0 Restart", 20), "Later"})
                     .recv();
    });
    ASSERT_TRUE(clicker_.seen);
    EXPECT_EQ(clicker_.seen->text, "Clipvane");
    EXPECT_EQ(clicker_.seen->secondary, "Install now and restart");
    EXPECT_THAT(clicker_.seen->buttons, ElementsAre("Later", "Install and Restart"));
    EXPECT_EQ(answer, true);
}

TEST_F(Alert, EmptyButtonListShowsOneDefaultButton) {
    std::optional<bool> answer;
    run("OK", [&] {
        answer = alert::show(*app_, "Clipvane Updates", "You are using the latest Clipvane version.", {}).recv();
    });
    ASSERT_TRUE(clicker_.seen);
    // Only the number of buttons is checked here; click() has already matched the label.
    EXPECT_EQ(clicker_.seen->buttons.size(), 1u);
    EXPECT_EQ(answer, true);
}

TEST_F(Alert, DroppedReceiverStillShowsTheAlert) {
    run("OK", [&] {
        (void)alert::show(*app_, "Clipvane Updates", "Update failed: x", {});
        // Nothing waits for the answer; the loop ends once the alert was answered.
        clicker_.clicked.wait();
    });
    ASSERT_TRUE(clicker_.seen);
    EXPECT_EQ(clicker_.seen->secondary, "Update failed: x");
}

// Where a widget lies on the screen.
GdkRectangle on_screen(GtkWidget* w) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(w)), &x, &y);
    int dx = 0, dy = 0;
    gtk_widget_translate_coordinates(w, gtk_widget_get_toplevel(w), 0, 0, &dx, &dy);
    // Window origin plus offset inside the window: an origin of 100,50 and an offset of 300,400
    // put the widget at 400,450.
    return {x + dx, y + dy, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w)};
}

TEST_F(Alert, ALongTextScrollsAndLeavesTheButtonsOnTheScreen) {
    // Release notes of megabytes, as an update server may send.
    std::string notes;
    while (notes.size() < 3'000'000) notes += "Faster imports, fewer stalls and a calmer fan. ";
    struct Geometry {
        int mapped_ticks = 0;
        GdkRectangle screen{};
        std::vector<std::pair<std::string, GdkRectangle>> buttons;
        std::size_t secondary_length = 0;
        bool measured = false;
    } seen;
    // Measures the dialog a few turns after it is on screen, then answers "Later".
    source_ = g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
            auto* g = static_cast<Geometry*>(data);
            GtkMessageDialog* d = shown_dialog();
            // Ticks count only while a dialog is mapped. The first four return here and the fifth
            // measures, which gives the layout time to settle.
            if (!d || g->measured || ++g->mapped_ticks < 5) return G_SOURCE_CONTINUE;
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(d));
            gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(d))),
                                     &g->screen);
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            GtkWidget* area = gtk_dialog_get_action_area(GTK_DIALOG(d));
            G_GNUC_END_IGNORE_DEPRECATIONS
            GList* children = gtk_container_get_children(GTK_CONTAINER(area));
            for (GList* b = children; b; b = b->next)
                if (GTK_IS_BUTTON(b->data) && gtk_widget_get_mapped(GTK_WIDGET(b->data)))
                    g->buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(b->data)), on_screen(GTK_WIDGET(b->data)));
            g_list_free(children);
            gchar* secondary = nullptr;
            g_object_get(d, "secondary-text", &secondary, nullptr);
            // Counts characters, not bytes: the closing "…" takes three bytes in UTF-8 but adds
            // one here.
            g->secondary_length = secondary ? g_utf8_strlen(secondary, -1) : 0;
            g_free(secondary);
            g->measured = true;
            // Closes the dialog without clicking a button; the test expects the same false that
            // "Later" gives.
            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
            return G_SOURCE_REMOVE;
        },
        &seen);
    std::optional<bool> answer;
    app_->run([&](const platform::App& app, const platform::RunEvent& e) {
        if (e.kind != platform::RunEvent::Kind::Ready) return;
        std::thread([app, &answer, &notes] {
            answer = alert::show(app, "Clipvane Updates", notes, {"Download", "Later"}).recv();
            app.exit(0);
        }).detach();
    });
    // A timer that never measured still points at the local `seen`, so it must go before this
    // function returns.
    if (!seen.measured) g_source_remove(source_);
    // click() does not run in this test and `clicker_.seen` stays empty, so a leftover id would
    // make TearDown() remove the source a second time.
    source_ = 0;
    ASSERT_TRUE(seen.measured);
    EXPECT_EQ(answer, false);
    EXPECT_EQ(seen.secondary_length, alert::max_shown_characters + 1) << "the first characters, then \"…\"";
    // Stops here on a wrong count, as the loop below would pass without checking anything if no
    // button had been found.
    ASSERT_EQ(seen.buttons.size(), 2u);
    for (const auto& [label, r] : seen.buttons) {
        SCOPED_TRACE(label);
        EXPECT_GT(r.width, 0);
        EXPECT_GT(r.height, 0);
        EXPECT_GE(r.x, seen.screen.x);
        EXPECT_GE(r.y, seen.screen.y);
        EXPECT_LE(r.x + r.width, seen.screen.x + seen.screen.width);
        EXPECT_LE(r.y + r.height, seen.screen.y + seen.screen.height);
    }
}

TEST_F(Alert, PostingAfterTheLoopEndedGivesAClosedChannel) {
    // The work returns at once and ends the loop. No dialog appears, so TearDown() removes the
    // timer.
    run("", [] {});
    auto answer = alert::show(*app_, "Clipvane Updates", "late", {"Download", "Later"}).recv();
    // Tells a closed channel apart from false, which is what a declined alert gives.
    EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
