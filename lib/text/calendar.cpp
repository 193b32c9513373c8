#include "text/calendar.hpp"

#include <time.h>

#include <cstdio>

namespace calendar {

namespace {
using namespace std::chrono;

constexpr sys_seconds first_second{sys_days{year{0} / January / 1}};
constexpr sys_seconds end_second{sys_days{year{10000} / January / 1}};
}  // namespace

std::optional<std::string> date_time_text(sys_seconds t) {
    // The range check comes first: chrono's years end at 32767, and days
    // beyond them give no meaningful date.
    if (t < first_second || t >= end_second) return std::nullopt;
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{t - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

std::optional<std::string> utc_text(sys_seconds t) {
    auto text = date_time_text(t);
    if (text) *text += 'Z';
    return text;
}

std::optional<std::string> local_date_time_text(sys_seconds t) {
    // The standard library of g++ 12 has no time-zone database: the system's
    // offset at that moment comes from the C library.
    const time_t c = static_cast<time_t>(t.time_since_epoch().count());
    struct tm tm {};
    if (!::localtime_r(&c, &tm)) return std::nullopt;
    return date_time_text(t + seconds{tm.tm_gmtoff});
}

bool is_valid_date(int y, unsigned m, unsigned d) {
    // chrono keeps a month and a day in one byte and a year in 16 bits: a
    // larger value would wrap to a valid one.
    if (y < -32767 || y > 32767 || m > 12 || d > 31) return false;
    return year_month_day{year{y}, month{m}, day{d}}.ok();
}

}  // namespace calendar
