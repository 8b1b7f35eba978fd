/*
 * Checks that SystemClock counts wall time in seconds from 2001-01-01 UTC and that its uptime
 * follows real time. Also checks that ManualClock moves only through advance and setNow, which
 * keep uptime apart from wall time.
 */
#include "base/Clock.h"

#include <QtCore/QDateTime>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kavro {
namespace {

TEST(Clock, SystemClockCountsFromTheReferenceDate)
{
    const SystemClock clock;
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    const double expected = static_cast<double>(reference.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    // The 2-second tolerance absorbs the time between computing the expectation and reading the
    // clock.
    EXPECT_NEAR(clock.now().timeIntervalSinceReferenceDate(), expected, 2.0);

    const double before = clock.uptime();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double after = clock.uptime();
    // The bound sits below the 20 ms slept to leave room for clock granularity.
    EXPECT_GE(after - before, 0.015);
    EXPECT_LT(after - before, 5.0);
}

TEST(Clock, ManualClockMovesOnlyWhenTold)
{
    const Date start = Date::fromTimeIntervalSinceReferenceDate(1000.0);
    ManualClock clock(start, 5.0);
    Clock& asClock = clock;
    EXPECT_EQ(asClock.now(), start);
    EXPECT_EQ(asClock.uptime(), 5.0);

    clock.advance(2.5);
    // advance moves both clocks by the same amount, so uptime goes from 5.0 to 7.5.
    EXPECT_EQ(asClock.now() - start, 2.5);
    EXPECT_EQ(asClock.uptime(), 7.5);

    // A wall-clock change does not move the monotonic clock, in either direction.
    const Date earlier = Date::fromTimeIntervalSinceReferenceDate(10.0);
    clock.setNow(earlier);
    EXPECT_EQ(asClock.now(), earlier);
    EXPECT_EQ(asClock.uptime(), 7.5);

    // Uptime never runs backwards.
    clock.advance(-3.0);
    // The negative advance moved neither clock.
    EXPECT_EQ(asClock.uptime(), 7.5);
    EXPECT_EQ(asClock.now(), earlier);
}

} // namespace
} // namespace kavro
