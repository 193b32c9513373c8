#include "engine_output.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "capture_access.hpp"
#include "diag.hpp"
#include "engine_client.hpp"
#include "engine_log.hpp"
#include "engine_supervisor.hpp"
#include "import.hpp"
#include "platform/url.hpp"
#include "reveal.hpp"
#include "share.hpp"
#include "uninstall.hpp"

namespace {

// Lines of one event: split at line feeds, a carriage return before a line
// feed dropped, a last line without a line feed kept.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

void share_on_main(const platform::App& app, const platform::Window& main_window, share::ShareRequest req) {
    (void)app.run_on_main([app, main_window, req = std::move(req)] {
        auto view = main_window.native_view();
        if (!view) {
            diag::write("[shell] couldn't share: " + engine_log::redact(view.error()) + "\n");
            return;
        }
        share::show(app.desktop().share.get(), *view, req);
    });
}

}  // namespace

ControlLines default_control_lines(const platform::App& app, const platform::Window& main_window) {
    return {
        [app](std::string_view l) {
            if (engine_log::trim(l) != "clipvane:uninstall-request") return false;
            uninstall::start(app);
            return true;
        },
        [app](std::string_view l) {
            auto wish = capture_access::parse(l);
            if (!wish) return false;
            capture_access::request(app, wish->camera, wish->microphone);
            return true;
        },
        [app](std::string_view l) {
            if (engine_log::trim(l) != "clipvane:choose-video") return false;
            import_::choose(app);
            return true;
        },
        [](std::string_view l) {
            auto id = reveal::parse(l);
            if (!id) return false;
            reveal::reveal(std::move(*id));
            return true;
        },
        [app, main_window](std::string_view l) {
            auto req = share::parse(l);
            if (!req) return false;
            share_on_main(app, main_window, std::move(*req));
            return true;
        },
    };
}

void dispatch_control_lines(std::string_view text, const ControlLines& commands) {
    auto lines = split_lines(text);
    for (const auto* command : {&commands.uninstall_request, &commands.capture_access, &commands.choose_video,
                                &commands.reveal_photo, &commands.share}) {
        if (!*command) continue;
        for (auto line : lines)
            if ((*command)(line)) break;
    }
}

namespace {

// The start-up link counts only when it leads to the engine itself: its
// parsed host (not the text it begins with) is 127.0.0.1, it carries no user
// information, and its port is usable. Anything else is silently no link.
bool is_engine_link(boost::urls::url_view link) {
    return link.host_type() == boost::urls::host_type::ipv4 &&
           link.host_ipv4_address() == boost::urls::ipv4_address::loopback() && !link.has_userinfo() &&
           engine_port(link).has_value();
}

// Returns whether the main window now shows the engine's interface.
bool bootstrap(const platform::App& app, const platform::Window& main_window, std::string_view text) {
    auto link_text = engine_log::find_link(text);
    if (!link_text) return false;
    auto parsed = platform::parse_web_url(*link_text);
    if (!parsed || !is_engine_link(*parsed)) return false;
    boost::urls::url link = std::move(*parsed);
    auto token = query_value(link, "token");
    if (!token) return false;

    diag::add_secret(*token);
    auto body = nlohmann::json{{"token", *token}}.dump();
    auto reply = auth_request(link, "/api/auth/bootstrap", std::nullopt, body);
    if (!reply) return false;
    if (!reply->is_object() || !reply->contains("bearer") || !(*reply)["bearer"].is_string()) {
        diag::write("[shell] bootstrap reply had no bearer\n");
        return false;
    }
    auto bearer = (*reply)["bearer"].get<std::string>();
    diag::add_secret(bearer);

    auto minted = mint_window(link, bearer);
    if (!minted) {
        diag::write("[shell] could not mint a window link\n");
        return false;
    }
    auto base = link;
    base.remove_query();
    if (auto settings_link = app.state<SettingsLink>()) settings_link->set({std::move(base), bearer});
    if (auto menu = app.state<SettingsMenu>()) (void)menu->item.set_enabled(true);

    if (main_window.navigate(std::string(minted->buffer()))) return true;
    diag::write("[shell] could not open the engine window\n");
    return false;
}

}  // namespace

namespace {

// The log line of an output or error event; the output's text, or nothing.
std::optional<std::string> log_event(const platform::CommandEvent& event) {
    using Kind = platform::CommandEvent::Kind;
    if (event.kind == Kind::Error) {
        diag::write("[engine] error: " + engine_log::redact(event.data) + "\n");
        return std::nullopt;
    }
    if (event.kind != Kind::Stdout && event.kind != Kind::Stderr) return std::nullopt;
    auto text = engine_log::to_utf8_lossy(event.data);
    diag::write("[engine] " + engine_log::redact(engine_log::trim_end(text)) + "\n");
    return text;
}

}  // namespace

void engine_bootstrap(platform::App app, platform::Window main_window, platform::CommandEvents events,
                      WindowOpened window_opened, std::shared_ptr<ExitedFlag> exited) {
    bool opened = false;
    const auto commands = default_control_lines(app, main_window);
    while (auto event = events.recv()) {
        using Kind = platform::CommandEvent::Kind;
        switch (event->kind) {
            case Kind::Stdout:
            case Kind::Stderr: {
                auto text = *log_event(*event);
                if (event->kind == Kind::Stderr) break;
                dispatch_control_lines(text, commands);
                if (!opened) {
                    opened = bootstrap(app, main_window, text);
                    // Stored after every attempt; release pairs with the watchdog's acquire.
                    window_opened->store(opened, std::memory_order_release);
                }
                break;
            }
            case Kind::Error:
                log_event(*event);
                break;
            case Kind::Terminated: {
                exited->set();
                diag::write(std::string("[engine] exited: ") +
                            (event->code ? "Some(" + std::to_string(*event->code) + ")" : "None") + "\n");
                if (!opened) {
                    int code = event->code ? *event->code : -1;
                    call_page_hook(main_window,
                                   "window.engineExited && window.engineExited(" + std::to_string(code) + ")",
                                   window_opened);
                }
                // Helpers the engine started may still hold its pipes: what
                // they print is logged, never acted on.
                while (auto later = events.recv()) log_event(*later);
                return;
            }
        }
    }
}
