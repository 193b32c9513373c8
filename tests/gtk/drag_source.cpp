// A drag source in a process of its own, for the file-drop test: a small
// window at the given place that drags the given URIs as text/uri-list.
// Usage: gtk_test_drag_source X Y URI...
// Prints "ready" once shown, a line for each pointer event as it takes it
// from the X server ("press X Y", "motion X Y", "release X Y", in screen
// coordinates), "drag-begin" and "drag-end", so that a test can wait for
// each step to be taken instead of guessing how long it takes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {
std::vector<std::string> uris;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Sees every X event before GDK does: while a drag runs, GDK takes the
// pointer events for the drag itself and no handler of ours would see them.
// The event is handled right after, on this thread, before the next is read.
GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer) {
    const XEvent* e = static_cast<const XEvent*>(raw);
    auto at = [](int x, int y) { return " " + std::to_string(x) + " " + std::to_string(y); };
    switch (e->type) {
        case ButtonPress: say("press" + at(e->xbutton.x_root, e->xbutton.y_root)); break;
        case ButtonRelease: say("release" + at(e->xbutton.x_root, e->xbutton.y_root)); break;
        case MotionNotify: say("motion" + at(e->xmotion.x_root, e->xmotion.y_root)); break;
        default: break;
    }
    return GDK_FILTER_CONTINUE;
}

int main(int argc, char** argv) {
    // Core X events, which the filter reads without the input extension.
    gdk_disable_multidevice();
    gtk_init(&argc, &argv);
    if (argc < 4) return 64;
    for (int i = 3; i < argc; ++i) uris.emplace_back(argv[i]);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                         std::vector<gchar*> list;
                         for (auto& u : uris) list.push_back(u.data());
                         list.push_back(nullptr);
                         gtk_selection_data_set_uris(data, list.data());
                     }),
                     nullptr);
    g_signal_connect(box, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("drag-begin"); }),
                     nullptr);
    g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { say("drag-end"); }),
                     nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         say("ready");
                         return FALSE;
                     }),
                     nullptr);
    gdk_window_add_filter(nullptr, filter, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
}
