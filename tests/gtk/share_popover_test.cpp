// The share popover on a view of the real GTK backend, with the accessibility
// bridge on (these tests run without NO_AT_BRIDGE) and every critical fatal,
// as G_DEBUG=fatal-criticals makes them.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "desktop.hpp"
#include "gobject_ptr.hpp"
#include "share.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

using namespace gtktest;
using platform::glib::GObjectPtr;

namespace {

class SharePopover : public GtkTest {
protected:
    void SetUp() override {
        GtkTest::SetUp();
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    }
    void TearDown() override {
        GtkTest::TearDown();
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
    }
};

void collect_labels(GtkWidget* w, std::vector<std::string>& out) {
    if (GTK_IS_LABEL(w)) out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c; c = c->next) collect_labels(GTK_WIDGET(c->data), out);
    g_list_free(children);
}

GtkWidget* popover_of(GtkWidget* view) {
    return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), platform::gtk::GtkSharePicker::popover_key));
}

TEST_F(SharePopover, ABurstOfRequestsLeavesNoShowingPopoverToDie) {
    cv_testing::TempDir dir;
    auto movie = dir.path() / "My Clip.mp4";
    std::ofstream(movie) << "not really a movie";
    auto w = open({.label = "share",
                   .content = platform::WindowContent::app("test/landing.html"),
                   .inner_size = platform::LogicalSize{900, 700}});
    ASSERT_TRUE(wait_page(w, "landing.html"));
    auto view = w.native_view();
    ASSERT_TRUE(view);
    auto* widget = GTK_WIDGET(*view);
    platform::gtk::GtkSharePicker picker;
    auto request = [&](int i) {
        share::show(&picker, widget, share::ShareRequest{movie.string(), double(i % 50), 100, 50, 20, 1});
    };

    request(0);
    GtkWidget* first = nullptr;
    ASSERT_TRUE(pump_until([&] { return (first = popover_of(widget)) && gtk_widget_get_mapped(first); }));
    // An assistive technology has seen the popover: the bridge keeps its
    // accessible and asks for its state later, when it gets to it.
    GObjectPtr<AtkObject> seen(ATK_OBJECT(g_object_ref(gtk_widget_get_accessible(first))));

    // Requests as one read of engine output brings them: all before the
    // loop turns again.
    for (int i = 1; i <= 500; ++i) request(i);
    ASSERT_TRUE(pump_until([&] { return popover_of(widget) && gtk_widget_get_mapped(popover_of(widget)); }));

    GObjectPtr<AtkStateSet> states(atk_object_ref_state_set(seen.get()));
    EXPECT_TRUE(atk_state_set_contains_state(states.get(), ATK_STATE_SHOWING));
    EXPECT_FALSE(atk_state_set_contains_state(states.get(), ATK_STATE_DEFUNCT));
    // It shows the last request's file at its anchor, once.
    GtkWidget* popover = popover_of(widget);
    GdkRectangle r{};
    ASSERT_TRUE(gtk_popover_get_pointing_to(GTK_POPOVER(popover), &r));
    EXPECT_EQ((std::array{r.x, r.y, r.width, r.height}), (std::array{500 % 50, 100, 50, 20}));
    std::vector<std::string> labels;
    collect_labels(popover, labels);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "Show in Folder"), 1);
}

}  // namespace
