// What every backend's window must answer alike, because `Window` checks it
// before the backend sees it. Run on the fake and on GTK with the same cases.
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/window.hpp"
#include "platform/window_state.hpp"

namespace cv_testing {

struct WindowSizeCase {
    const char* name;
    platform::LogicalSize size;
    bool valid;
};

inline std::vector<WindowSizeCase> window_size_cases() {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {
        {"ordinary", {700, 500}, true},
        {"fractions round to whole pixels", {640.6, 480.4}, true},
        {"one pixel", {1, 1}, true},
        {"not a number", {nan, 500}, false},
        {"infinite", {700, inf}, false},
        {"minus infinity", {-inf, 500}, false},
        {"negative", {-700, 500}, false},
        {"zero", {700, 0}, false},
        {"below one pixel", {0.4, 500}, false},
        {"past the largest extent", {700, platform::max_window_extent * 2}, false},
        {"beyond every integer type", {1e300, 1e300}, false},
    };
}

/// `set_size` over the table: valid sizes become the inner size (whole
/// logical pixels times the scale), invalid ones fail alike and change nothing.
inline void expect_set_size_checks(const platform::Window& w) {
    for (const auto& c : window_size_cases()) {
        SCOPED_TRACE(c.name);
        const auto before = w.inner_size();
        ASSERT_TRUE(before) << before.error();
        const auto scale = w.scale_factor();
        ASSERT_TRUE(scale);
        const auto r = w.set_size(c.size);
        ASSERT_EQ(r.has_value(), c.valid) << (r ? "" : r.error());
        const auto after = w.inner_size();
        ASSERT_TRUE(after);
        if (c.valid) {
            EXPECT_EQ(after->width, static_cast<unsigned>(std::lround(c.size.width) * *scale));
            EXPECT_EQ(after->height, static_cast<unsigned>(std::lround(c.size.height) * *scale));
        } else {
            EXPECT_EQ(r.error(), "invalid window size");
            EXPECT_EQ(after->width, before->width);
            EXPECT_EQ(after->height, before->height);
        }
    }
}

/// A damaged saved size (zero, or past any window) is left out of a restore
/// and the window keeps its size; the call itself still succeeds.
inline void expect_bad_saved_sizes_are_skipped(const platform::Window& w) {
    const struct {
        const char* name;
        platform::PhysicalSize size;
    } cases[] = {
        {"zero width", {0, 400}},
        {"zero height", {400, 0}},
        {"past the largest extent", {4000000000u, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = w.inner_size();
        ASSERT_TRUE(before);
        auto g = w.geometry();
        ASSERT_TRUE(g);
        g->size = c.size;
        EXPECT_TRUE(w.apply_geometry(*g, platform::state_flags::size));
        const auto after = w.inner_size();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->width, before->width);
        EXPECT_EQ(after->height, before->height);
    }
}

/// The native view is a toolkit object: refused on any thread but the main one.
inline void expect_native_view_only_on_the_main_thread(const platform::Window& w) {
    std::expected<void*, std::string> elsewhere;
    std::thread([&] { elsewhere = w.native_view(); }).join();
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "the native view is used on the main thread only");
}

/// Every call on a closed window fails with the same text, from any thread.
inline void expect_closed_window_refuses(const platform::Window& w) {
    ASSERT_TRUE(w.closed());
    const std::string closed = "the window \"" + w.label() + "\" is closed";
    auto check = [&](const char* what, const auto& r) {
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), closed) << what;
    };
    auto all = [&] {
        check("eval", w.eval("1"));
        check("navigate", w.navigate("https://example.com/"));
        check("show", w.show());
        check("focus", w.focus());
        check("inner_size", w.inner_size());
        check("scale_factor", w.scale_factor());
        check("set_size", w.set_size({700, 500}));
        check("geometry", w.geometry());
        check("apply_geometry", w.apply_geometry({}, platform::state_flags::all));
    };
    all();
    check("native_view", w.native_view());
    std::thread(all).join();
}

}  // namespace cv_testing
