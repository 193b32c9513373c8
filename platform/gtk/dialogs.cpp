#include "dialogs.hpp"

#include <cctype>
#include <cstdio>
#include <system_error>
#include <thread>

#include <gtk/gtk.h>

#include "gobject_ptr.hpp"
#include "web_window.hpp"

namespace platform::gtk {

namespace {

constexpr int first_button = 1000;

GtkMessageType message_type(MessageKind k) {
    switch (k) {
        case MessageKind::Warning: return GTK_MESSAGE_WARNING;
        case MessageKind::Error: return GTK_MESSAGE_ERROR;
        case MessageKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

// GTK shows text only as valid UTF-8; anything else is shown with
// replacement characters rather than dropped.
std::string valid_utf8(const std::string& text) {
    glib::GCharPtr valid{g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()))};
    return valid.get();
}

// Adds the labels as buttons; the response of the first one is returned. The
// first label is the action: GTK's habit puts the action last, on the right
// (where macOS puts an alert's first button too), so the buttons are added in
// reverse. Labels are shown as written (no mnemonics).
int add_buttons(GtkDialog* dialog, const std::vector<std::string>& labels) {
    for (std::size_t i = labels.size(); i-- > 0;) {
        GtkWidget* button = gtk_button_new_with_label(valid_utf8(labels[i]).c_str());
        gtk_widget_set_can_default(button, TRUE);
        gtk_widget_show(button);
        gtk_dialog_add_action_widget(dialog, button, first_button + static_cast<int>(i));
    }
    gtk_dialog_set_default_response(dialog, first_button);
    return first_button;
}

// Past this height the texts scroll, so that a dialog with a long text still
// fits a small screen with its buttons on it.
constexpr int max_text_height = 360;

// Moves the dialog's texts into a scrolled area as tall as they are, up to
// `max_text_height`.
void bound_text_height(GtkMessageDialog* dialog) {
    GtkWidget* texts = gtk_message_dialog_get_message_area(dialog);
    GtkWidget* box = gtk_widget_get_parent(texts);
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    auto* sw = GTK_SCROLLED_WINDOW(scrolled);
    gtk_scrolled_window_set_policy(sw, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(sw, TRUE);
    gtk_scrolled_window_set_propagate_natural_height(sw, TRUE);
    gtk_scrolled_window_set_max_content_height(sw, max_text_height);
    g_object_ref(texts);
    gtk_container_remove(GTK_CONTAINER(box), texts);
    gtk_container_add(GTK_CONTAINER(scrolled), texts);
    g_object_unref(texts);
    gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
    gtk_widget_show(scrolled);
}

// Runs the dialog in a nested loop until it is answered or the loop is asked
// to end (a stop signal, an exit): true only for the answer `confirm`, never
// once an end was asked, so a stop counts as the cancelling answer even when
// a click came in the same turn of the loop. Asked while the loop is ending,
// the dialog is never shown.
bool run_modal(const MainLoop& loop, GtkWidget* dialog, int confirm) {
    std::optional<int> answer;
    if (!loop.quitting()) {
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer data) {
                             auto* a = static_cast<std::optional<int>*>(data);
                             if (!*a) *a = response;
                         }),
                         &answer);
        // The close button answers (the dialog's own handler gives the
        // response first); the window stays until it is destroyed below.
        g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
        gtk_widget_show(dialog);
        // `quit` wakes the context, so a stop from any thread ends the wait.
        while (!answer && !loop.quitting()) g_main_context_iteration(nullptr, TRUE);
        g_signal_handlers_disconnect_matched(dialog, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &answer);
    }
    gtk_widget_destroy(dialog);
    return answer == confirm && !loop.quitting();
}

bool run_message(const MainLoop& loop, const MessageDialog& d) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(d.kind),
                               d.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    bound_text_height(GTK_MESSAGE_DIALOG(dialog));
    int confirm = d.buttons.empty() ? GTK_RESPONSE_OK : add_buttons(GTK_DIALOG(dialog), d.buttons);
    return run_modal(loop, dialog, confirm);
}

bool run_alert(const MainLoop& loop, const Alert& a) {
    // No parent and modal: the alert belongs to the whole application, not
    // to one of its windows.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                               a.buttons.empty() ? GTK_BUTTONS_OK : GTK_BUTTONS_NONE, "%s",
                                               valid_utf8(a.message).c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", valid_utf8(a.informative).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), valid_utf8(a.message).c_str());
    if (a.icon.size() == 32 * 32 * 4) {
        GBytes* bytes = g_bytes_new(a.icon.data(), a.icon.size());
        glib::GObjectPtr<GdkPixbuf> pixbuf(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4));
        g_bytes_unref(bytes);
        gtk_window_set_icon(GTK_WINDOW(dialog), pixbuf.get());
        glib::GObjectPtr<GdkPixbuf> large(gdk_pixbuf_scale_simple(pixbuf.get(), 64, 64, GDK_INTERP_BILINEAR));
        GtkWidget* image = gtk_image_new_from_pixbuf(large.get());
        gtk_widget_show(image);
        // The image slot is the only place a message dialog shows an icon.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    // After the image, which the dialog places by the texts' parent.
    bound_text_height(GTK_MESSAGE_DIALOG(dialog));
    int confirm = a.buttons.empty() ? GTK_RESPONSE_OK : add_buttons(GTK_DIALOG(dialog), a.buttons);
    return run_modal(loop, dialog, confirm);
}

