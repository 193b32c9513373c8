/*
 * Builds the one application that the GTK tests share and gives them the tools to drive it from
 * the main thread. On first use env() creates the backend under a temporary home folder and builds
 * the app with test_assets() and test_grants(); later calls return the same object. open() builds
 * a window and notes its label, and GtkTest::TearDown closes the noted windows and waits until
 * they are gone. wait_page() and reload() wait through pump_until(), which turns GLib's default
 * main context, so loads and window events advance meanwhile. PageServer answers requests on a
 * thread of its own.
 */
#include "support.hpp"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <brotli/encode.h>
#include <glib.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include "embedded_assets.hpp"

namespace gtktest {

// Entries of `kept` are never removed, and appending to a deque leaves existing elements in place,
// so a returned span stays valid. Compression runs outside the lock; only the append and the
// making of the span need it.
std::span<const unsigned char> compressed(const std::string& text) {
    static std::mutex mutex;
    static std::deque<std::vector<unsigned char>> kept;
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    size_t size = out.size();
    bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    EXPECT_TRUE(ok);
    out.resize(size);
    std::lock_guard lock(mutex);
    kept.push_back(std::move(out));
    return kept.back();
}

namespace {

// slice() copies the list before 'page' is appended, so __pageSaw holds just what ran earlier.
// After two init scripts it is [init1, init2] while __order is [init1, init2, page]; with none
// they are [] and [page].
const char* order_script =
    "<script>window.__pageSaw = (window.__order || []).slice();"
    "(window.__order = window.__order || []).push('page');</script>";

}  // namespace

platform::AssetTable test_assets() {
    auto list = assets::embedded_asset_list();
    const std::pair<const char*, std::string> pages[] = {
        {"/test/order.html", std::string("<!doctype html><html><head>") + order_script +
                                 "</head><body><iframe src=\"frame.html\"></iframe></body></html>"},
        {"/test/frame.html",
         "<!doctype html><script>window.parent.__frameSawInit = typeof window.__order !== 'undefined';</script>"},
        {"/test/other.html", std::string("<!doctype html><html><head>") + order_script + "</head></html>"},
        {"/test/landing.html", "<!doctype html><title>landing</title>"},
        {"/test/drag.html",
         "<!doctype html><body style='margin:0'><div id='bar' data-clipvane-drag-region "
         "style='height:40px;background:#ccc'>Title <span id='child'>child</span></div>"
         "<p id='plain'>text</p></body>"},
    };
    for (const auto& [key, html] : pages) list.push_back(platform::Asset{key, compressed(html)});
    return platform::AssetTable(std::move(list));
}

platform::GrantTable test_grants() {
    platform::GrantTable t;
    // std::nullopt in the first field stands for local content, a URL pattern for remote pages.
    // The second field lists window labels, and a call has to match on both.
    platform::Grant local_main{std::nullopt, {"main"}, {}};
    platform::Grant local_both{std::nullopt, {"main", "settings"}, {}};
    platform::Grant remote_both{std::string("http://127.0.0.1:*"), {"main", "settings"}, {}};
    t.commands["plugin:window|start_dragging"] = {local_both, remote_both};
    t.commands["plugin:window|internal_toggle_maximize"] = {local_main, local_both, remote_both};
    t.commands["plugin:window|title"] = {local_main};
    t.commands["plugin:app|version"] = {local_main};
    return t;
}

namespace {
std::mutex menu_mutex;
std::vector<std::string> menu_ids;
}  // namespace

std::vector<std::string> menu_events() {
    std::lock_guard lock(menu_mutex);
    return menu_ids;
}

Env& env() {
    static Env e = [] {
        // Web data of the test runs stays out of the real home folder.
        static char tmpl[] = "/tmp/cv-gtk-test-XXXXXX";
        // mkdtemp writes the final name into tmpl itself. The array is static because the exit
        // handler, a lambda without captures, reads it after this initializer has returned.
        const char* home = mkdtemp(tmpl);
        EXPECT_NE(home, nullptr);
        if (home) {
            // HOME has to change before the backend and the app are created, so that they start
            // with the temporary folder.
            setenv("HOME", home, 1);
            // Registered before `e` is fully constructed, so at exit the Env is destroyed first
            // and the folder removed after it. The error_code overload reports a failed removal
            // without throwing.
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(tmpl, ec);
            });
        }
        // The failure exits below return this with `app` still null, which SetUp() and open()
        // check for. A failed build is not tried again, since `e` is initialized once.
        Env out;
        auto backend = platform::gtk::GtkBackend::create();
        if (!backend) {
            ADD_FAILURE() << backend.error();
            return out;
        }
        out.backend = *backend;
        // The tests turn the loop themselves; closing their windows must not end it.
        out.backend->set_exit_on_last_window_closed(false);
        platform::AppContext ctx;
        ctx.config.product_name = "Clipvane";
        ctx.config.identifier = "com.orvento.clipvane.gtktest";
        ctx.package.name = "Clipvane";
        ctx.package.version = "1.0.2801";
        ctx.default_window_icon = assets::default_window_icon();
        ctx.grants = test_grants();
        ctx.assets = std::make_unique<platform::AssetTable>(test_assets());
        auto app = platform::Builder()
                       .on_menu_event([](const platform::App&, const std::string& id) {
                           std::lock_guard lock(menu_mutex);
                           menu_ids.push_back(id);
                       })
                       .build(std::move(ctx), out.backend);
        if (!app) {
            ADD_FAILURE() << app.error();
            return out;
        }
        out.app = std::make_shared<platform::App>(*app);
        return out;
    }();
    return e;
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Each round drains the pending events, asks done(), then looks at the clock. So done() is
    // asked at least once even with a zero limit, and a condition met in the last round still
    // counts.
    for (;;) {
        while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        // Wait for the next event (or a short while, for conditions that other threads change).
        g_usleep(1000);
    }
}

