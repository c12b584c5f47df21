// How far away a time is, as the status shows it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "commands/status_report.h"
#include "test_namespace.h"

namespace torvexauth::test {
namespace {

using namespace torvexauth::driver;

// Each case pins the text for a signed distance in seconds: positive is ahead, negative is past,
// and the count is cut toward zero to whole units. So -59.9 reads 59 seconds, 86399 reads 23 hours
// rather than a day, and anything under a second reads just now.
TEST(RelativeTimeTest, WholeUnitsTowardZero) {
    struct Case {
        double seconds;
        std::string text;
    };
    const Case cases[] = {
        {0.0, "just now"},
        {-0.0, "just now"},
        {0.9, "just now"},
        {1, "in 1 second"},
        {-59.9, "59 seconds ago"},
        {-60, "1 minute ago"},
        {-31 * 60 - 5, "31 minutes ago"},
        {3599, "in 59 minutes"},
        {3600, "in 1 hour"},
        {86399, "in 23 hours"},
        {-47 * 3600 - 1, "47 hours ago"},
        {48 * 3600, "in 2 days"},
        {-400 * 86400.0, "400 days ago"},
        {std::numeric_limits<double>::infinity(), "in ages"},
        {-1e300, "ages ago"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(relativeTime(c.seconds), c.text);
    }
}

// calendarTime gives a value only for finite seconds the clock can hold: a large count of either
// sign gives one, while 1e300, NaN and negative infinity give none.
TEST(RelativeTimeTest, CalendarTimeOnlyWhereTheClockReaches) {
    EXPECT_TRUE(calendarTime(1714564800).has_value());
    EXPECT_TRUE(calendarTime(-1714564800).has_value());
    EXPECT_FALSE(calendarTime(1e300).has_value());
    EXPECT_FALSE(calendarTime(std::nan("")).has_value());
    EXPECT_FALSE(calendarTime(-std::numeric_limits<double>::infinity()).has_value());
}

}  // namespace
}  // namespace torvexauth::test