// "mov" matches "clip.mov" and "CLIP.MOV": GTK's patterns are case-sensitive.
std::string any_case_pattern(const std::string& ext) {
    std::string p = "*.";
    for (char c : ext) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            p += '[';
            p += static_cast<char>(std::tolower(u));
            p += static_cast<char>(std::toupper(u));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            p += '[';
            p += c;
            p += ']';
        } else {
            p += c;
        }
    }
    return p;
}

void answer_on_own_thread(PickCallback done, std::optional<std::vector<PickedFile>> files) {
    try {
        std::thread([done = std::move(done), files = std::move(files)]() mutable { done(std::move(files)); }).detach();
    } catch (const std::system_error& e) { std::fprintf(stderr, "failed to spawn thread: %s\n", e.what()); }
}

}  // namespace

struct GtkDialogs::Picking {
    PickCallback done;
    std::shared_ptr<const MainLoop> loop;
    std::shared_ptr<OpenPickers> open;
};

namespace {

using Picking = GtkDialogs::Picking;

// Answers once and lets go of the picker: drops the reference taken when it
// was shown, which frees `picking` with the picker's handler.
void finish_pick(GtkFileChooserNative* chooser, Picking* picking, std::optional<std::vector<PickedFile>> files) {
    picking->open->erase(chooser);
    answer_on_own_thread(std::move(picking->done), std::move(files));
    picking->done = nullptr;
    g_object_unref(chooser);
}

std::optional<std::vector<PickedFile>> chosen_files(GtkFileChooser* chooser) {
    std::vector<PickedFile> files;
    GSList* chosen = gtk_file_chooser_get_files(chooser);
    for (GSList* f = chosen; f; f = f->next) {
        GFile* file = G_FILE(f->data);
        if (glib::GCharPtr path{g_file_get_path(file)}) {
            files.emplace_back(std::filesystem::path(path.get()));
        } else if (glib::GCharPtr uri{g_file_get_uri(file)}) {
            files.emplace_back(std::string(uri.get()));
        }
    }
    g_slist_free_full(chosen, g_object_unref);
    return files;
}

}  // namespace

bool GtkDialogs::run_alert(const Alert& alert) {
    // On the main thread `call` runs at once; from elsewhere it waits.
    auto answer = loop_->call<bool>(
        [loop = loop_, &alert]() -> std::expected<bool, std::string> { return gtk::run_alert(*loop, alert); });
    return answer && *answer;
}

bool GtkDialogs::blocking_message(const MessageDialog& dialog) {
    auto answer = loop_->call<bool>(
        [loop = loop_, dialog]() -> std::expected<bool, std::string> { return run_message(*loop, dialog); });
    return answer && *answer;
}

void GtkDialogs::pick_files(FileDialog dialog, PickCallback done) {
    auto shared_done = std::make_shared<PickCallback>(std::move(done));
    auto posted = loop_->post([loop = loop_, open = open_pickers_, dialog = std::move(dialog), shared_done] {
        if (loop->quitting()) return answer_on_own_thread(std::move(*shared_done), std::nullopt);
        GtkWindow* parent = nullptr;
        if (dialog.parent) {
            if (auto* w = web_window(*dialog.parent)) parent = w->gtk_window();
        }
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(dialog.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
        GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
        gtk_file_chooser_set_select_multiple(fc, dialog.multiple);
        gtk_file_chooser_set_local_only(fc, FALSE);
        if (!dialog.extensions.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
            for (const auto& ext : dialog.extensions)
                gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
            gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
        }
        auto owned = std::make_unique<Picking>(*shared_done, loop, open);
        Picking* picking = owned.get();
        glib::connect_owned(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* self, int response, gpointer data) {
                                auto* p = static_cast<Picking*>(data);
                                // Files chosen as the application ends start nothing.
                                bool accepted = response == GTK_RESPONSE_ACCEPT && !p->loop->quitting();
                                finish_pick(GTK_FILE_CHOOSER_NATIVE(self), p,
                                            accepted ? chosen_files(GTK_FILE_CHOOSER(self)) : std::nullopt);
                            }),
                            std::move(owned));
        open->emplace(chooser, picking);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), parent != nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    if (!posted) answer_on_own_thread(std::move(*shared_done), std::nullopt);
}

void GtkDialogs::end_pickers() {
    // Each picker leaves the list as it is answered.
    while (!open_pickers_->empty()) {
        auto [chooser, picking] = *open_pickers_->begin();
        // Hidden this way the picker gives no response of its own.
        gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
        finish_pick(chooser, picking, std::nullopt);
    }
}

}  // namespace platform::gtk