nlohmann::json js(const platform::Window& w, const std::string& script) {
    auto r = platform::gtk::eval_with_result(w, script);
    // This fails the test even when js() is called from a pump_until condition, so a polled script
    // must not throw while its page is still getting ready.
    if (!r) {
        ADD_FAILURE() << "script failed: " << r.error() << "\n" << script;
        return nullptr;
    }
    // The last argument turns parse exceptions off: text that is not JSON gives a discarded value.
    return nlohmann::json::parse(*r, nullptr, false);
}

bool wait_page(const platform::Window& w, const std::string& suffix) {
    // Asked of the web view itself: a script sent while a page is being
    // replaced can be lost with the old page.
    return pump_until([&] {
        auto view = w.native_view();
        if (!view) return false;
        auto* wv = WEBKIT_WEB_VIEW(*view);
        const char* uri = webkit_web_view_get_uri(wv);
        // The URI can already be the new one while the load is still running, hence both checks.
        // The suffix "/" fits any URL that ends in a slash.
        return uri && std::string_view(uri).ends_with(suffix) && !webkit_web_view_is_loading(wv);
    });
}

bool reload(const platform::Window& w) {
    auto view = w.native_view();
    if (!view) return false;
    auto* wv = WEBKIT_WEB_VIEW(*view);
    bool finished = false;
    // Connected before the reload starts, so the finish cannot be missed. The handler writes to
    // the local `finished`, so it has to be disconnected after a timeout too.
    gulong id = g_signal_connect(wv, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                                 }),
                                 &finished);
    webkit_web_view_reload(wv);
    bool ok = pump_until([&] { return finished; });
    g_signal_handler_disconnect(wv, id);
    return ok;
}

namespace {
std::vector<std::string>& opened() {
    static std::vector<std::string> labels;
    return labels;
}
}  // namespace

platform::Window open(platform::WindowDescription desc) {
    auto& e = env();
    if (!e.app) throw std::runtime_error("no application");
    auto w = e.app->build_window(std::move(desc));
    if (!w) throw std::runtime_error("building the window failed: " + w.error());
    opened().push_back(w->label());
    return *w;
}

void GtkTest::SetUp() { ASSERT_TRUE(env().app) << "the GTK test application could not be built"; }

void GtkTest::TearDown() {
    auto& e = env();
    // A test may have closed its window already; get_window then finds nothing and the label is
    // skipped. Without an app the list is empty, so e.app is not dereferenced.
    for (const auto& label : opened()) {
        if (auto w = e.app->get_window(label)) (void)platform::gtk::close(*w);
    }
    // Waiting here frees the labels, so the next test can open "main" again.
    EXPECT_TRUE(pump_until([&] {
        for (const auto& label : opened())
            if (e.app->get_window(label)) return false;
        return true;
    }));
    opened().clear();
}

struct PageServer::Impl {
    httplib::Server server;
    std::thread thread;
};

PageServer::PageServer(std::string html) : impl_(std::make_unique<Impl>()) {
    impl_->server.Get(".*",
                      [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); });
    // Bound here and not on the thread, so url() has the real port once the constructor returns.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

PageServer::~PageServer() {
    impl_->server.stop();
    // The thread works on impl_->server, so it has to end before impl_ is released.
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string PageServer::url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

}  // namespace gtktest
