#include "engine_output.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "capture_access.hpp"
#include "diag.hpp"
#include "engine_client.hpp"
#include "engine_log.hpp"
#include "text/text.hpp"
#include "engine_supervisor.hpp"
#include "import.hpp"
#include "json_text.hpp"
#include "platform/url.hpp"
#include "reveal.hpp"
#include "share.hpp"
#include "uninstall.hpp"

namespace main_ {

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
    using Action = std::function<void()>;
    return {
        [app](std::string_view l) -> Action {
            if (text::trim(l) != "clipvane:uninstall-request") return {};
            return [app] { uninstall::start(app); };
        },
        [app](std::string_view l) -> Action {
            const auto wish = capture_access::parse(l);
            if (!wish) return {};
            return [app, wish = *wish] { capture_access::request(app, wish.camera, wish.microphone); };
        },
        [app](std::string_view l) -> Action {
            if (text::trim(l) != "clipvane:choose-video") return {};
            return [app] { import_::choose(app); };
        },
        [](std::string_view l) -> Action {
            auto id = reveal::parse(l);
            if (!id) return {};
            return [id = std::move(*id)] { reveal::reveal(id); };
        },
        [app, main_window](std::string_view l) -> Action {
            auto req = share::parse(l);
            if (!req) return {};
            return [app, main_window, req = std::move(*req)] { share_on_main(app, main_window, req); };
        },
    };
}

void dispatch_control_lines(std::string_view text, const ControlLines& commands,
                            const std::function<void()>& before_acting) {
    auto lines = split_lines(text);
    bool acted = false;
    for (const auto* command : {&commands.uninstall_request, &commands.capture_access, &commands.choose_video,
                                &commands.reveal_photo, &commands.share}) {
        if (!*command) continue;
        for (auto line : lines) {
            auto action = (*command)(line);
            if (!action) continue;
            if (!acted && before_acting) before_acting();
            acted = true;
            action();
            break;
        }
    }
}

