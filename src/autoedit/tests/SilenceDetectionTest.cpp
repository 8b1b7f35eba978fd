/*
 * Tests PhoneSilenceAnalyzer's frame logic without media. keptRanges turns one level per frame,
 * plus a threshold and minimum silence, minimum clip and padding in seconds, into half-open kept
 * frame ranges, a keep flag per frame and the kept seconds. Invalid input yields Kept::empty(),
 * and mergeRanges clamps, sorts and joins ranges. Each case checks the ranges, then that the flags
 * and seconds agree with them.
 */
#include "autoedit/PhoneSilenceAnalyzer.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

using Range = PhoneSilenceAnalyzer::FrameRange;
using Kept = PhoneSilenceAnalyzer::KeptRanges;

// `frames` levels, loud (50) inside the given ranges and silent (0) elsewhere.
QList<float> levelsWithSpeech(qint64 frames, const QList<Range>& speech, float loud = 50)
{
    // Ranges are half-open, lower included and upper excluded; a range past `frames` would index
    // outside the list.
    QList<float> levels(frames, 0.0f);
    for (const Range& range : speech)
        for (qint64 i = range.lower; i < range.upper; ++i)
            levels[i] = loud;
    return levels;
}

TEST(SilenceDetectionTest, KeptRangesFollowTheSettings)
{
    // Minimum silence of 0.4 s at 30 fps is 12 frames, so a 12-frame quiet run is cut and an
    // 11-frame one is kept. 0.28 × 25 must count as 7 frames. Padding of 0.06 × 30 = 1.8 widens by
    // 2 frames. A minimum clip of 0.2 s is 6 frames. At 29.97 fps, 0.4 s is 11.988 frames and the
    // 12-frame gap is cut. Threshold 0 and the 26.3 case show that a level equal to the threshold
    // counts as voiced.
    const struct {
        const char* name;
        QList<float> levels;
        double fps;
        double threshold, minimumSilence, minimumClip, padding;
        QList<Range> expected;
    } cases[] = {
        {"threshold 0 keeps every frame", QList<float>(40, 0.0f), 30, 0, 0.4, 0.2, 0, {{0, 40}}},
        {"a silent run of 12 frames at 0.4 s is cut", levelsWithSpeech(32, {{0, 10}, {22, 32}}), 30, 26, 0.4, 0, 0,
         {{0, 10}, {22, 32}}},
        {"a silent run of 11 frames at 0.4 s is kept", levelsWithSpeech(31, {{0, 10}, {21, 31}}), 30, 26, 0.4, 0, 0,
         {{0, 31}}},
        {"minimum silence longer than the recording cuts nothing", levelsWithSpeech(10, {{4, 5}}), 30, 26, 5, 0, 0,
         {{0, 10}}},
        {"0.28 s at 25 fps is 7 frames, not 8", levelsWithSpeech(27, {{0, 10}, {17, 27}}), 25, 26, 0.28, 0, 0,
         {{0, 10}, {17, 27}}},
        {"padding 0.06 at 30 fps widens by 2 frames, clipped at the ends", levelsWithSpeech(30, {{0, 3}, {20, 25}}),
         30, 26, 0.1, 0, 0.06, {{0, 5}, {18, 27}}},
        {"padded runs that touch become one", levelsWithSpeech(30, {{5, 10}, {14, 20}}), 30, 26, 0.1, 0, 0.06,
         {{3, 22}}},
        {"a run of 5 frames is shorter than a minimum clip of 0.2 s", levelsWithSpeech(30, {{10, 15}}), 30, 26, 0.1,
         0.2, 0, {}},
        {"a run of 6 frames is not", levelsWithSpeech(30, {{10, 16}}), 30, 26, 0.1, 0.2, 0, {{10, 16}}},
        // 26.3 in single precision lies just below 26.3: a level of 26.3f is voiced.
        {"the threshold is compared in single precision", QList<float>(20, 26.3f), 30, 26.3, 0.1, 0, 0, {{0, 20}}},
        {"fractional frame rate", levelsWithSpeech(60, {{0, 20}, {32, 60}}), 29.97, 26, 0.4, 0, 0,
         {{0, 20}, {32, 60}}},
        {"no voiced frame at all", QList<float>(30, 10.0f), 30, 26, 0.4, 0, 0.5, {}},
        {"a minimum clip longer than the recording drops everything", QList<float>(40, 0.0f), 30, 0, 0.05, 2, 0.5,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Kept kept = PhoneSilenceAnalyzer::keptRanges(c.levels, c.fps, c.threshold, c.minimumSilence,
                                                           c.minimumClip, c.padding);
        EXPECT_EQ(kept.ranges, c.expected);
        ASSERT_EQ(kept.keep.size(), c.levels.size());
        qint64 frames = 0;
        // Rebuilds the flags from the expected ranges and counts the kept frames, so keptSeconds
        // must be exactly that count over fps.
        for (qint64 i = 0; i < kept.keep.size(); ++i) {
            bool inside = false;
            for (const Range& range : c.expected)
                inside = inside || (i >= range.lower && i < range.upper);
            EXPECT_EQ(kept.keep[i], inside) << "frame " << i;
            frames += inside;
        }
        EXPECT_DOUBLE_EQ(kept.keptSeconds, double(frames) / c.fps);
    }

}

// Each case gives a result with an empty flag list, unlike valid input with no voiced frame, whose
// flags still cover every frame. Besides bad frame rates and non-finite levels, padding 0.6,
// threshold 61 and minimum silence 0.04 are refused.
TEST(SilenceDetectionTest, InvalidInputGivesTheEmptyResult)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const QList<float> levels(30, 40.0f);
    QList<float> withNaN = levels;
    withNaN[7] = std::numeric_limits<float>::quiet_NaN();
    QList<float> withInfinity = levels;
    withInfinity[0] = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        QList<float> levels;
        double fps;
        double threshold, minimumSilence, minimumClip, padding;
    } cases[] = {
        {"empty levels", {}, 30, 26, 0.4, 0.2, 0.06},
        {"fps 0", levels, 0, 26, 0.4, 0.2, 0.06},
        {"fps negative", levels, -30, 26, 0.4, 0.2, 0.06},
        {"fps NaN", levels, nan, 26, 0.4, 0.2, 0.06},
        {"fps infinite", levels, inf, 26, 0.4, 0.2, 0.06},
        {"a NaN level", withNaN, 30, 26, 0.4, 0.2, 0.06},
        {"an infinite level", withInfinity, 30, 26, 0.4, 0.2, 0.06},
        {"padding 0.6", levels, 30, 26, 0.4, 0.2, 0.6},
        {"threshold 61", levels, 30, 61, 0.4, 0.2, 0.06},
        {"minimum silence 0.04", levels, 30, 26, 0.04, 0.2, 0.06},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Kept kept = PhoneSilenceAnalyzer::keptRanges(c.levels, c.fps, c.threshold, c.minimumSilence,
                                                           c.minimumClip, c.padding);
        EXPECT_EQ(kept, Kept::empty());
        EXPECT_TRUE(kept.keep.isEmpty());
        EXPECT_EQ(kept.keptSeconds, 0);
    }
}

