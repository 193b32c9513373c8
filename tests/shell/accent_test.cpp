// The accent colour: channel conversion, the script, and following the
// desktop's changes on the fake backend.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "accent.hpp"
#include "support/shell_fixture.hpp"

using namespace std::chrono_literals;

// A component is scaled by 255 after limiting it to 0 to 1: 0.5 gives 127.5 and rounds to 128,
// 0.04 gives 10.2 and becomes 10. Infinities end at the nearest limit; NaN has none and needs its
// own rule.
TEST(Accent, ChannelClampsRoundsHalfAwayFromZeroAndMapsNaNToZero) {
    struct Case {
        double component;
        int channel;
    } cases[] = {
        {0.5, 128},
        {1.0, 255},
        {0.0, 0},
        {-0.2, 0},
        {1.3, 255},
        {0.04, 10},
        {171 / 255.0, 171},
        {127.4999 / 255.0, 127},
        {-0.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 255},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::nextafter(1.0, 2.0), 255},
    };
    for (auto c : cases) EXPECT_EQ(accent::channel(c.component), c.channel) << c.component;
}

// 0.5176 scales to 131.99, so 132 or "84". The "01" and "0A" pairs check that small channels keep
// their leading zero.
TEST(Accent, ScriptCarriesUpperCaseHexColour) {
    struct Case {
        platform::Rgb colour;
        const char* text;
    } cases[] = {
        {{0.0, 0.5176, 1.0}, "#0084FF"},
        {{171 / 255.0, 1 / 255.0, 0.04}, "#AB010A"},
        {{1.0, 1.0, 1.0}, "#FFFFFF"},
        {{std::nan(""), -3, 7}, "#0000FF"},
    };
    for (auto& c : cases) EXPECT_EQ(accent::colour_text(c.colour), c.text);
    EXPECT_EQ(accent::script(platform::Rgb{0.0, 0.5176, 1.0}),
              "document.documentElement.style.setProperty('--accent', '#0084FF');");
}

TEST(Accent, ScriptIsEmptyWithoutAColour) {
    ShellFixture f;
    auto& app = f.build();
    EXPECT_EQ(accent::script(app), "");
    f.backend().fake_accent().set(platform::Rgb{1, 0, 0});
    EXPECT_EQ(accent::script(app), "document.documentElement.style.setProperty('--accent', '#FF0000');");
}

TEST(Accent, FollowEvaluatesEachChangeAndIgnoresALostColour) {
    ShellFixture f;
    auto& app = f.build();
    auto w = app.build_window({.label = "w"});
    ASSERT_TRUE(w);
    accent::follow(app, *w);
    accent::follow(app, *w);  // a second window (or the same twice): one more observer
    auto& source = f.backend().fake_accent();
    ASSERT_EQ(source.followers(), 2u);

    source.change(platform::Rgb{0, 0, 1});
    source.change(std::nullopt);
    auto expected = "document.documentElement.style.setProperty('--accent', '#0000FF');";
    // Two observers each evaluate the blue change, giving two equal scripts; the lost colour adds
    // none, so the page keeps its last accent.
    EXPECT_EQ(f.window("w")->scripts(), (std::vector<std::string>{expected, expected}));

    // A closed window keeps its observer; the failed evaluation is ignored.
    f.window("w")->close();
    // Nothing is compared afterwards: the test passes if the observers return normally although
    // the window is closed.
    source.change(platform::Rgb{0, 1, 0});
}

// The inner scope drops the test's own handle, then the application and the backend let go of
// theirs. An observer holding a strong reference would keep the weak pointer from expiring. The
// final change checks that following copes with a window that no longer exists.
TEST(Accent, FollowingDoesNotKeepAClosedWindowAlive) {
    ShellFixture f;
    auto& app = f.build();
    std::weak_ptr<platform::fake::FakeWindow> held;
    {
        auto w = app.build_window({.label = "w"});
        ASSERT_TRUE(w);
        accent::follow(app, *w);
        held = f.window("w");
    }
    f.window("w")->close();         // the application forgets it
    f.backend().release_windows();  // and so does the backend
    EXPECT_TRUE(held.expired());
    f.backend().fake_accent().change(platform::Rgb{0, 1, 0});
}
