/*
 * Checks three small pieces of preview flow control by driving them with plain seconds and reading
 * their public fields. KavroPreviewCadence admits source times onto a 1/30 s grid.
 * KavroPreviewSendGate wraps a cadence and holds one token until that frame is completed.
 * KavroPreviewRateMeter reports frames per second once a window of at least a second closes.
 */
#include "preview/KavroPreviewCadence.h"
#include "preview/KavroPreviewRateMeter.h"
#include "preview/KavroPreviewSendGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

// One step of the 30 Hz grid, about 33.3 ms.
constexpr double I = 1.0 / 30.0;

TEST(KavroPreviewCadenceTest, AdmitsOnAThirtyHertzGridWithOneMillisecondSlack)
{
    KavroPreviewCadence cadence;
    const struct {
        double t;
        bool admitted;
        double nextDue;
    } steps[] = {
        { 0, true, I },
        { 0.010, false, I },
        { 0.0330, true, 2 * I },
        { 0.0334, false, 2 * I },
        { 0.2, true, I + I + 5 * I },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.t);
        EXPECT_EQ(cadence.admit(step.t), step.admitted);
        ASSERT_TRUE(cadence.nextDue);
        EXPECT_NEAR(*cadence.nextDue, step.nextDue, 1e-12);
        // Every time in this table is recorded here, admitted or refused, unlike the refusals in
        // the next test.
        EXPECT_EQ(cadence.lastSourceTime, step.t);
    }
    EXPECT_NEAR(*cadence.nextDue, 7.0 / 30.0, 1e-12);
}

TEST(KavroPreviewCadenceTest, RefusesTimesThatDoNotMoveForwardWithoutChange)
{
    KavroPreviewCadence cadence;
    ASSERT_TRUE(cadence.admit(1.0));
    const KavroPreviewCadence before = cadence;
    // Equal, earlier, infinite and NaN times are all refused and leave both fields as they were.
    for (double t : { 1.0, 0.5, -0.5, std::numeric_limits<double>::infinity(), std::nan("") }) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(cadence.admit(t));
        EXPECT_EQ(cadence.nextDue, before.nextDue);
        EXPECT_EQ(cadence.lastSourceTime, before.lastSourceTime);
    }
    KavroPreviewCadence fresh;
    // Negative zero compares equal to zero, so a fresh cadence takes it, while a negative time is
    // refused even as the first sample.
    EXPECT_TRUE(fresh.admit(-0.0));
    EXPECT_FALSE(KavroPreviewCadence().admit(-1e-9));
}

TEST(KavroPreviewCadenceTest, SteadyThirtyFivePerSecondInputGivesThirtyAdmissions)
{
    KavroPreviewCadence cadence;
    int admitted = 0;
    // 350 inputs at 35 per second span ten seconds, and the grid caps admissions at 30 per second,
    // so about 300 get through.
    for (int i = 0; i < 350; ++i)
        admitted += cadence.admit(i / 35.0) ? 1 : 0;
    EXPECT_NEAR(admitted, 300, 1);
}

TEST(KavroPreviewSendGateTest, OneFrameInFlight)
{
    KavroPreviewSendGate gate;
    const auto first = gate.admit(0);
    ASSERT_TRUE(first);
    // Blocked even though the cadence would admit, and the time is not recorded.
    EXPECT_FALSE(gate.admit(1.0));
    EXPECT_EQ(gate.cadence.lastSourceTime, 0.0);
    gate.complete(QUuid::createUuid());
    // A token this gate did not issue does not free it.
    EXPECT_FALSE(gate.admit(2.0));
    gate.complete(*first);
    EXPECT_FALSE(gate.activeToken);
    const auto second = gate.admit(3.0);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    gate.complete(*second);
    // Freed, but the cadence refuses a time too early for the next slot.
    EXPECT_FALSE(gate.admit(3.01));
    EXPECT_FALSE(gate.activeToken);
}

TEST(KavroPreviewRateMeterTest, MeasuresOverWindowsOfAtLeastOneSecond)
{
    KavroPreviewRateMeter meter;
    for (double t : { 0.0, 0.25, 0.5, 0.75 })
        EXPECT_FALSE(meter.record(t)) << t;
    const auto rate = meter.record(1.0);
    ASSERT_TRUE(rate);
    // The record at 0.0 opens the window without counting, and the next four each count, so the
    // window closing at 1.0 gives 4 frames over 1 s.
    EXPECT_DOUBLE_EQ(*rate, 4.0);
    EXPECT_EQ(meter.windowStart, 1.0);
    EXPECT_EQ(meter.frameCount, 0);

    // NaN is ignored and leaves the window untouched.
    EXPECT_FALSE(meter.record(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(meter.windowStart, 1.0);
    EXPECT_FALSE(meter.record(1.5));
    EXPECT_EQ(meter.frameCount, 1);
    // An earlier time restarts the window.
    EXPECT_FALSE(meter.record(0.5));
    EXPECT_EQ(meter.windowStart, 0.5);
    EXPECT_EQ(meter.frameCount, 0);
    meter.reset();
    EXPECT_FALSE(meter.windowStart);
    EXPECT_FALSE(meter.record(10));
    // The window opened at 10 has counted one frame by 12, and 1 frame over 2 s is 0.5.
    EXPECT_EQ(meter.record(12), 0.5);
}

} // namespace
} // namespace kavro
