/*
 * Checks the gesture policy that turns clicks and scroll-wheel deltas into prompter actions.
 * Clicks are counted and resolve only at or after a deadline of the last click's time plus the
 * click interval: one pauses, two resume and three or more restart. A scroll with a usable delta
 * drops any pending clicks and yields a scroll action in points. The static `scrolledProgress`
 * adds points over a measured height to a progress value and limits the result to 0...1.
 */
#include "coordination/KavroPrompterGesturePolicy.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(GesturePolicyTest, ClickIntervalFallsBackToHalfASecond)
{
    // A system interval that is zero, negative or non-finite falls back to 0.5; the deadline is
    // the click time plus the interval, for example 10 + 0.3 = 10.3.
    const std::pair<double, double> cases[] = { { 0.3, 0.3 }, { 0, 0.5 }, { -1, 0.5 }, { kNaN, 0.5 }, { kInf, 0.5 } };
    for (const auto& [system, interval] : cases) {
        SCOPED_TRACE(system);
        KavroPrompterGesturePolicy policy(system);
        EXPECT_EQ(policy.clickInterval(), interval);
        policy.registerClick(1, 10);
        EXPECT_EQ(policy.deadline(), 10 + interval);
    }
}

// The second click at 100.25 moves the deadline from 100.5 to 100.75, and the count is capped at
// three, so five clicks restart like three.
TEST(GesturePolicyTest, ClicksResolveOnceAfterTheDeadlineByTheirCappedCount)
{
    struct Case {
        int count;
        std::optional<KavroPrompterAction> action;
    };
    const Case cases[] = {
        { 1, KavroPrompterAction::pause() },
        { 2, KavroPrompterAction::resume() },
        { 3, KavroPrompterAction::restart() },
        { 5, KavroPrompterAction::restart() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        KavroPrompterGesturePolicy policy(0.5);
        policy.registerClick(1, 100); // the mouse-down of the first click
        policy.registerClick(c.count, 100.25);
        EXPECT_EQ(policy.clickCount(), std::min(c.count, 3));
        EXPECT_EQ(policy.resolveClicks(100.5), std::nullopt); // the first click's deadline was moved
        // A NaN time resolves nothing and leaves the pending clicks in place.
        EXPECT_EQ(policy.resolveClicks(kNaN), std::nullopt);
        EXPECT_FALSE(policy.isEmpty());
        // Resolution happens exactly at the deadline (100.25 + 0.5) and clears the policy, so the
        // later call at 200 finds nothing.
        EXPECT_EQ(policy.resolveClicks(100.75), c.action);
        EXPECT_TRUE(policy.isEmpty());
        EXPECT_EQ(policy.resolveClicks(200), std::nullopt);
    }
}

TEST(GesturePolicyTest, ClicksWithoutACountOrTimeAreNotRegistered)
{
    // Zero or negative counts and non-finite times leave the policy empty, with no deadline to
    // resolve.
    KavroPrompterGesturePolicy policy;
    policy.registerClick(0, 1);
    policy.registerClick(-2, 1);
    policy.registerClick(1, kNaN);
    policy.registerClick(1, kInf);
    EXPECT_TRUE(policy.isEmpty());
    EXPECT_EQ(policy.resolveClicks(1000), std::nullopt);
}

// Precise deltas are used as they are, line deltas count 20 points each, and the sign is flipped:
// -2 lines give 40 points. Either way the magnitude is capped at 600, so 50 lines (1000) and -700
// give 600. Zero, signed zero and non-finite deltas give no action.
TEST(GesturePolicyTest, ScrollDistancesAndWhatTheyDoToPendingClicks)
{
    struct Case {
        double deltaY;
        bool precise;
        std::optional<double> points; // none: no action, pending click kept
    };
    const Case cases[] = {
        { -5, true, 5 },
        { 2.5, true, -2.5 },
        { -700, true, 600 },
        { -2, false, 40 },
        { 1, false, -20 },
        { -3, false, 60 },
        { 50, false, -600 },
        { 1e308, false, -600 },
        { 0, true, std::nullopt },
        { -0.0, false, std::nullopt },
        { kNaN, true, std::nullopt },
        { kInf, false, std::nullopt },
        { -kInf, true, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.deltaY << (c.precise ? " precise" : " lines"));
        KavroPrompterGesturePolicy policy(0.5);
        policy.registerClick(1, 10);
        const std::optional<KavroPrompterAction> action = policy.scroll(c.deltaY, c.precise);
        if (c.points) {
            EXPECT_EQ(action, KavroPrompterAction::scroll(*c.points));
            EXPECT_TRUE(policy.isEmpty()); // the click before the scroll is dropped
            // The click at 10 would have resolved to a pause at 10.5; the scroll removed it.
            EXPECT_EQ(policy.resolveClicks(11), std::nullopt);
        } else {
            EXPECT_EQ(action, std::nullopt);
            // With no scroll action the pending click is untouched and resolves to a pause once
            // its deadline has passed.
            EXPECT_EQ(policy.resolveClicks(11), KavroPrompterAction::pause());
        }
    }
}

// Progress is `from + points / height` limited to 0...1: 0.5 - 100/1000 = 0.4. A height of 1 or
// less, or an infinite one, and non-finite points leave `from` merely limited. A non-finite `from`
// counts as 0, so NaN + 100/1000 gives 0.1. A huge step still ends at 1.
TEST(GesturePolicyTest, ScrolledProgressIsClampedAndNeedsAMeasuredHeight)
{
    struct Case {
        double from, points, height, expected;
    };
    const Case cases[] = {
        { 0.95, 200, 1000, 1.0 },
        { 0.5, -100, 1000, 0.4 },
        { 0.05, -200, 1000, 0.0 },
        { 0.5, 100, 1, 0.5 },
        { 0.5, 100, 0.5, 0.5 },
        { 0.5, 100, -1000, 0.5 },
        { 0.5, kNaN, 1000, 0.5 },
        { 0.5, kInf, 1000, 0.5 },
        { 0.5, 100, kInf, 0.5 },
        { 1.7, 0, 1, 1.0 },
        { -3, 0, 1000, 0.0 },
        { kNaN, 100, 1000, 0.1 },
        { kInf, 0, 1000, 0.0 },
        { 0.2, 1e308, 2, 1.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " + " << c.points << " / " << c.height);
        EXPECT_DOUBLE_EQ(KavroPrompterGesturePolicy::scrolledProgress(c.from, c.points, c.height), c.expected);
    }
}

} // namespace
} // namespace kavro
