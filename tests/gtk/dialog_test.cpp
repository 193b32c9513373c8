// The dialog facility: message dialogs and the open-file picker, answered by
// the test the way a user would (a button of the real GTK dialog).
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtk/gtk.h>

#include "support.hpp"

namespace {

using gtktest::pump_until;
using namespace std::chrono_literals;

// Scans GTK's toplevel windows for a visible one whose GType is the one `T::type()` names. With
// several matches the last in the list wins; with none the result is null, which callers use as
// "not on screen yet". The pointer is borrowed: the window still belongs to GTK.
template <class T>
T* find_toplevel() {
    T* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w; w = w->next) {
        // Visibility counts as well as type: a dialog that exists but is hidden must not pass for
        // one the user could answer.
        if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, T::type()) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
            found = static_cast<T*>(w->data);
    }
    // Frees the list cells only. The windows in them are not referenced by this call, so there is
    // nothing to unref.
    g_list_free(all);
    return found;
}

// A tag for `find_toplevel`: it supplies the GType and is not instantiated. A `MessageWindow*`
// really points at a GTK widget, so callers cast it back before use.
struct MessageWindow {
    static GType type() { return GTK_TYPE_MESSAGE_DIALOG; }
};
struct ChooserWindow {
    static GType type() { return GTK_TYPE_FILE_CHOOSER_DIALOG; }
};

// The dialog's buttons, left to right.
void collect_buttons(GtkWidget* w, std::vector<GtkWidget*>& out) {
    // This test has to come before the container test: a GtkButton is itself a container, and
    // descending into it would reach its label and miss the button.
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

// What the timer in `answer_message` read off the dialog before answering it. `buttons` is
// appended to and `type` has no initial value, so each call needs a fresh object and an answered
// dialog.
struct Seen {
    std::string title, text;
    std::vector<std::string> buttons;
    GtkMessageType type;
};

// The dialog runs in a nested loop on the main thread; the answer comes from
// a timer inside that loop. `choice` is a button label, or "" to close the
// dialog as its window's close button would.
bool answer_message(const platform::MessageDialog& dialog, const std::string& choice, Seen& seen) {
    // Lives on the stack of `answer_message` and is reached by the timer through a raw pointer, so
    // the timer must be removed before this function returns.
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
            // Keeps ticking while no dialog is up, and does nothing once one was answered: the
            // window may still be visible at the next tick, and a second pass would record its
            // buttons twice.
            if (!d || p->done) return G_SOURCE_CONTINUE;
            p->done = true;
            p->seen->title = gtk_window_get_title(GTK_WINDOW(d));
            gchar* text = nullptr;
            GtkMessageType type{};
            // `g_object_get` hands out a copy of the text, hence the `g_free` after it has been
            // stored.
            g_object_get(d, "text", &text, "message-type", &type, nullptr);
            p->seen->text = text ? text : "";
            g_free(text);
            p->seen->type = type;
            for (auto* b : buttons_of(d)) {
                p->seen->buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
                if (p->choice == gtk_button_get_label(GTK_BUTTON(b))) gtk_button_clicked(GTK_BUTTON(b));
            }
            if (p->choice.empty()) gtk_window_close(GTK_WINDOW(d));
            // The source stays alive even after the answer, so that the `g_source_remove` at the
            // end still finds it.
            return G_SOURCE_CONTINUE;
        },
        &plan);
    std::atomic<bool> finished{false};
    bool result = false;
    // The blocking call waits on a thread of its own, leaving this one free to turn the loop that
    // shows the dialog. `result` needs no lock: it is written before `finished` is set and read
    // only after the join.
    std::thread asker([&] {
        result = gtktest::env().app->dialogs().blocking_message(dialog);
        finished = true;
    });
    // Pumping has to come before the join. Joining first would stop the main loop, and the asker
    // would wait for a dialog that nobody runs.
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

    // An empty button list still yields one button, GTK's "_OK" (the underscore marks the
    // mnemonic), and pressing it counts as confirming.
    platform::MessageDialog info{"Clipvane", "Done.", platform::MessageKind::Info, {}};
    Seen ok;
    EXPECT_TRUE(answer_message(info, "_OK", ok));
    EXPECT_EQ(ok.buttons, (std::vector<std::string>{"_OK"}));
    EXPECT_EQ(ok.type, GTK_MESSAGE_INFO);
}

