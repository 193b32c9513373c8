// The accent colour, the share popover and the file manager on the real GTK backend.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <regex>
#include <thread>
#include <sstream>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "accent.hpp"
#include "desktop.hpp"
#include "engine_output.hpp"
#include "share.hpp"
#include "support.hpp"
#include "temp_dir.hpp"

extern char** environ;

using namespace gtktest;

namespace {

// A process with a pipe to its standard input and one from its standard output.
class Proc {
public:
    explicit Proc(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    ~Proc() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    void send(const std::string& line) { (void)!write(in_, (line + "\n").data(), line.size() + 1); }
    /// The next whole line printed, if one has come.
    std::optional<std::string> take_line() {
        char buf[256];
        ssize_t n;
        while ((n = read(out_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        auto nl = text_.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        auto line = text_.substr(0, nl);
        text_.erase(0, nl + 1);
        return line;
    }
    /// Turns the main loop until the process prints `line`.
    bool wait_line(const std::string& line) {
        return pump_until([&] {
            for (auto l = take_line(); l; l = take_line())
                if (*l == line) return true;
            return false;
        });
    }
    /// The first line, waiting without a main loop.
    std::optional<std::string> first_line() {
        for (int i = 0; i < 2000; ++i) {
            if (auto l = take_line()) return l;
            pollfd p{out_, POLLIN, 0};
            poll(&p, 1, 10);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string text_;
};

// This process's own session bus and data folders, set up before the
// toolkit first connects.
struct Session {
    cv_testing::TempDir data;
    std::optional<Proc> bus;
    std::filesystem::path player_got = data.path() / "player-got";
    /// The folders the folder application was handed, a line each.
    std::filesystem::path folders_got = data.path() / "folders-got";

    // An application for MP4 files, registered as desktops do (before GIO
    // first looks): it writes down the file it was handed.
    void register_player() {
        auto apps = data.path() / "share" / "applications";
        std::filesystem::create_directories(apps);
        auto player = data.path() / "player";
        auto got = player_got.string();
        std::ofstream(player) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << got << ".tmp\" && mv \"" << got << ".tmp\" \""
                              << got << "\"\n";
        std::filesystem::permissions(player, std::filesystem::perms::owner_all);
        std::ofstream(apps / "clipvane-test-player.desktop")
            << "[Desktop Entry]\nType=Application\nName=Clipvane Test Player\nExec=" << player.string()
            << " %f\nMimeType=video/mp4;\n";
        // The default application for folders, which writes down each one.
        auto folders = data.path() / "folders";
        std::ofstream(folders) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << folders_got.string() << "\"\n";
        std::filesystem::permissions(folders, std::filesystem::perms::owner_all);
        std::ofstream(apps / "clipvane-test-folders.desktop")
            << "[Desktop Entry]\nType=Application\nName=Clipvane Test Folders\nExec=" << folders.string()
            << " %f\nMimeType=inode/directory;\n";
        std::ofstream(apps / "mimeapps.list")
            << "[Default Applications]\ninode/directory=clipvane-test-folders.desktop\n";
        // The index a desktop database keeps of those lines.
        std::ofstream(apps / "mimeinfo.cache") << "[MIME Cache]\nvideo/mp4=clipvane-test-player.desktop;\n"
                                                  "inode/directory=clipvane-test-folders.desktop;\n";
    }

    Session() {
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("XDG_DATA_HOME", (data.path() / "share").c_str(), 1);
        register_player();
        auto config = data.path() / "bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir="
            << data.path().string()
            << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        bus.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                             "--config-file=" + config.string()});
        // The address comes as the daemon's first line.
        auto address = bus->first_line();
        if (!address) throw std::runtime_error("the test's session bus did not start");
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    }
};

Session& session() {
    static Session s;
    return s;
}

class DesktopTest : public GtkTest {
protected:
    void SetUp() override {
        session();
        GtkTest::SetUp();
    }
    const platform::App& app() { return *env().app; }
};

std::string accent_of(const platform::Window& w) {
    auto v = js(w, "document.documentElement.style.getPropertyValue('--accent')");
    return v.is_string() ? v.get<std::string>() : "";
}

// A window built as setup builds the main window: the accent script at
// document start, then followed.
platform::Window accent_window(const platform::App& app, const std::string& label) {
    platform::WindowDescription desc{.label = label, .content = platform::WindowContent::app("test/landing.html")};
    desc.init_scripts.push_back(accent::script(app));
    auto w = open(std::move(desc));
    accent::follow(app, w);
    EXPECT_TRUE(wait_page(w, "landing.html"));
    return w;
}

std::unique_ptr<Proc> portal(const std::string& colour) {
    std::vector<std::string> argv{"/usr/bin/python3", CV_STANDIN_PORTAL};
    std::istringstream in(colour);
    for (std::string v; in >> v;) argv.push_back(v);
    auto p = std::make_unique<Proc>(argv);
    EXPECT_TRUE(p->wait_line("ready"));
    return p;
}

// Waits until the test's own subscriber has seen one SettingChanged: the
// shell's subscriber, made earlier on the same connection, has then too.
class SignalSeen {
public:
    SignalSeen() {
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        id_ = g_dbus_connection_signal_subscribe(
            bus_, nullptr, platform::gtk::portal_settings, "SettingChanged", platform::gtk::portal_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer d) {
                ++*static_cast<int*>(d);
            },
            &count_, nullptr);
    }
    ~SignalSeen() {
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        g_object_unref(bus_);
    }
    bool wait(int n) {
        return pump_until([&] { return count_ >= n; });
    }

private:
    GDBusConnection* bus_ = nullptr;
    guint id_ = 0;
    int count_ = 0;
};

// The selected-background colours of GTK's own themes.
constexpr const char* adwaita = "#3584E4";
constexpr const char* high_contrast = "#1B6ACB";

}  // namespace

TEST_F(DesktopTest, PortalColourSetsThePageAndFollowsItsChanges) {
    auto p = portal("0 0.5176 1");
    auto w = accent_window(app(), "accent-a");
    EXPECT_EQ(accent_of(w), "#0084FF");

    SignalSeen seen;
    p->send("set 1 0 0");
    EXPECT_TRUE(pump_until([&] { return accent_of(w) == "#FF0000"; }));
    // A reload starts from the colour of the window's creation; a new window
    // from the colour of now.
    ASSERT_TRUE(reload(w));
    EXPECT_EQ(accent_of(w), "#0084FF");
    auto w2 = accent_window(app(), "accent-b");
    EXPECT_EQ(accent_of(w2), "#FF0000");

    // Junk in place of the colour changes nothing.
    p->send("junk");
    ASSERT_TRUE(seen.wait(2));
    EXPECT_EQ(accent_of(w), "#0084FF");
    EXPECT_EQ(accent_of(w2), "#FF0000");

    // Components outside 0..1 are the portal's "no accent colour": the
    // theme's colour takes over.
    p->send("set -1 -1 -1");
    EXPECT_TRUE(pump_until([&] { return accent_of(w) == adwaita && accent_of(w2) == adwaita; }));
}

TEST_F(DesktopTest, ThemeColourStandsInForThePortalAndFollowsTheTheme) {
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    auto w = accent_window(app(), "accent-theme");
    EXPECT_EQ(accent_of(w), adwaita);

    g_object_set(settings, "gtk-theme-name", "HighContrast", nullptr);
    EXPECT_TRUE(pump_until([&] { return accent_of(w) == high_contrast; }));
    g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    EXPECT_TRUE(pump_until([&] { return accent_of(w) == adwaita; }));
}

namespace {

void collect_labels(GtkWidget* w, std::vector<GtkWidget*>& out) {
    if (GTK_IS_LABEL(w)) out.push_back(w);
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* l = children; l; l = l->next) collect_labels(GTK_WIDGET(l->data), out);
    g_list_free(children);
}

}  // namespace

TEST_F(DesktopTest, SharePopoverPointsAtTheAnchorAndHandsTheFileOn) {
    std::filesystem::path share_dir(session().data.path() / "share");
    auto got = session().player_got;
    auto movie = share_dir / "My Clip.mp4";
    std::ofstream(movie) << "not really a movie";

    auto w = open({.label = "share",
                   .content = platform::WindowContent::app("test/landing.html"),
                   .inner_size = platform::LogicalSize{900, 700}});
    ASSERT_TRUE(wait_page(w, "landing.html"));
    auto view = w.native_view();
    ASSERT_TRUE(view);
    auto* widget = GTK_WIDGET(*view);

    main_::dispatch_control_lines("clipvane:share 10 100 50 20 2 " + movie.string() + "\n",
                                  main_::default_control_lines(app(), w));
    GtkWidget* popover = nullptr;
    ASSERT_TRUE(pump_until([&] {
        popover =
            static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), platform::gtk::GtkSharePicker::popover_key));
        return popover && gtk_widget_get_mapped(popover) && gtk_widget_get_allocated_height(popover) > 1;
    }));

    GdkRectangle r{};
    ASSERT_TRUE(gtk_popover_get_pointing_to(GTK_POPOVER(popover), &r));
    EXPECT_EQ((std::array{r.x, r.y, r.width, r.height}), (std::array{20, 200, 100, 40}));
    EXPECT_EQ(gtk_popover_get_position(GTK_POPOVER(popover)), GTK_POS_BOTTOM);
    EXPECT_EQ(gtk_popover_get_relative_to(GTK_POPOVER(popover)), widget);
    // Where it landed: its content below the anchor, across the anchor's middle.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(popover));
    int x = 0, y = 0;
    ASSERT_TRUE(gtk_widget_translate_coordinates(content, widget, 0, 0, &x, &y));
    EXPECT_GE(y, 200 + 40);
    EXPECT_LE(y, 200 + 40 + 30);
    EXPECT_LE(x, 70);
    EXPECT_GE(x + gtk_widget_get_allocated_width(content), 70);

    std::vector<GtkWidget*> labels;
    collect_labels(popover, labels);
    std::vector<std::string> texts;
    for (auto* l : labels) texts.emplace_back(gtk_label_get_text(GTK_LABEL(l)));
    EXPECT_EQ(texts, (std::vector<std::string>{"Clipvane Test Player", "Show in Folder"}));

    ASSERT_FALSE(labels.empty());
    gtk_button_clicked(GTK_BUTTON(gtk_widget_get_ancestor(labels[0], GTK_TYPE_BUTTON)));
    EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(got); }));
    std::ifstream in(got);
    std::string handed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(handed, movie.string());
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(popover); }));
}

