/*
 * Tests the trimming functions, which move one boundary of a section and rebuild the clip list
 * around it. apply returns a Change holding the rebuilt list, the moved section before and after,
 * the boundary and the affected range, or nothing when the move is refused. allowedRange gives the
 * span a boundary may move within. The last test ties the two together: apply refuses exactly the
 * inputs for which allowedRange has no range. Expected lists are compared through rowsOf rows of
 * id, start, end, kept flag and an optional reason text.
 */
#include "review/KavroClipTrimming.h"
#include "review/tests/ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro::KavroClipTrimming {
namespace {

using reviewtest::clip;
using reviewtest::Row;
using reviewtest::rowsOf;

// A quiet NaN, fed in as a frame duration, a clip end, a source duration and a requested time to
// reach the invalid-input paths.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// One frame at 30 per second; clamped edges are expected one such frame short, e.g. 8 - frame ≈
// 7.967.
constexpr double frame = 1.0 / 30;
// The largest qint64 id, used to check that new ids do not go past it: the case below expects the
// new removed piece to get id 1.
constexpr qint64 largestID = std::numeric_limits<qint64>::max();

// Each case moves one boundary and checks the whole rebuilt list and the affected range. For
// example, "given-up time" moves the end of kept [0, 10] to 7, giving kept [0, 7] plus a new
// removed section [7, 10] with id 2 and affected range [0, 10].
TEST(KavroClipTrimming, MovesTable)
{
    // The reason texts rows may carry: on the moved section, on a neighbour whose touching edge
    // moved with it, and on a piece made from given-up time.
    const QString trimmed = trimmedReason;
    const QString shared = sharedBoundaryReason;
    const QString removed = removedByTrimReason;
    struct Case {
        const char* name;
        QList<ReviewClip> clips;
        qint64 id;
        Boundary boundary;
        double time;
        double duration;
        QList<Row> rows;
        SecondsRange affected;
    };
    // In "past the source end" the affected range is [0, 7], so it does not include clip 3 even
    // though the rebuild cuts it back from 10.5 to 10.
    const Case cases[] = {
        { "a touching kept neighbour moves along", { clip(1, 0, 5, true), clip(2, 5, 8, true) }, 1, Boundary::end, 3, 8,
          { { 1, 0, 3, true, trimmed }, { 2, 3, 8, true, shared } }, { 0, 8 } },
        { "a touching removed neighbour takes the time", { clip(1, 0, 5, true), clip(2, 5, 8, false) }, 1,
          Boundary::end, 3, 8, { { 1, 0, 3, true, trimmed }, { 2, 3, 8, false, shared } }, { 0, 8 } },
        { "given-up time becomes a new removed section", { clip(1, 0, 10, true) }, 1, Boundary::end, 7, 10,
          { { 1, 0, 7, true, trimmed }, { 2, 7, 10, false, removed } }, { 0, 10 } },
        { "a start moved into a removed section cuts it, not the kept one before",
          { clip(1, 0, 2, true), clip(2, 2, 5, false), clip(3, 5, 8, true) }, 3, Boundary::start, 3, 8,
          { { 1, 0, 2, true }, { 2, 2, 3, false }, { 3, 3, 8, true, trimmed } }, { 2, 8 } },
        { "a request past the next kept section is clamped a frame before its end",
          { clip(1, 0, 5, true), clip(2, 5, 8, true) }, 1, Boundary::end, 100, 8,
          { { 1, 0, 8 - frame, true, trimmed }, { 2, 8 - frame, 8, true, shared } }, { 0, 8 } },
        { "an end moved over a removed section to a kept one beyond",
          { clip(1, 0, 2, true), clip(2, 2, 5, false), clip(3, 5, 8, true) }, 1, Boundary::end, 6, 8,
          { { 1, 0, 6, true, trimmed }, { 3, 6, 8, true, shared } }, { 0, 8 } },
        { "a start moved back into a removed section shortens it under its own id",
          { clip(4, 0, 10, false), clip(7, 10, 12, true) }, 7, Boundary::start, 5, 12,
          { { 4, 0, 5, false }, { 7, 5, 12, true, trimmed } }, { 0, 12 } },
        { "a start moved later gives the time to the touching removed section",
          { clip(4, 0, 10, false), clip(7, 10, 12, true) }, 7, Boundary::start, 11, 12,
          { { 4, 0, 11, false, shared }, { 7, 11, 12, true, trimmed } }, { 0, 12 } },
        { "a section past the source end is cut back when the list is rebuilt",
          { clip(1, 0, 5, true), clip(2, 5, 7, false), clip(3, 7, 10.5, true) }, 1, Boundary::end, 4, 10,
          { { 1, 0, 4, true, trimmed }, { 2, 4, 7, false, shared }, { 3, 7, 10, true } }, { 0, 7 } },
        { "ids at both ends of the range", { clip(std::numeric_limits<qint64>::min(), 0, 2, false),
                                              clip(largestID, 2, 10, true) },
          largestID, Boundary::end, 7, 10,
          { { std::numeric_limits<qint64>::min(), 0, 2, false }, { largestID, 2, 7, true, trimmed },
            { 1, 7, 10, false, removed } },
          { 2, 10 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame length doubles as the clamp distance, so the request for 100 ends at 8 -
        // frame.
        const std::optional<Change> change = apply(c.id, c.boundary, c.time, c.clips, c.duration, frame);
        ASSERT_TRUE(change);
        EXPECT_EQ(rowsOf(change->clips), c.rows);
        EXPECT_EQ(change->affectedRange, c.affected);
        EXPECT_EQ(change->boundary, c.boundary);
        // The last given clip with the moved id becomes the expected "before"; every case contains
        // that id, so the pointer is set by the time it is dereferenced.
        const ReviewClip* before = nullptr;
        for (const ReviewClip& given : c.clips)
            before = given.id == c.id ? &given : before;
        EXPECT_EQ(change->before, *before);
        // "after" must be the clip with the same id in the rebuilt list.
        const auto after = std::find_if(change->clips.begin(), change->clips.end(),
                                        [&](const ReviewClip& moved) { return moved.id == c.id; });
        EXPECT_EQ(change->after, *after);
    }
}

// Checks how transcripts, words and flags carry over when sections are split or shortened.
TEST(KavroClipTrimming, PiecesKeepOrLoseTheirWords)
{
    const QList<PhoneAutoEditWord> said { { QStringLiteral("hello"), 1, 2, 0.9 } };
    // With word timing (even an empty list) a piece keeps its transcript and
    // words; without, it loses the transcript and gains the note once.
    const QList<ReviewClip> clips { clip(1, 0, 5, true), clip(2, 5, 8, false, QList<PhoneAutoEditWord> {}, "empty list"),
                                    clip(3, 8, 10, true, said, "hello", QStringLiteral("Check.")) };
    // Clip 1 has no word timing, so its shortened form drops its transcript and gets
    // missingTimingNote as its flag. Clip 2, whose empty word list still counts as timing, keeps
    // its text and gets no flag.
    std::optional<Change> change = apply(1, Boundary::end, 3, clips, 10, frame);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->after.transcript, QString());
    EXPECT_EQ(change->after.flag, missingTimingNote);
    EXPECT_EQ(change->clips.at(1).transcript, QStringLiteral("empty list"));
    EXPECT_EQ(change->clips.at(1).words, QList<PhoneAutoEditWord> {});
    EXPECT_EQ(change->clips.at(1).flag, std::nullopt);
    // A second trim of the same section leaves the flag equal to the note alone; it is not added
    // twice.
    change = apply(1, Boundary::end, 2, change->clips, 10, frame);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->after.flag, missingTimingNote);

    // A start moved later with nothing touching it: the new removed piece
    // carries the section's words.
    ReviewClip trimmedBefore = clip(3, 8, 10, true, said, "hello", QStringLiteral("Check."));
    // With an original start set, the expectations below show the trimmed section coming back with
    // originalStart cleared.
    trimmedBefore.originalStart = 7.5;
    // Clip 1 ends at 7, so nothing touches start 8. The start moves to 9, and the given-up [8, 9]
    // becomes a new removed piece with id 4, one past the largest id 3. That piece copies the
    // section's words and transcript, and the section keeps its own flag because it has words.
    change = apply(3, Boundary::start, 9, { clip(1, 0, 7, true), trimmedBefore }, 10, frame);
    ASSERT_TRUE(change);
    EXPECT_EQ(rowsOf(change->clips), (QList<Row> { { 1, 0, 7, true }, { 4, 8, 9, false, removedByTrimReason },
                                                   { 3, 9, 10, true, trimmedReason } }));
    EXPECT_EQ(change->clips.at(1).words, said);
    EXPECT_EQ(change->clips.at(1).transcript, QStringLiteral("hello"));
    EXPECT_EQ(change->after.originalStart, std::nullopt);
    EXPECT_EQ(change->after.flag, QStringLiteral("Check."));

    // A flag without the note gets it after one space.
    change = apply(1, Boundary::end, 4, { clip(1, 0, 5, true, std::nullopt, "x", QStringLiteral("Look.")) }, 5, frame);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->after.flag, QStringLiteral("Look. ") + missingTimingNote);
}

