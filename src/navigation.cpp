#include "navigation.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "clock.hpp"
#include "diag.hpp"
#include "engine_client.hpp"
#include "engine_state.hpp"
#include "platform/url.hpp"

namespace main_ {

namespace {

// The mints of one window's filter in the last span, oldest first.
class MintBudget {
public:
    enum class Answer { Mint, FirstRefusal, Refusal };

    explicit MintBudget(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    /// Mint when the window has not had its share yet (the mint is then
    /// counted); else a refusal, the first of a burst or a later one.
    Answer take() {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        while (!mints_.empty() && now - mints_.front() >= mint_window_span) mints_.pop_front();
        if (mints_.size() < mints_per_span) {
            mints_.push_back(now);
            refusing_ = false;
            return Answer::Mint;
        }
        return std::exchange(refusing_, true) ? Answer::Refusal : Answer::FirstRefusal;
    }

private:
    const std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::deque<std::chrono::steady_clock::time_point> mints_;
    bool refusing_ = false;
};

}  // namespace

platform::NavigationFilter reconnect_navigation(const platform::App& app, std::string label) {
    auto budget = std::make_shared<MintBudget>(clock_of(app));
    return [app, label = std::move(label), budget](const std::string& target) -> bool {
        auto link = app.state<SettingsLink>();
        auto conn = link ? link->get() : std::nullopt;
        if (!conn) return true;
        auto url = platform::parse_web_url(target);
        // An address the filter cannot read might be the engine's bare root.
        if (!url) return false;
        if (!same_origin(*url, conn->base)) return true;
        // As web views parse URLs, an http URL's empty path is "/".
        auto path = url->path();
        if (path != "/" && !path.empty()) return true;
        if (has_query_pair(*url, "token")) return true;

        if (auto answer = budget->take(); answer != MintBudget::Answer::Mint) {
            if (answer == MintBudget::Answer::FirstRefusal)
                diag::write("[shell] window \"" + label +
                            "\" keeps going back to the engine's root; no new window link for up to " +
                            std::to_string(mint_window_span.count()) + "s\n");
            return false;
        }
        if (auto minted = mint_window(conn->base, conn->bearer)) {
            if (label == "settings") append_query_pair(*minted, "window", "settings");
            if (auto window = app.get_window(label)) (void)window->navigate(std::string(minted->buffer()));
        }
        return false;
    };
}

platform::WindowDescription engine_window(const platform::App& app, std::string label, platform::WindowContent content,
                                          std::string title, platform::LogicalSize inner,
                                          platform::LogicalSize min_inner) {
    platform::WindowDescription desc;
    desc.on_navigation = reconnect_navigation(app, label);
    desc.label = std::move(label);
    desc.content = std::move(content);
    desc.title = std::move(title);
    desc.title_bar = platform::TitleBarStyle::Overlay;
    desc.hidden_title = true;
    desc.traffic_light_inset = platform::LogicalPosition{20, 26};
    desc.inner_size = inner;
    desc.min_inner_size = min_inner;
    desc.resizable = true;
    return desc;
}

}  // namespace main_
