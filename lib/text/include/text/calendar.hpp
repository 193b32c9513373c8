// Dates and times as ISO 8601 text ("2026-03-01T09:30:00Z"), on the standard
// library's calendar (proleptic Gregorian, as ISO 8601 counts).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace calendar {

/// "YYYY-MM-DDTHH:MM:SS" of `t`, with no zone. None outside the years 0000 to
/// 9999, which four digits cannot hold.
std::optional<std::string> date_time_text(std::chrono::sys_seconds t);

/// The same followed by "Z": `t` as a time in UTC.
std::optional<std::string> utc_text(std::chrono::sys_seconds t);

/// `t` in UTC; a fraction of a second is dropped (rounded down, so the
/// second before 1970 is 1969-12-31T23:59:59Z).
template <class Duration>
std::optional<std::string> utc_text(std::chrono::sys_time<Duration> t) {
    return utc_text(std::chrono::floor<std::chrono::seconds>(t));
}

/// "YYYY-MM-DDTHH:MM:SS" of `t` on the local clock (the system's time zone
/// at that moment), with no zone; none outside the years 0000 to 9999.
std::optional<std::string> local_date_time_text(std::chrono::sys_seconds t);

/// True when year-month-day names a day of the calendar (February 29 in leap
/// years only).
bool is_valid_date(int year, unsigned month, unsigned day);

}  // namespace calendar
