// Calendar dates and the local-time texts the screens show: the one place
// that turns Unix seconds into a civil date or a local clock text. The local
// broken-down time comes from files::local_time_if_known. Pure but for the
// system's time zone; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivoro::core {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
};

// Days from 1970-01-01 to a proleptic Gregorian date, and back. A day
// beyond its month's end counts on into the next month.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// The local time of `unix_seconds` as "Jan 3, 2026 4:05 PM"; none when the
// system cannot place it.
std::optional<std::string> month_name_time_text(std::int64_t unix_seconds);
// The same as "1/3/2026 4:05 PM".
std::optional<std::string> numeric_date_time_text(std::int64_t unix_seconds);

}  // namespace kivoro::core
