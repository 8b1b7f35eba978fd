/*
 * Checks that playbackTicks converts seconds into ticks at 60000 per second, rounding to the
 * nearest tick. NaN and infinity become 0, and huge finite values clamp to the int64 limits. Also
 * checks PlayableSource's cut duration.
 */
#include "media/PreviewPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

TEST(PlaybackTicksTest, RoundsToTheNearestTickAndNeverOverflows)
{
    struct Case {
        double seconds;
        int64_t ticks;
    };
    const Case cases[] = {
        {0.0, 0},
        {1.0, 60000},
        {0.1, 6000},             // 0.1 * 60000 is 5999.999…: truncation would lose a tick
        {0.7, 42000},
        {1.0 / 60000.0, 1},
        {-3.0, -180000},
        {std::nan(""), 0},
        {std::numeric_limits<double>::infinity(), 0},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(playbackTicks(c.seconds), c.ticks) << c.seconds;
}

TEST(PlayableSourceTest, CutDurationIsTheEndOfTheLastRange)
{
    PlayableSource whole;
    EXPECT_FALSE(whole.isCut());
    EXPECT_EQ(whole.cutDuration(), 0);

    PlayableSource cut;
    cut.videoRanges = {{0, 60000, 0}, {120000, 150000, 60000}, {300000, 420000, 90000}};
    EXPECT_TRUE(cut.isCut());
    // The last range starts at 90000 on the cut and lasts 420000 − 300000 = 120000 ticks, so the
    // cut ends at 210000.
    EXPECT_EQ(cut.cutDuration(), 210000);
}

} // namespace
} // namespace kavro
