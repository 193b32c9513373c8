#include "text/calendar.hpp"

#include <time.h>

#include <string_view>

namespace calendar {

namespace {
using namespace std::chrono;

constexpr sys_seconds first_second{sys_days{year{0} / January / 1}};
constexpr sys_seconds end_second{sys_days{year{10000} / January / 1}};

// `value` as `width` decimal digits at `out`; the value has no more.
char* put_digits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// The text of `t`, with `zone` after it. A "fetch" writes one for each of thousands of records,
// where the formatted printing of the C library cost more than reading the record.
std::optional<std::string> text_of(sys_seconds t, std::string_view zone) {
    // The range check comes first: chrono's years end at 32767, and days
    // beyond them give no meaningful date.
    if (t < first_second || t >= end_second) return std::nullopt;
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{t - day};
    char buf[24];
    char* p = put_digits(buf, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(date.month()), 2);
    *p++ = '-';
    p = put_digits(p, static_cast<unsigned>(date.day()), 2);
    *p++ = 'T';
    p = put_digits(p, static_cast<unsigned>(time.hours().count()), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned>(time.minutes().count()), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<unsigned>(time.seconds().count()), 2);
    std::string text(buf, p);
    text += zone;
    return text;
}

}  // namespace

std::optional<std::string> date_time_text(sys_seconds t) { return text_of(t, {}); }

std::optional<std::string> utc_text(sys_seconds t) { return text_of(t, "Z"); }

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
