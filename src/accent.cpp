#include "accent.hpp"

#include <algorithm>
#include <cmath>

namespace accent {

std::uint8_t channel(double component) noexcept {
    if (std::isnan(component)) return 0;
    double c = std::clamp(component, 0.0, 1.0);
    // std::round goes half away from zero, so 127.5 gives 128.
    return static_cast<std::uint8_t>(std::min(std::round(c * 255.0), 255.0));
}

std::string colour_text(const platform::Rgb& colour) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "#";
    for (double c : {colour.red, colour.green, colour.blue}) {
        auto v = channel(c);
        out += digits[v >> 4];
        out += digits[v & 0xF];
    }
    return out;
}

std::string script(const platform::Rgb& colour) {
    return "document.documentElement.style.setProperty('--accent', '" + colour_text(colour) + "');";
}

std::string script(const platform::App& app) {
    const auto& source = app.desktop().accent;
    if (!source) return "";
    auto colour = source->current();
    return colour ? script(*colour) : "";
}

void follow(const platform::App& app, platform::Window window) {
    const auto& source = app.desktop().accent;
    if (!source) return;
    // The observer is never removed, so it holds the window weakly: a closed
    // window is let go (its handlers hold the application, and the observer
    // lives in the backend the application holds), and later changes pass it by.
    source->follow([weak = window.weak()](std::optional<platform::Rgb> colour) {
        auto impl = weak.lock();
        if (colour && impl) (void)platform::Window(std::move(impl)).eval(script(*colour));
    });
}

}  // namespace accent
