/*
 * Checks the conversion between civil dates and days counted from 1970-01-01, then the two texts
 * that show a Unix time as local time. The text cases build their moments with days_from_civil, so
 * they depend on the conversion tested first.
 */
#include "kivoro/core/base/date_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {

TEST(DateTime, CivilDatesAndDaysConvertBothWays) {
    struct Case {
        std::int64_t days;
        CivilDate date;
    };
    // Covers both century rules: 2000 has a February 29, while in 2100 day 47540 is February 28
    // and 47541 is already March 1.
    const Case cases[] = {{0, {1970, 1, 1}},    {-1, {1969, 12, 31}},  {11016, {2000, 2, 29}}, {11017, {2000, 3, 1}},
                          {-719468, {0, 3, 1}}, {20456, {2026, 1, 3}}, {47540, {2100, 2, 28}}, {47541, {2100, 3, 1}}};
    for (const Case& c : cases) {
        EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days) << c.days;
        const CivilDate back = civil_from_days(c.days);
        EXPECT_EQ(back.year, c.date.year) << c.days;
        EXPECT_EQ(back.month, c.date.month) << c.days;
        EXPECT_EQ(back.day, c.date.day) << c.days;
    }
    for (std::int64_t d = -800000; d <= 800000; d += 997) {
        const CivilDate c = civil_from_days(d);
        ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d);
    }
    EXPECT_EQ(days_from_civil(2025, 2, 30), days_from_civil(2025, 3, 2));  // counts on past the month's end
}

TEST(DateTime, TheTwoLocalTimeTextsShowOneMoment) {
    // The expected texts hold only in UTC, so this has to come before the first formatting call.
    kivoro::testing::use_utc_as_local_time();
    const std::int64_t t = days_from_civil(2026, 1, 3) * 86400 + 16 * 3600 + 5 * 60;
    EXPECT_EQ(month_name_time_text(t), "Jan 3, 2026 4:05 PM");
    EXPECT_EQ(numeric_date_time_text(t), "1/3/2026 4:05 PM");
    EXPECT_EQ(numeric_date_time_text(days_from_civil(2026, 1, 3) * 86400 + 30), "1/3/2026 12:00 AM");
    // A moment too large for a calendar date gives no text.
    EXPECT_EQ(month_name_time_text(std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(numeric_date_time_text(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

}  // namespace
}  // namespace kivoro::core