namespace {

// The start-up link counts only when it leads to the engine itself: its
// parsed host (not the text it begins with) is 127.0.0.1, it carries no user
// information, and its port is usable: port 0 is no port anything listens on.
// Anything else is silently no link.
bool is_engine_link(boost::urls::url_view link) {
    const auto port = engine_port(link);
    return link.host_type() == boost::urls::host_type::ipv4 &&
           link.host_ipv4_address() == boost::urls::ipv4_address::loopback() && !link.has_userinfo() && port &&
           *port != 0;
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
    auto body = json_text({{"token", *token}});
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

// Every control line names its command after this; lines without it are not
// offered to the commands.
constexpr std::string_view control_mark = "clipvane:";

// Where the mark next occurs in `text` from `from` on; npos when nowhere. One
// search over an event's lines rather than one per line: the mark is rare.
std::size_t find_control_mark(std::string_view text, std::size_t from) noexcept {
    // The toolkit's search ignores letter case; the mark counts only as written.
    static const text::NeedleSet mark{{std::string(control_mark)}};
    for (auto found = mark.find(text, from); found; found = mark.find(text, found->at + 1))
        if (text.substr(found->at).starts_with(control_mark)) return found->at;
    return std::string_view::npos;
}

// Above this many bytes the gathered log lines are written before the event's
// last line, so a batch of long lines never grows the buffer without bound.
// A batch of the sidecar's usual size goes out in one write.
constexpr std::size_t log_flush_bytes = platform::CommandEvents::batch_bytes;

// The task's log lines, gathered so that one event's lines go out in one
// write. Flushed before the task writes or sets off anything else, so the
// log keeps the order in which things happened.
class EngineLog {
public:
    EngineLog() { text_.reserve(log_flush_bytes + 1024); }
    ~EngineLog() { flush(); }
    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    /// The lines that follow, when given as lines of `batch`, are pieces of
    /// it: the batch is searched once for what may need hiding, not each line.
    void begin_batch(std::string_view batch) {
        batch_ = batch;
        next_.reset();
    }
    /// Logs `text`, which is a piece of the batch when `of_batch` says so.
    void line(std::string_view text, bool of_batch) {
        // A secret learnt since the last line (the bootstrap's, or another
        // thread's) is hidden from this line on; what was gathered before is
        // searched for it once more as it goes out.
        if (!redactor_.current()) {
            flush();
            redactor_ = engine_log::Redactor();
            next_.reset();
        }
        text_.append("[engine] ");
        const auto trimmed = text::trim_end(text);
        if (of_batch && nothing_to_hide(trimmed)) text_.append(trimmed);
        else redactor_.append(text_, trimmed);
        text_.push_back('\n');
        if (text_.size() >= log_flush_bytes) flush();
    }
    void error(std::string_view text) {
        flush();
        diag::write("[engine] error: " + engine_log::redact(text) + "\n");
    }
    void flush() {
        if (text_.empty()) return;
        diag::write(text_, redactor_.secrets());
        text_.clear();
        // What one very long line needed is not kept for the lines after it.
        if (text_.capacity() > 2 * log_flush_bytes) {
            std::string().swap(text_);
            text_.reserve(log_flush_bytes + 1024);
        }
    }

private:
    // Whether `piece` of the batch holds nothing to hide: the batch's next
    // secret or key, from the piece's start on, begins after it.
    bool nothing_to_hide(std::string_view piece) {
        const auto begin = static_cast<std::size_t>(piece.data() - batch_.data());
        if (!next_ || *next_ < begin) next_ = redactor_.next(batch_, begin);
        return *next_ >= begin + piece.size();
    }

    std::string text_;
    engine_log::Redactor redactor_;
    std::string_view batch_;
    std::optional<std::size_t> next_;  // see `nothing_to_hide`; npos when nothing is left
};

// One output line as text: the bytes themselves when they are UTF-8 (the
// usual case, without a copy), else their lossy decoding kept in `repaired`.
std::string_view decoded(std::string_view bytes, std::string& repaired) {
    if (text::is_utf8(bytes)) return bytes;
    repaired = text::to_utf8_lossy(bytes);
    return repaired;
}

// Logs an event and nothing more: what comes after the engine's end.
void log_only(EngineLog& log, const platform::CommandEvent& event) {
    using Kind = platform::CommandEvent::Kind;
    if (event.kind == Kind::Error) log.error(event.data);
    if (event.kind != Kind::Stdout && event.kind != Kind::Stderr) return;
    std::string repaired;
    for (std::size_t i = 0; i < event.line_count(); ++i) log.line(decoded(event.line(i), repaired), false);
    log.flush();
}

}  // namespace

void engine_bootstrap(platform::App app, platform::Window main_window, std::unique_ptr<EngineEvents> events,
                      WindowOpened window_opened, std::shared_ptr<ExitedFlag> exited) {
    const auto commands = default_control_lines(app, main_window);
    engine_bootstrap(std::move(app), std::move(main_window), std::move(events), std::move(window_opened),
                     std::move(exited), commands);
}

void engine_bootstrap(platform::App app, platform::Window main_window, std::unique_ptr<EngineEvents> events,
                      WindowOpened window_opened, std::shared_ptr<ExitedFlag> exited, const ControlLines& commands) {
    bool opened = false;
    EngineLog log;
    std::string repaired;
    while (auto event = events->next()) {
        using Kind = platform::CommandEvent::Kind;
        switch (event->kind) {
            case Kind::Stdout:
            case Kind::Stderr: {
                // Checked once for the whole event: every line but the last
                // ends in an ASCII terminator, so each is UTF-8 when all of
                // them are. The mark is ASCII: a lossy decoding neither makes
                // nor breaks one.
                const std::string_view data = event->data;
                const bool all_utf8 = text::is_utf8(data);
                std::size_t mark = find_control_mark(data, 0);
                log.begin_batch(data);
                for (std::size_t i = 0; i < event->line_count(); ++i) {
                    const auto bytes = event->line(i);
                    const auto text = all_utf8 ? bytes : decoded(bytes, repaired);
                    log.line(text, all_utf8);
                    const std::size_t line_end = static_cast<std::size_t>(bytes.data() - data.data()) + bytes.size();
                    const bool marked = mark < line_end;
                    if (marked) mark = find_control_mark(data, line_end);
                    if (event->kind == Kind::Stderr) continue;
                    if (marked) dispatch_control_lines(text, commands, [&log] { log.flush(); });
                    if (!opened && engine_log::find_link(text)) {
                        log.flush();
                        opened = bootstrap(app, main_window, text);
                        // Stored after every attempt; release pairs with the watchdog's acquire.
                        window_opened->store(opened, std::memory_order_release);
                    }
                }
                log.flush();
                break;
            }
            case Kind::Error: log.error(event->data); break;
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
                while (auto later = events->next()) log_only(log, *later);
                return;
            }
        }
    }
}

}  // namespace main_
