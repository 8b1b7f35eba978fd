#include "testing/AsyncTest.h"

#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

// A measure that moves on its own (descriptors a flooded process holds) may
// reach its mark and drop back before the wait ends: the wait saw it reached.
TEST(SpinUntil, AConditionThatHeldOnceIsReportedHeldThoughItNoLongerHolds)
{
    int asked = 0;
    const auto heldOnlyOnTheThirdAsking = [&] { return ++asked == 3; };
    EXPECT_TRUE(spinUntil(heldOnlyOnTheThirdAsking, std::chrono::seconds(30)));
    EXPECT_GE(asked, 3);
    EXPECT_FALSE(spinUntil([] { return false; }, std::chrono::milliseconds(20)));
}

} // namespace
} // namespace kavro::testing
