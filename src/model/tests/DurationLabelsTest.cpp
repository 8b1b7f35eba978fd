/*
 * Tests the two duration labels. The first shows minutes and two-digit seconds, truncated. The
 * second adds milliseconds rounded half away from zero. Both are checked with negative, not-finite
 * and very large inputs.
 */
#include "model/DurationLabels.h"

#include <gtest/gtest.h>

#include <limits>
#include <utility>

namespace kavro {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(DurationLabelsTest, MinutesAndTwoDigitSeconds)
{
    // Seconds are truncated, so 59.9 shows 0:59, and minutes grow past 59. Negative, NaN and
    // infinite inputs all give 0:00. Both 1e12 and 1e300 give 16666666:39, which is 999,999,999
    // seconds.
    const std::pair<double, const char*> cases[] = {
        { 0, "0:00" },
        { 59.9, "0:59" },
        { 60, "1:00" },
        { 61.999, "1:01" },
        { 3'600, "60:00" },
        { -5, "0:00" },
        { -0.0, "0:00" },
        { kNaN, "0:00" },
        { kInf, "0:00" },
        { -kInf, "0:00" },
        { 1e12, "16666666:39" },
        { 1e300, "16666666:39" },
        { std::numeric_limits<double>::denorm_min(), "0:00" },
    };
    for (const auto& [seconds, label] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(formatMinutesSeconds(seconds), QLatin1String(label));
    }
}

TEST(DurationLabelsTest, MillisecondsRoundHalvesAwayFromZero)
{
    // Halves round up: 0.0005 becomes .001 and 0.0025 becomes .003. The rounding carries, so
    // 59.9996 becomes 1:00.000.
    const std::pair<double, const char*> cases[] = {
        { 0, "0:00.000" },
        { 0.0005, "0:00.001" },     // exactly half a millisecond: away from zero
        { 0.0025, "0:00.003" },     // half-to-even would give .002
        { 0.0004, "0:00.000" },
        { 61.25, "1:01.250" },
        { 59.9996, "1:00.000" },    // the rounding carries into the minutes
        { 3599.9995, "60:00.000" },
        { -1, "0:00.000" },
        { -0.0, "0:00.000" },
        { kNaN, "0:00.000" },
        { kInf, "0:00.000" },
        { -kInf, "0:00.000" },
        { 1e12, "16666666:39.000" },
        { 1e300, "16666666:39.000" },
    };
    for (const auto& [seconds, label] : cases) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(formatMinutesSecondsMillis(seconds), QLatin1String(label));
    }
}

} // namespace
} // namespace kavro
