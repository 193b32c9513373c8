#include "navigation.hpp"

#include "engine_client.hpp"
#include "engine_state.hpp"
#include "platform/url.hpp"

namespace main_ {

platform::NavigationFilter reconnect_navigation(const platform::App& app, std::string label) {
    return [app, label = std::move(label)](const std::string& target) -> bool {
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
