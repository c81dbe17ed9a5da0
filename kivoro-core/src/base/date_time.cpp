/*
 * Turns Unix seconds into local date texts, and converts between calendar dates and day counts
 * from 1970-01-01. The two text functions share one checked local time lookup and give nothing
 * when it fails. The two day functions are inverses that use integer arithmetic alone.
 */
#include "kivoro/core/base/date_time.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

#include "kivoro/files/files.hpp"

namespace kivoro::core {
namespace {

std::optional<std::tm> local_time_of(std::int64_t unix_seconds) {
    // time_t may be narrower than 64 bits, and the later cast would then change the value.
    if (unix_seconds < static_cast<std::int64_t>(std::numeric_limits<std::time_t>::min()) ||
        unix_seconds > static_cast<std::int64_t>(std::numeric_limits<std::time_t>::max()))
        return std::nullopt;
    const std::optional<std::tm> known = files::local_time_if_known(static_cast<std::time_t>(unix_seconds));
    // The month indexes a table of twelve names, so it is checked here.
    if (!known || known->tm_mon < 0 || known->tm_mon > 11) return std::nullopt;
    return known;
}

// Hours 0 and 12 both show as 12, and 13 shows as 1.
int twelve_hour(const std::tm& tm) { return tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12; }

const char* am_pm(const std::tm& tm) { return tm.tm_hour < 12 ? "AM" : "PM"; }

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969,
    // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to round down and keep yoe
    // within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365: for day 0, doe 135080 gives
    // 134991 / 365, which is 369.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    CivilDate out;
    out.day = doy - (153 * mp + 2) / 5 + 1;
    out.month = mp < 10 ? mp + 3 : mp - 9;
    out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2);
    return out;
}

std::optional<std::string> month_name_time_text(std::int64_t unix_seconds) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto tm = local_time_of(unix_seconds);
    if (!tm) return std::nullopt;
    char buf[80];
    std::snprintf(buf, sizeof buf, "%s %d, %lld %d:%02d %s", kMonths[tm->tm_mon], tm->tm_mday,
                  static_cast<long long>(tm->tm_year) + 1900, twelve_hour(*tm), tm->tm_min, am_pm(*tm));
    return buf;
}

std::optional<std::string> numeric_date_time_text(std::int64_t unix_seconds) {
    const auto tm = local_time_of(unix_seconds);
    if (!tm) return std::nullopt;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d/%lld %d:%02d %s", tm->tm_mon + 1, tm->tm_mday,
                  static_cast<long long>(tm->tm_year) + 1900, twelve_hour(*tm), tm->tm_min, am_pm(*tm));
    return buf;
}

}  // namespace kivoro::core