TEST_F(Dialogs, PickerOffersOneFilterAndAnswersOnAThreadOfItsOwn) {
    // The process id keeps test processes running side by side out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("cv-pick-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Upper case on purpose: the filter is given "mov" and must still accept "CLIP.MOV".
    auto clip = dir / "CLIP.MOV";
    std::ofstream(clip) << "x";

    // Written by the callback on another thread and polled from this one, so all fields go through
    // `m`. It is shared with the callback, which keeps it alive even if an assertion ends the test
    // early.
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
    // The assignment inside the condition is intended: the wait ends on the first non-null window
    // and leaves it in `chooser`.
    ASSERT_TRUE(pump_until([&] { return (chooser = reinterpret_cast<GtkWidget*>(find_toplevel<ChooserWindow>())); }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Add Videos from Your Mac");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    ASSERT_EQ(g_slist_length(filters), 1u);
    auto* filter = GTK_FILE_FILTER(filters->data);
    // Only the list is the caller's to free; the filter itself belongs to the chooser and stays
    // usable below.
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Movies");
    // Asks the filter about a bare name. `contains` tells GTK that the display name is the only
    // field filled in.
    auto passes = [&](const char* name) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        return bool(gtk_file_filter_filter(filter, &info));
    };
    EXPECT_TRUE(passes("CLIP.MOV"));
    EXPECT_TRUE(passes("a.mp4"));
    EXPECT_TRUE(passes("b.M4v"));
    // The extension has to end the name: "mov" in the middle of "clip.mov.txt" is not enough.
    EXPECT_FALSE(passes("clip.mov.txt"));
    EXPECT_FALSE(passes("notes.txt"));

    ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), clip.c_str()));
    // The chooser takes up the selection asynchronously while the loop turns. Accepting before it
    // reports a file could answer with an empty choice.
    ASSERT_TRUE(pump_until([&] {
        GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        bool ready = chosen != nullptr;
        g_slist_free_full(chosen, g_free);
        return ready;
    }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(pump_until(called));
    {
        // The lock is confined to this block, because `called` takes the same non-recursive mutex
        // in the next wait.
        std::lock_guard lock(answer->m);
        ASSERT_TRUE(answer->files);
        ASSERT_EQ(answer->files->size(), 1u);
        EXPECT_EQ(std::get<std::filesystem::path>(answer->files->front()), clip);
        EXPECT_NE(answer->thread, std::this_thread::get_id());
        // Reset for the second round; otherwise the wait after the cancel would pass at once on
        // the first answer.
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

// A stop (SIGTERM, or an exit asked from elsewhere) while a dialog is open.
// Each case runs an application of its own through `App::run`, since a stop
// ends its loop for good.
struct StopCase {
    // Also the suffix of the generated test name, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    // Asks for the dialog once the loop runs; `answer` receives its answer
    // (for a picker: true when files came).
    std::function<void(const platform::App&, std::function<void(bool)> answer)> ask;
    // Whether the dialog is on screen.
    std::function<bool()> showing;
    // What the test does once it is: the stop, and then a click, maybe.
    std::function<void(const platform::App&)> stop;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

void click(GtkWidget* dialog, const char* label) {
    for (auto* b : buttons_of(dialog))
        if (std::string(gtk_button_get_label(GTK_BUTTON(b))) == label) gtk_button_clicked(GTK_BUTTON(b));
}

// The first button confirms, the second cancels; the watchdog below relies on the label "Later".
const platform::Alert update_question{"Clipvane Updates", "Clipvane 1.2.3 is available.", {"Download", "Later"}, {}};
const platform::MessageDialog uninstall_question{"Uninstall Clipvane",
                                                 "This removes Clipvane and its data.",
                                                 platform::MessageKind::Warning,
                                                 {"Uninstall", "Cancel"}};

bool message_showing() { return find_toplevel<MessageWindow>() != nullptr; }
bool chooser_showing() { return find_toplevel<ChooserWindow>() != nullptr; }

void signal_stop(const platform::App&) { ::kill(::getpid(), SIGTERM); }

class StopDuringDialog : public testing::TestWithParam<StopCase> {};

TEST_P(StopDuringDialog, EndsItWithTheCancellingAnswerAndThenTheApplication) {
    const auto& c = GetParam();
    auto backend = platform::gtk::GtkBackend::create();
    ASSERT_TRUE(backend) << backend.error();
    platform::AppContext ctx;
    ctx.config.identifier = "com.orvento.clipvane.gtktest";
    auto built = platform::Builder().build(std::move(ctx), *backend);
    ASSERT_TRUE(built) << built.error();
    platform::App app = *built;

    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<bool> value;
    };
    // `answered` holds its own reference, so an answer arriving late from a detached thread still
    // finds the mutex and the value.
    auto answer = std::make_shared<Answer>();
    auto answered = [answer](bool v) {
        std::lock_guard lock(answer->mutex);
        answer->value = v;
        answer->cv.notify_all();
    };
    struct Watch {
        const StopCase* c;
        platform::App app;
        bool stopped = false;
        int ticks = 0;
    } watch{&c, app};
    // Polls for the dialog and stops once it shows. A dialog that outlives
    // the stop by far is closed, so the test fails instead of hanging.
    guint timer = g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            if (!w->stopped && w->c->showing()) {
                w->stopped = true;
                w->c->stop(w->app);
            } else if (w->stopped && ++w->ticks >= 2000) {
                if (w->ticks == 2000) ADD_FAILURE() << "a dialog is still open long after the stop";
                // Both questions are message dialogs, so both cancelling labels are tried; `click`
                // ignores a label the dialog lacks. The window is looked up again each time, since
                // the previous click may have closed it.
                if (auto* d = find_toplevel<MessageWindow>()) click(GTK_WIDGET(d), "Cancel");
                if (auto* d = find_toplevel<MessageWindow>()) click(GTK_WIDGET(d), "Later");
                if (auto* d = find_toplevel<ChooserWindow>()) gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
            }
            return G_SOURCE_CONTINUE;
        },
        &watch);
    std::optional<int> exit_seen;
    std::optional<bool> asked_after_stop;
    bool shown_after_stop = false;
    int status = app.run([&](const platform::App& a, const platform::RunEvent& e) {
        // Ready only asks for the dialog and returns; any other event is handled as the exit.
        if (e.kind == platform::RunEvent::Kind::Ready) return c.ask(a, answered);
        exit_seen = e.code;
        // The exit work asks once more: answered at once, never shown.
        guint peek = g_idle_add(
            +[](gpointer seen) -> gboolean {
                *static_cast<bool*>(seen) |= message_showing();
                return G_SOURCE_CONTINUE;
            },
            &shown_after_stop);
        // Had this opened a dialog, its nested loop would have run the idle source above, which
        // would have noted the visible message in `shown_after_stop`.
        asked_after_stop = a.dialogs().run_alert(update_question);
        g_source_remove(peek);
    });
    g_source_remove(timer);

    EXPECT_TRUE(watch.stopped) << "the dialog never showed";
    // 128 plus the signal number, the shell's convention: SIGTERM is 15, so 143.
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(exit_seen, 128 + SIGTERM) << "the exit work ran with the stop's status";
    // Comparing the optional with `false` also fails when it is empty, so a missing answer does
    // not pass for a cancelling one.
    EXPECT_EQ(asked_after_stop, false);
    EXPECT_FALSE(shown_after_stop);
    {
        // `run` may return before the asking thread has delivered its answer, so this waits for
        // it, for 30 seconds at most.
        std::unique_lock lock(answer->mutex);
        ASSERT_TRUE(answer->cv.wait_for(lock, 30s, [&] { return answer->value.has_value(); }));
        EXPECT_EQ(answer->value, false) << "the stop counts as the cancelling answer";
    }
    EXPECT_TRUE(pump_until([] { return !message_showing() && !chooser_showing(); }));
    app.release_windows();
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, StopDuringDialog,
    testing::Values(
        // The update flow's alert, run on the main thread.
        StopCase{"alert_signal",
                 [](const platform::App& a, std::function<void(bool)> answer) {
                     (void)a.run_on_main([a, answer] { answer(a.dialogs().run_alert(update_question)); });
                 },
                 message_showing, signal_stop},
        // An exit asked from elsewhere, and the confirming click in the same
        // turn of the loop: still the cancelling answer.
        StopCase{"alert_exit_then_click",
                 [](const platform::App& a, std::function<void(bool)> answer) {
                     (void)a.run_on_main([a, answer] { answer(a.dialogs().run_alert(update_question)); });
                 },
                 message_showing,
                 [](const platform::App& a) {
                     // Exits with the status a SIGTERM would give, so the shared expectations hold
                     // here too. The click follows before control returns to the loop, which makes
                     // the confirming answer compete with the stop.
                     a.exit(128 + SIGTERM);
                     click(GTK_WIDGET(find_toplevel<MessageWindow>()), "Download");
                 }},
        // The uninstall question, asked from a thread of its own that waits.
        StopCase{"message_from_thread",
                 [](const platform::App& a, std::function<void(bool)> answer) {
                     // It holds no application, so the application ends with the test.
                     std::thread([&dialogs = a.dialogs(), answer] {
                         answer(dialogs.blocking_message(uninstall_question));
                     }).detach();
                 },
                 message_showing, signal_stop},
        // The picker does not hold the loop, but it is closed as cancelled.
        StopCase{"picker",
                 [](const platform::App& a, std::function<void(bool)> answer) {
                     // `has_value` turns the picker's answer into the bool the test expects: a
                     // cancelled picker gives no list, hence false.
                     a.dialogs().pick_files({"Add Videos from Your Mac", "Movies", {"mov"}, std::nullopt, true},
                                            [answer](auto files) { answer(files.has_value()); });
                 },
                 chooser_showing, signal_stop}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
