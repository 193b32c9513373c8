// The script bridge: the scripts a window's pages start with, the commands
// pages send through the bridge, and scripts evaluated for an answer.
#include <chrono>
#include <cstdio>
#include <future>

#include "gobject_ptr.hpp"
#include "page_scripts.hpp"
#include "web_window_internal.hpp"

namespace platform::gtk {

namespace {

// How long a page may take to answer an evaluation, and how often the loop
// wakes to notice that time run out when it waits on the main thread.
constexpr auto page_answer_limit = std::chrono::seconds(20);
constexpr guint page_answer_poll_ms = 50;

constexpr const char* drag_command = "plugin:window|start_dragging";
constexpr const char* maximize_command = "plugin:window|internal_toggle_maximize";

// Adds a script run at document start in the top frame: in the page's own
// world, or in the named one.
void add_script(WebKitUserContentManager* ucm, const std::string& source, const char* world = nullptr) {
    using ScriptPtr = std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)>;
    const ScriptPtr s(
        world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_unref);
    webkit_user_content_manager_add_script(ucm, s.get());
}

// A JavaScript string literal of `s`.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

glib::GObjectPtr<WebKitUserContentManager> WebWindow::content_manager(const WindowDescription& desc) {
    // The page's side of the bridge first, then the window's own scripts, in order.
    glib::GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
    connect(ucm.get(), "script-message-with-reply-received::clipvane",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) -> gboolean {
                if (auto self = self_of(data)) self->on_bridge_message(value, reply);
                else webkit_script_message_reply_return_error_message(reply, "the window is closed");
                return TRUE;
            }),
            weak_from_this());
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), "clipvane", bridge_world);
    add_script(ucm.get(), relay_script(), bridge_world);
    add_script(ucm.get(), drag_region_script(), bridge_world);
    add_script(ucm.get(), invoke_script());
    for (const auto& s : desc.init_scripts) add_script(ucm.get(), s);
    return ucm;
}

std::expected<std::string, std::string> WebWindow::eval_with_result(std::string script) {
    using Result = std::expected<std::string, std::string>;
    using Promise = std::promise<Result>;
    auto done = std::make_shared<Promise>();
    auto answer = done->get_future();
    auto started = on_main(
        [done = std::move(done), script = std::move(script)](WebWindow& w) {
            // As a function body, so that a promise is waited for.
            std::string body = "return await eval(" + json_string(script) + ");";
            webkit_web_view_call_async_javascript_function(
                w.view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
                +[](GObject* src, GAsyncResult* res, gpointer data) {
                    std::unique_ptr<std::shared_ptr<Promise>> p(static_cast<std::shared_ptr<Promise>*>(data));
                    GError* err = nullptr;
                    const glib::GObjectPtr<JSCValue> v(
                        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err));
                    glib::GErrorPtr err_holder(err);
                    if (!v) {
                        (*p)->set_value(std::unexpected(err ? err->message : "evaluation failed"));
                        return;
                    }
                    glib::GCharPtr json(jsc_value_to_json(v.get(), 0));
                    (*p)->set_value(std::string(json ? json.get() : "null"));
                },
                new std::shared_ptr<Promise>(done));
        },
        false);
    if (!started) return std::unexpected(started.error());
    // A page replaced while it evaluates may never answer.
    const auto limit = std::chrono::steady_clock::now() + page_answer_limit;
    if (backend_->loop->on_main_thread()) {
        // Keep the loop turning while the page answers; a timer wakes the
        // loop now and then so the time limit is seen even when all is quiet.
        guint wake = g_timeout_add(
            page_answer_poll_ms, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < limit)
            g_main_context_iteration(nullptr, TRUE);
        g_source_remove(wake);
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return std::unexpected("the page did not answer");
    } else if (answer.wait_until(limit) != std::future_status::ready) {
        return std::unexpected("the page did not answer");
    }
    try {
        return answer.get();
    } catch (const std::future_error&) { return std::unexpected(closed_error()); }
}

void WebWindow::set_bridge_observer(std::function<void(const BridgeCall&)> observer) {
    std::lock_guard lock(mutex_);
    bridge_observer_ = std::move(observer);
}

void WebWindow::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string command;
    if (jsc_value_is_string(value)) {
        glib::GCharPtr s(jsc_value_to_string(value));
        command = s ? s.get() : "";
    } else if (jsc_value_is_object(value)) {
        const glib::GObjectPtr<JSCValue> cmd(jsc_value_object_get_property(value, "cmd"));
        if (cmd && jsc_value_is_string(cmd.get())) {
            glib::GCharPtr s(jsc_value_to_string(cmd.get()));
            command = s ? s.get() : "";
        }
    }
    if (command.empty()) {
        webkit_script_message_reply_return_error_message(reply, "malformed bridge call: no command");
        return;
    }

    // The calling page is the one committed in the window: a page being
    // replaced keeps its own origin until the next one has arrived.
    PageOrigin origin;
    std::function<void(const BridgeCall&)> observer;
    {
        std::lock_guard lock(mutex_);
        origin = page_origin(committed_url_);
        observer = bridge_observer_;
    }
    bool allowed = app_->context().grants.allows(command, label_, origin);
    if (observer) observer(BridgeCall{command, label_, origin, allowed});
    if (!allowed) {
        std::string why = "command \"" + command + "\" is not allowed for window \"" + label_ + "\" and this page";
        webkit_script_message_reply_return_error_message(reply, why.c_str());
        return;
    }
    if (command == drag_command) {
        start_dragging();
    } else if (command == maximize_command) {
        toggle_maximize();
    } else {
        std::string why = "command \"" + command + "\" is not available";
        webkit_script_message_reply_return_error_message(reply, why.c_str());
        return;
    }
    const glib::GObjectPtr<JSCValue> null(jsc_value_new_null(jsc_value_get_context(value)));
    webkit_script_message_reply_return_value(reply, null.get());
}

}  // namespace platform::gtk