namespace {

std::vector<std::string> folders_opened() {
    std::ifstream in(session().folders_got);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::unique_ptr<Proc> file_manager(bool answers) {
    std::vector<std::string> argv{"/usr/bin/python3", CV_STANDIN_FILE_MANAGER};
    if (!answers) argv.emplace_back("silent");
    auto p = std::make_unique<Proc>(argv);
    EXPECT_TRUE(p->wait_line("ready"));
    return p;
}

// Calls `show_item` from a thread of its own, as the uninstaller does, and
// keeps the loop turning until it returns.
void show_from_a_thread(platform::FileManager& files, const std::string& path) {
    std::atomic<bool> back{false};
    std::thread caller([&] {
        files.show_item(path);
        back = true;
    });
    EXPECT_TRUE(pump_until([&] { return back.load(); }));
    caller.join();
}

}  // namespace

TEST_F(DesktopTest, AFileIsShownByTheFileManagerElseItsFolderIsOpened) {
    std::filesystem::remove(session().folders_got);
    const auto shown = session().data.path() / "shown" / "Clipvane.app";
    const auto opened = session().data.path() / "opened" / "Clipvane.app";
    std::filesystem::create_directories(shown);
    std::filesystem::create_directories(opened);
    // A file manager that never answers is given up on after the wait.
    auto loop = std::make_shared<platform::gtk::MainLoop>();
    platform::gtk::GtkFileManager files(loop, std::chrono::milliseconds(200));

    {
        auto answering = file_manager(true);
        show_from_a_thread(files, shown.string());
        EXPECT_TRUE(answering->wait_line("shown file://" + shown.string()));
    }
    {
        auto silent = file_manager(false);
        show_from_a_thread(files, opened.string());
        EXPECT_TRUE(silent->wait_line("shown file://" + opened.string()));
        EXPECT_TRUE(pump_until([] { return folders_opened().size() == 1; }));
    }
    // With no file manager on the bus, the folder at once; on the main
    // thread the call returns before.
    files.show_item(opened.string());
    EXPECT_TRUE(pump_until([] { return folders_opened().size() == 2; }));
    // The file the file manager showed never had its folder opened too (it
    // would have come first).
    EXPECT_EQ(folders_opened(), std::vector<std::string>(2, opened.parent_path().string()));
}