TEST(SilenceDetectionTest, MergingClampsSortsAndJoins)
{
    const struct {
        const char* name;
        QList<Range> ranges;
        qint64 frames;
        double fps;
        QList<Range> expected;
        double keptSeconds;
    } cases[] = {
        {"touching ranges join", {{5, 10}, {10, 12}}, 20, 30, {{5, 12}}, 7.0 / 30},
        {"ranges are clamped to the frames", {{-3, 2}, {8, 20}}, 10, 30, {{0, 2}, {8, 10}}, 4.0 / 30},
        {"any order, overlapping", {{8, 9}, {1, 4}, {3, 6}, {2, 3}}, 10, 10, {{1, 6}, {8, 9}}, 0.6},
        {"empty and outside ranges are dropped", {{4, 4}, {6, 3}, {12, 15}, {-5, -1}}, 10, 30, {}, 0},
        {"no frame rate gives no seconds", {{0, 5}}, 10, 0, {{0, 5}}, 0},
        {"no frames", {{0, 5}}, 0, 30, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ranges are clamped to 0…frames, empty or reversed ones are dropped, and the rest are
        // sorted and joined where they touch or overlap. keptSeconds is kept frames over fps, or 0
        // when fps is 0. For example, {1,4}, {3,6} and {2,3} at 10 fps join to {1,6}; with {8,9}
        // that makes 6 frames, 0.6 s.
        const Kept merged = PhoneSilenceAnalyzer::mergeRanges(c.ranges, c.frames, c.fps);
        EXPECT_EQ(merged.ranges, c.expected);
        EXPECT_EQ(merged.keep.size(), c.frames);
        qint64 kept = 0;
        for (bool k : merged.keep)
            kept += k;
        qint64 expectedFrames = 0;
        for (const Range& range : c.expected)
            expectedFrames += range.length();
        EXPECT_EQ(kept, expectedFrames);
        EXPECT_DOUBLE_EQ(merged.keptSeconds, c.keptSeconds);
    }
    // A negative count gives no frames rather than a failure.
    EXPECT_TRUE(PhoneSilenceAnalyzer::mergeRanges({{0, 5}}, -3, 30).keep.isEmpty());
}

} // namespace
} // namespace kavro