// Asking for the boundary's current time returns the list in its given, unsorted order, with
// before equal to after and the affected range just the section's own span.
TEST(KavroClipTrimming, UnmovedBoundaryGivesTheListUnchanged)
{
    const QList<ReviewClip> clips { clip(2, 5, 8, true), clip(1, 0, 5, true) };
    const std::optional<Change> change = apply(1, Boundary::end, 5, clips, 8, frame);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->before, clips.at(1));
    EXPECT_EQ(change->after, clips.at(1));
    EXPECT_EQ(change->clips, clips);
    EXPECT_EQ(change->affectedRange, (SecondsRange { 0, 5 }));
}

// Checks the movement bounds, and fallback or refusal for every malformed input.
TEST(KavroClipTrimming, AllowedRanges)
{
    // Kept [0, 2], removed [2, 5], kept [5, 8] in an 8 s source.
    const QList<ReviewClip> three { clip(1, 0, 2, true), clip(2, 2, 5, false), clip(3, 5, 8, true) };
    struct Case {
        const char* name;
        QList<ReviewClip> clips;
        qint64 id;
        Boundary boundary;
        double duration;
        double frameDuration;
        std::optional<SecondsRange> range;
    };
    // A start stays a frame after the previous kept start and a frame before its own end, and an
    // end stays a frame before the next kept end. Frame durations of 0, below 0, above 1 s or NaN
    // give the same range as 1/30 s, while exactly 1 s is used as given (5 + 1 = 6). In "no room
    // left" a frame past 0.02 would pass 0.03 - frame, so there is no range.
    const Case cases[] = {
        { "a start reaches a frame after the previous kept start", three, 3, Boundary::start, 8, frame,
          SecondsRange { frame, 8 - frame } },
        { "an end reaches a frame before the next kept end", three, 1, Boundary::end, 8, frame,
          SecondsRange { frame, 8 - frame } },
        { "an end without a kept section after reaches the source end", three, 3, Boundary::end, 8, frame,
          SecondsRange { 5 + frame, 8 } },
        { "frame duration 0", three, 3, Boundary::end, 8, 0, SecondsRange { 5 + frame, 8 } },
        { "frame duration negative", three, 3, Boundary::end, 8, -0.5, SecondsRange { 5 + frame, 8 } },
        { "frame duration above 1 s", three, 3, Boundary::end, 8, 1.5, SecondsRange { 5 + frame, 8 } },
        { "frame duration NaN", three, 3, Boundary::end, 8, nan, SecondsRange { 5 + frame, 8 } },
        { "frame duration 1 s", three, 3, Boundary::end, 8, 1, SecondsRange { 6, 8 } },
        { "a source shorter than a frame", { clip(1, 0, 0.02, true) }, 1, Boundary::end, 0.02, frame,
          SecondsRange { 0.02, 0.02 } },
        { "no room left", { clip(1, 0, 0.02, true), clip(2, 0.02, 0.03, true) }, 1, Boundary::end, 0.03, frame,
          std::nullopt },
        { "a missing id", three, 9, Boundary::end, 8, frame, std::nullopt },
        { "no sections", {}, 1, Boundary::end, 8, frame, std::nullopt },
        { "duplicate ids", { clip(1, 0, 2, true), clip(1, 2, 5, false) }, 1, Boundary::end, 8, frame, std::nullopt },
        { "overlapping sections", { clip(1, 0, 3, true), clip(2, 2, 5, false) }, 1, Boundary::end, 8, frame,
          std::nullopt },
        { "a negative start", { clip(1, -1, 3, true) }, 1, Boundary::end, 8, frame, std::nullopt },
        { "a NaN end", { clip(1, 0, nan, true) }, 1, Boundary::end, 8, frame, std::nullopt },
        { "an infinite end", { clip(1, 0, std::numeric_limits<double>::infinity(), true) }, 1, Boundary::end, 8,
          frame, std::nullopt },
        { "a start at the source end", { clip(1, 0, 8, true), clip(2, 8, 9, false) }, 1, Boundary::end, 8, frame,
          std::nullopt },
        { "an empty section", { clip(1, 2, 2, true) }, 1, Boundary::end, 8, frame, std::nullopt },
        { "a NaN source duration", three, 1, Boundary::end, nan, frame, std::nullopt },
        { "a zero source duration", three, 1, Boundary::end, 0, frame, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<SecondsRange> range = allowedRange(c.id, c.boundary, c.clips, c.duration, c.frameDuration);
        ASSERT_EQ(range.has_value(), c.range.has_value());
        if (range) {
            EXPECT_DOUBLE_EQ(range->lower, c.range->lower);
            EXPECT_DOUBLE_EQ(range->upper, c.range->upper);
        }
        // apply refuses exactly where there is no range
        EXPECT_EQ(apply(c.id, c.boundary, 1, c.clips, c.duration, c.frameDuration).has_value(), range.has_value());
    }
    // A non-finite requested time is refused even though the boundary has a valid range.
    EXPECT_FALSE(apply(1, Boundary::end, nan, three, 8, frame));
    EXPECT_FALSE(apply(1, Boundary::end, std::numeric_limits<double>::infinity(), three, 8, frame));
}

// Checks timeline sorting and how fresh ids are picked.
TEST(KavroClipTrimming, TimelineOrderAndIDs)
{
    QList<ReviewClip> clips { clip(5, 2, 3, true), clip(3, 0, 1, true), clip(2, 2, 4, false), clip(1, 2, 2.5, true) };
    // Sorting is by start; the three clips starting at 2 come out in ascending id order (1, 2, 5),
    // not by end.
    sortInTimelineOrder(clips);
    EXPECT_EQ(rowsOf(clips), (QList<Row> { { 3, 0, 1, true }, { 1, 2, 2.5, true }, { 2, 2, 4, false },
                                           { 5, 2, 3, true } }));

    struct Case {
        QSet<qint64> ids;
        qint64 next;
    };
    // Expected next ids: one past the largest non-negative id, or 1 when there is none. When the
    // largest is the qint64 maximum, the lowest free id from 1 is used instead ({max, 1, 2} gives
    // 3).
    const Case cases[] = {
        { {}, 1 },
        { { -4, 7 }, 8 },
        { { -4 }, 1 },
        { { largestID }, 1 },
        { { largestID, 1, 2 }, 3 },
        { { std::numeric_limits<qint64>::min(), 0 }, 1 },
    };
    // Each call must also insert the id it returns, so the set grows by one.
    for (const Case& c : cases) {
        QSet<qint64> ids = c.ids;
        EXPECT_EQ(nextFreeID(ids), c.next);
        EXPECT_TRUE(ids.contains(c.next));
        EXPECT_EQ(ids.size(), c.ids.size() + 1);
    }
    // Because the returned id is inserted, repeated calls count upward: 4, then 5.
    QSet<qint64> ids { 3 };
    EXPECT_EQ(nextFreeID(ids), 4);
    EXPECT_EQ(nextFreeID(ids), 5);
    // Only ids of 0 or above are kept, so negative ones, including the qint64 minimum, drop out.
    EXPECT_EQ(nonNegativeIDs({ -4, 0, 7, std::numeric_limits<qint64>::min() }), (QSet<qint64> { 0, 7 }));
}

} // namespace
} // namespace kavro::KavroClipTrimming
