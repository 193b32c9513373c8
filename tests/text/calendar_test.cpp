// ISO 8601 dates on the standard library's calendar.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "text/calendar.hpp"

namespace {

using namespace std::chrono;

// Each moment is checked in two forms, with the closing "Z" and without it; the first 19
// characters are the date, the "T" and the time.
TEST(Calendar, UtcTextOfWholeSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1772357400, "2026-03-01T09:30:00Z"},
        // Leap days: every fourth year, not 1900, but 2000 and the year 0.
        {951782400, "2000-02-29T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {951868800, "2000-03-01T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {-2203891201, "1900-02-28T23:59:59Z"},
        {-2203891200, "1900-03-01T00:00:00Z"},
        {-62162121600, "0000-02-29T00:00:00Z"},
        // Year boundaries, before 1970 too.
        {946684799, "1999-12-31T23:59:59Z"},
        {946684800, "2000-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-31536001, "1968-12-31T23:59:59Z"},
        {-2208988800, "1900-01-01T00:00:00Z"},
        // The ends of four-digit years, and the far future between.
        {-62167219200, "0000-01-01T00:00:00Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calendar::utc_text(sys_seconds{seconds{c.seconds}}), c.text) << c.seconds;
        EXPECT_EQ(calendar::date_time_text(sys_seconds{seconds{c.seconds}}), std::string(c.text).substr(0, 19))
            << c.seconds;
    }
}

// The first two values lie one second past either end of the range: 253402300799 is the last
// second of 9999, and -62167219200 the first of year 0. The expected answer is an empty optional,
// not a clipped or wrapped date.
TEST(Calendar, YearsFourDigitsCannotHoldHaveNoText) {
    // Beyond chrono's own years too, where a date would wrap around.
    const std::int64_t outside[] = {253402300800,           -62167219201,  1'000'000'000'000'000,
                                    -1'000'000'000'000'000, INT64_MAX / 2, INT64_MIN / 2};
    for (auto s : outside) EXPECT_EQ(calendar::utc_text(sys_seconds{seconds{s}}), std::nullopt) << s;
}

// Dropping means rounding down, not towards zero. One nanosecond before 1970 belongs to 23:59:59
// of the day before; cutting towards zero would give 1970-01-01T00:00:00Z.
TEST(Calendar, FractionsOfASecondAreDropped) {
    struct Case {
        sys_time<nanoseconds> at;
        const char* text;
    };
    const Case cases[] = {
        {sys_time<nanoseconds>{nanoseconds{999'999'999}}, "1970-01-01T00:00:00Z"},
        {sys_time<nanoseconds>{nanoseconds{-1}}, "1969-12-31T23:59:59Z"},
        {sys_time<nanoseconds>{seconds{951868799} + milliseconds{999}}, "2000-02-29T23:59:59Z"},
        {sys_time<nanoseconds>{seconds{946684800} - microseconds{1}}, "1999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(calendar::utc_text(c.at), c.text) << c.text;
    // Uses milliseconds because 64-bit nanoseconds since 1970 run out in 2262. A fraction after
    // the last second of 9999 must still give text, while the next whole second has none.
    EXPECT_EQ(calendar::utc_text(sys_time<milliseconds>{seconds{253402300799} + milliseconds{999}}),
              "9999-12-31T23:59:59Z");
    EXPECT_EQ(calendar::utc_text(sys_time<milliseconds>{seconds{253402300800}}), std::nullopt);
}

// TZ belongs to the whole process, so the test puts it back at the end, and tzset makes the C
// library read it again after each change.
TEST(Calendar, LocalTextFollowsTheZoneAtThatMoment) {
    // A zone given by rule, so no zone database is needed: UTC-5, UTC-4 in summer.
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset
    // variable apart from an empty one, so the right state is restored.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    EXPECT_EQ(calendar::local_date_time_text(sys_seconds{seconds{0}}), "1969-12-31T19:00:00");
    // Noon UTC is 08:00 in July and 07:00 in January, so the offset has to come from the moment
    // being written, not from the time the test runs.
    EXPECT_EQ(calendar::local_date_time_text(sys_days{2024y / July / 1} + 12h), "2024-07-01T08:00:00");
    EXPECT_EQ(calendar::local_date_time_text(sys_days{2024y / January / 15} + 12h), "2024-01-15T07:00:00");
    if (before) ::setenv("TZ", before->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(Calendar, ValidDates) {
    struct Case {
        // The fields are wider than chrono's own, so that out-of-range numbers reach the function
        // intact. Cut to a byte, 257 would become 1; cut to 16 bits, 65536 + 2024 would become
        // 2024, and each of those dates would look valid.
        int year;
        unsigned month, day;
        bool valid;
    };
    const Case cases[] = {
        {2024, 2, 29, true},
        {2023, 2, 29, false},
        {1900, 2, 29, false},
        {2000, 2, 29, true},
        {0, 2, 29, true},
        {2024, 4, 31, false},
        {2024, 12, 31, true},
        {2024, 1, 0, false},
        {2024, 0, 1, false},
        {2024, 13, 1, false},
        {9999, 12, 31, true},
        // Values that chrono would keep in a byte or 16 bits and so wrap to a valid date.
        {2024, 257, 1, false},
        {2024, 1, 257, false},
        {65536 + 2024, 1, 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(calendar::is_valid_date(c.year, c.month, c.day), c.valid) << c.year << "-" << c.month << "-" << c.day;
}

}  // namespace
