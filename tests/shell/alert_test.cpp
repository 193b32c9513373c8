// What an alert shows of its texts, on the fake backend.
#include <gtest/gtest.h>

#include <string>

#include "alert.hpp"
#include "configuration.hpp"
#include "fake.hpp"
#include "temp_dir.hpp"

namespace {

using cv_testing::TempDir;

const std::string ellipsis = "\u2026";

std::string times(std::size_t n, std::string_view piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(AlertText, LongTextsAreCutAtACharacterBoundary) {
    constexpr std::size_t max = alert::max_shown_characters;
    static_assert(max == 10000);
    const std::string a9999 = times(max - 1, "a");
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"short", "Faster imports.", "Faster imports."},
        {"empty", "", ""},
        {"exactly_the_limit", times(max, "a"), times(max, "a")},
        {"one_past_the_limit", times(max + 1, "a"), times(max, "a") + ellipsis},
        // Characters are counted, not bytes: 2, 3 and 4 bytes each.
        {"two_byte_characters", times(max, "\u00e9"), times(max, "\u00e9")},
        {"two_byte_past", times(max + 1, "\u00e9"), times(max, "\u00e9") + ellipsis},
        {"three_byte_past", times(max + 5, "\u20ac"), times(max, "\u20ac") + ellipsis},
        {"four_byte_past", times(max + 1, "\U0001F3AC"), times(max, "\U0001F3AC") + ellipsis},
        // The last character kept is whole, whatever its length.
        {"cut_after_a_long_character", a9999 + "\U0001F3AC" + "xyz", a9999 + "\U0001F3AC" + ellipsis},
        {"cut_before_a_long_character", times(max, "a") + "\U0001F3AC", times(max, "a") + ellipsis},
        // NUL characters are dropped before counting.
        {"nul_not_counted", times(max, std::string("a\0", 2)), times(max, "a")},
        // An ill-formed sequence counts as the one character shown for it,
        // and a sequence cut short at the end is kept, never split further.
        {"ill_formed_counted_once", times(max, "\xff"), times(max, "\xff")},
        {"ill_formed_past", times(max + 1, "\xff"), times(max, "\xff") + ellipsis},
        {"truncated_sequence_at_the_cut", a9999 + "\xF0\x9F\x8E" + "b", a9999 + "\xF0\x9F\x8E" + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(alert::shown_text(c.text), c.shown);
    }
}

TEST(AlertText, EveryAlertShowsItsTextsBounded) {
    TempDir home;
    auto backend = std::make_shared<platform::fake::FakeBackend>(platform::fake::test_paths(home.path(), home.path()));
    auto app = platform::Builder().build(main_::inner(platform::AssetTable{}), backend);
    ASSERT_TRUE(app) << app.error();
    // The update server's notes may run to megabytes.
    std::string notes = "Clipvane 1.2.3 is available.\n\n" + times(3'000'000, "x");
    EXPECT_FALSE(alert::run(*app, times(20000, "m"), notes, {"Download", "Later"}));
    auto alerts = backend->fake_dialogs().alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, times(alert::max_shown_characters, "m") + ellipsis);
    EXPECT_EQ(alerts[0].informative, notes.substr(0, alert::max_shown_characters) + ellipsis);
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Download", "Later"}));
    app->release_windows();
}

}  // namespace
