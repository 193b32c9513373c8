// Files dragged onto a window from other applications.
#include "web_window_internal.hpp"

namespace platform::gtk {

namespace {

bool offers_uri_list(GdkDragContext* ctx) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

// Files dragged in from another application. Drags that start inside our own
// web view (text, links, images) stay the page's business.
bool is_file_drag(GdkDragContext* ctx) { return gtk_drag_get_source_widget(ctx) == nullptr && offers_uri_list(ctx); }

}  // namespace

void WebWindow::connect_drop_signals() {
    connect(view_, "drag-motion",
            G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int x, int y, guint t, gpointer data) -> gboolean {
                auto self = self_of(data);
                return self ? self->on_drag_motion(c, x, y, t) : FALSE;
            }),
            weak_from_this());
    connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, guint t, gpointer data) {
                if (auto self = self_of(data)) self->on_drag_leave(c, t);
            }),
            weak_from_this());
    connect(view_, "drag-drop",
            G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int x, int y, guint t, gpointer data) -> gboolean {
                auto self = self_of(data);
                return self ? self->on_drag_drop(c, x, y, t) : FALSE;
            }),
            weak_from_this());
    connect(
        view_, "drag-data-received",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, int, int, GtkSelectionData* s, guint, guint t, gpointer data) {
            if (auto self = self_of(data)) self->on_drag_data(c, s, t);
        }),
        weak_from_this());
}

// File drops. GTK asks for the dragged data asynchronously: the paths of an
// enter arrive after the first motion, those of a drop after the drop.
// GTK also sends "leave" just before "drop"; the leave is therefore held
// back to the next turn of the loop and forgotten when a drop follows.

gboolean WebWindow::on_drag_motion(GdkDragContext* ctx, int x, int y, guint time) {
    if (!is_file_drag(ctx)) return FALSE;
    drag_point_ = {x, y};
    leave_pending_ = false;
    if (!drag_active_) {
        drag_active_ = true;
        drag_wait_ = DragWait::Enter;
        gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    } else if (drag_wait_ == DragWait::None) {
        int s = scale();
        emit(WindowEvent{WindowEvent::Kind::DragOver, {}, PhysicalPosition{x * s, y * s}});
    }
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    return TRUE;
}

void WebWindow::on_drag_leave(GdkDragContext*, guint) {
    if (!drag_active_) return;
    g_signal_stop_emission_by_name(view_, "drag-leave");
    leave_pending_ = true;
    auto* weak = new WeakWindow(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto self = self_of(data);
            if (self && self->leave_pending_ && self->drag_active_) {
                self->leave_pending_ = false;
                self->drag_active_ = false;
                self->drag_wait_ = DragWait::None;
                self->emit(WindowEvent{WindowEvent::Kind::DragLeave, {}, std::nullopt});
            }
            return G_SOURCE_REMOVE;
        },
        weak, [](gpointer d) { delete static_cast<WeakWindow*>(d); });
}

gboolean WebWindow::on_drag_drop(GdkDragContext* ctx, int x, int y, guint time) {
    if (!is_file_drag(ctx)) return FALSE;
    leave_pending_ = false;
    drag_active_ = true;
    drag_point_ = {x, y};
    drag_wait_ = DragWait::Drop;
    gtk_drag_get_data(GTK_WIDGET(view_), ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void WebWindow::on_drag_data(GdkDragContext* ctx, GtkSelectionData* data, guint time) {
    if (drag_wait_ == DragWait::None) return;  // the page's own drag: WebKit's business
    g_signal_stop_emission_by_name(view_, "drag-data-received");
    std::vector<std::string> uris;
    if (gchar** list = gtk_selection_data_get_uris(data)) {
        for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
        g_strfreev(list);
    }
    int s = scale();
    PhysicalPosition at{drag_point_.first * s, drag_point_.second * s};
    auto wait = drag_wait_;
    drag_wait_ = DragWait::None;
    if (wait == DragWait::Enter) {
        if (drag_active_) emit(WindowEvent{WindowEvent::Kind::DragEnter, paths_from_uris(uris), at});
    } else {
        drag_active_ = false;
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        emit(WindowEvent{WindowEvent::Kind::DragDrop, paths_from_uris(uris), at});
    }
}

}  // namespace platform::gtk
