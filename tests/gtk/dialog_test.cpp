// The dialog facility: message dialogs and the open-file picker, answered by
// the test the way a user would (a button of the real GTK dialog).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtk/gtk.h>

#include "support.hpp"

namespace {

using gtktest::pump_until;

template <class T>
T* find_toplevel() {
    T* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, T::type()) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = static_cast<T*>(w->data);
    }
    g_list_free(all);
    return found;
}

struct MessageWindow {
    static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct ChooserWindow {
    static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

// The dialog's buttons, left to right.
void collect_buttons(GtkWidget* w, std::vector<GtkWidget*>& out) {
    if (GTK_IS_BUTTON(w)) {
        out.push_back(w);
        return;
    }
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c; c = c->next) collect_buttons(GTK_WIDGET(c->data), out);
    g_list_free(children);
}

std::vector<GtkWidget*> buttons_of(GtkWidget* dialog) {
    std::vector<GtkWidget*> out;
    collect_buttons(dialog, out);
    return out;
}

struct Seen {
    std::string title, text;
    std::vector<std::string> buttons;
    GtkMessageType type;
};

// The dialog runs in a nested loop on the main thread; the answer comes from
// a timer inside that loop. `choice` is a button label, or "" to close the
// dialog as its window's close button would.
bool answer_message(const platform::MessageDialog& dialog, const std::string& choice, Seen& seen) {
    struct Plan {
        std::string choice;
        Seen* seen;
        bool done = false;
    } plan{choice, &seen};
    guint timer = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* p = static_cast<Plan*>(data);
            auto* d = reinterpret_cast<GtkWidget*>(find_toplevel<MessageWindow>());
            if (!d || p->done) return G_SOURCE_CONTINUE;
            p->done = true;
            p->seen->title = gtk_window_get_title(GTK_WINDOW(d));
            gchar* text = nullptr;
            GtkMessageType type{};
            g_object_get(d, "text", &text, "message-type", &type, nullptr);
            p->seen->text = text ? text : "";
            g_free(text);
            p->seen->type = type;
            for (auto* b : buttons_of(d)) {
                p->seen->buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
                if (p->choice == gtk_button_get_label(GTK_BUTTON(b))) gtk_button_clicked(GTK_BUTTON(b));
            }
            if (p->choice.empty()) gtk_window_close(GTK_WINDOW(d));
            return G_SOURCE_CONTINUE;
        },
        &plan);
    std::atomic<bool> finished{false};
    bool result = false;
    std::thread asker([&] {
        result = gtktest::env().app->dialogs().blocking_message(dialog);
        finished = true;
    });
    EXPECT_TRUE(pump_until([&] { return finished.load(); }));
    asker.join();
    g_source_remove(timer);
    return result;
}

class Dialogs : public gtktest::GtkTest {};

TEST_F(Dialogs, MessageDialogIsTrueOnlyForTheConfirmingButton) {
    platform::MessageDialog d{"Uninstall Clipvane",
                              "This removes Clipvane and its data.",
                              platform::MessageKind::Warning,
                              {"Uninstall", "Cancel"}};
    Seen seen;
    EXPECT_TRUE(answer_message(d, "Uninstall", seen));
    EXPECT_EQ(seen.title, "Uninstall Clipvane");
    EXPECT_EQ(seen.text, "This removes Clipvane and its data.");
    EXPECT_EQ(seen.type, GTK_MESSAGE_WARNING);
    // The confirming button sits last, where GTK users look for it.
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Cancel", "Uninstall"}));

    Seen second;
    EXPECT_FALSE(answer_message(d, "Cancel", second));
    Seen closed;
    EXPECT_FALSE(answer_message(d, "", closed));

    platform::MessageDialog info{"Clipvane", "Done.", platform::MessageKind::Info, {}};
    Seen ok;
    EXPECT_TRUE(answer_message(info, "_OK", ok));
    EXPECT_EQ(ok.buttons, (std::vector<std::string>{"_OK"}));
    EXPECT_EQ(ok.type, GTK_MESSAGE_INFO);
}

TEST_F(Dialogs, PickerOffersOneFilterAndAnswersOnAThreadOfItsOwn) {
    auto dir = std::filesystem::temp_directory_path() / ("cv-pick-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto clip = dir / "CLIP.MOV";
    std::ofstream(clip) << "x";

    struct Answer {
        std::mutex m;
        bool called = false;
        std::optional<std::vector<platform::PickedFile>> files;
        std::thread::id thread;
    };
    auto answer = std::make_shared<Answer>();
    auto ask = [&] {
        gtktest::env().app->dialogs().pick_files(
            platform::FileDialog{"Add Videos from Your Mac", "Movies", {"mov", "mp4", "m4v"}, std::nullopt, true},
            [answer](std::optional<std::vector<platform::PickedFile>> files) {
                std::lock_guard lock(answer->m);
                answer->called = true;
                answer->files = std::move(files);
                answer->thread = std::this_thread::get_id();
            });
    };
    auto called = [&] {
        std::lock_guard lock(answer->m);
        return answer->called;
    };

    ask();
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(pump_until([&] { return (chooser = reinterpret_cast<GtkWidget*>(find_toplevel<ChooserWindow>())); }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add Videos from Your Mac");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    ASSERT_EQ(g_slist_length(filters), 1u);
    auto* filter = GTK_FILE_FILTER(filters->data);
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Movies");
    auto passes = [&](const char* name) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        return bool(gtk_file_filter_filter(filter, &info));
    };
    EXPECT_TRUE(passes("CLIP.MOV"));
    EXPECT_TRUE(passes("a.mp4"));
    EXPECT_TRUE(passes("b.M4v"));
    EXPECT_FALSE(passes("clip.mov.txt"));
    EXPECT_FALSE(passes("notes.txt"));

    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), clip.c_str()));
    ASSERT_TRUE(pump_until([&] {
        GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        bool ready = chosen != nullptr;
        g_slist_free_full(chosen, g_free);
        return ready;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until(called));
    {
        std::lock_guard lock(answer->m);
        ASSERT_TRUE(answer->files);
        ASSERT_EQ(answer->files->size(), 1u);
        EXPECT_EQ(std::get<std::filesystem::path>(answer->files->front()), clip);
        EXPECT_NE(answer->thread, std::this_thread::get_id());
        answer->called = false;
    }

    // Cancelled: the answer is "nothing".
    ask();
    ASSERT_TRUE(pump_until([&] { return (chooser = reinterpret_cast<GtkWidget*>(find_toplevel<ChooserWindow>())); }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pump_until(called));
    {
        std::lock_guard lock(answer->m);
        EXPECT_FALSE(answer->files);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
