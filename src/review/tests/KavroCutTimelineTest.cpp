/*
 * Tests KavroCutTimeline, which is built from review sections and the source duration and plays
 * only the kept sections back to back. It maps a cut time to a source time with sourcePosition()
 * and a source time to a cut time with cutPosition(). The first test traces one small timeline
 * through both mappings, covering clamping, snapping out of removed spans and non-finite times.
 * The second checks which MappingError construction throws and which check wins when several
 * apply. The third checks, over 500 sections, that the two mappings invert each other.
 */
#include "review/KavroCutTimeline.h"
#include "review/tests/ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

using reviewtest::clip;
using Kind = KavroCutTimeline::MappingError::Kind;
using Position = KavroCutTimeline::Position;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Builds a timeline only to see whether construction throws, and returns the error's kind, or
// nullopt when the input is accepted. It also checks that each thrown message is the fixed text
// for its kind.
std::optional<Kind> failureOf(const QList<ReviewClip>& sections, double duration)
{
    try {
        KavroCutTimeline(sections, duration);
    } catch (const KavroCutTimeline::MappingError& error) {
        EXPECT_EQ(error.message(), KavroCutTimeline::MappingError::text(error.kind()));
        return error.kind();
    }
    return std::nullopt;
}

TEST(KavroCutTimeline, TwoKeptSectionsInTenSeconds)
{
    // Removed sections around and between; given out of order.
    const KavroCutTimeline timeline({ clip(2, 5, 6, true), clip(3, 2, 5, false), clip(1, 0, 2, true),
                                      clip(4, 6, 10, false) },
                                    10);
    // Segments are sorted by source time and hold only the kept sections. Each one lists the clip
    // id, its source span and then its span on the cut, so clip 2 (source 5–6) starts at cut 2,
    // right after clip 1's two seconds.
    EXPECT_EQ(timeline.segments(), (QList<KavroCutTimeline::Segment> { { 1, 0, 2, 0, 2 }, { 2, 5, 6, 2, 3 } }));
    struct Case {
        const char* name;
        double time;
        std::optional<Position> position;
    };
    // Cut time 2 is both the end of clip 1 and the start of clip 2, and it resolves to clip 2 at
    // source 5. Times outside the cut clamp to its ends without setting the snapped flag.
    const Case cutTimes[] = {
        { "inside the first", 1.5, Position { 1.5, 1.5, 1, false } },
        { "a segment's end is the next one's start", 2, Position { 5, 2, 2, false } },
        { "the end of the cut", 3, Position { 6, 3, 2, false } },
        { "past the end", 7, Position { 6, 3, 2, false } },
        { "negative", -1, Position { 0, 0, 1, false } },
        { "NaN", nan, std::nullopt },
        { "infinite", infinity, std::nullopt },
    };
    for (const Case& c : cutTimes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeline.sourcePosition(c.time), c.position);
    }
    // Source 3 lies in the removed 2–5 span and moves forward to the next kept start, 5. Source 8
    // lies after the last kept section and moves back to its end, 6. Both set the snapped flag,
    // but an exact end or a negative time does not.
    const Case sourceTimes[] = {
        { "inside the second", 5.5, Position { 5.5, 2.5, 2, false } },
        { "cut away: snaps forward", 3, Position { 5, 2, 2, true } },
        { "after the last: snaps back to the end", 8, Position { 6, 3, 2, true } },
        { "the last end itself", 6, Position { 6, 3, 2, false } },
        { "past the source", 12, Position { 6, 3, 2, true } },
        { "negative", -1, Position { 0, 0, 1, false } },
        { "NaN", nan, std::nullopt },
    };
    for (const Case& c : sourceTimes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timeline.cutPosition(c.time), c.position);
    }

    // Where kept sections touch, the shared source time 2 belongs to the later section.
    const KavroCutTimeline touching({ clip(1, 0, 2, true), clip(2, 2, 4, true) }, 10);
    EXPECT_EQ(touching.cutPosition(2), (Position { 2, 2, 2, false }));

    // With nothing kept, the timeline is valid but empty, and no lookup has an answer.
    const KavroCutTimeline nothingKept({ clip(1, 0, 10, false) }, 10);
    EXPECT_TRUE(nothingKept.segments().isEmpty());
    EXPECT_EQ(nothingKept.cutPosition(1), std::nullopt);
    EXPECT_EQ(nothingKept.sourcePosition(0), std::nullopt);

    // A kept section may run past the duration if it starts before it; its end is clamped to 10,
    // so the cut lasts 2 seconds.
    const KavroCutTimeline overrun({ clip(1, 8, 10.5, true) }, 10);
    EXPECT_EQ(overrun.segments(), (QList<KavroCutTimeline::Segment> { { 1, 8, 10, 0, 2 } }));
}

TEST(KavroCutTimeline, BuildingErrorsInOrder)
{
    struct Case {
        const char* name;
        QList<ReviewClip> sections;
        double duration;
        std::optional<Kind> failure;
    };
    // The duration is checked before identities, and a section's own times before overlap. Removed
    // sections count for duplicate ids but skip the overlap and source-end checks.
    const Case cases[] = {
        { "duration 0, before the ids", { clip(1, 0, 1, true), clip(1, 1, 2, true) }, 0, Kind::invalidDuration },
        { "duration negative", {}, -1, Kind::invalidDuration },
        { "duration infinite", {}, infinity, Kind::invalidDuration },
        { "duration NaN", {}, nan, Kind::invalidDuration },
        { "a duplicate id among removed sections", { clip(1, 0, 1, true), clip(2, 1, 2, false), clip(2, 2, 3, false) },
          10, Kind::duplicateIdentity },
        { "overlapping kept sections", { clip(1, 0, 3, true), clip(2, 2, 4, true) }, 10, Kind::overlappingSections },
        { "a removed section may overlap", { clip(1, 0, 3, true), clip(2, 2, 4, false) }, 10, std::nullopt },
        { "touching kept sections", { clip(1, 0, 2, true), clip(2, 2, 4, true) }, 10, std::nullopt },
        { "a kept section at the source end", { clip(1, 10, 11, true) }, 10, Kind::invalidSection },
        { "a removed section at the source end is not checked", { clip(1, 10, 11, false) }, 10, std::nullopt },
        { "a negative start", { clip(1, -1, 1, true) }, 10, Kind::invalidSection },
        { "an empty section", { clip(1, 2, 2, true) }, 10, Kind::invalidSection },
        { "a NaN end", { clip(1, 2, nan, true) }, 10, Kind::invalidSection },
        { "its own times before the overlap", { clip(1, 0, 3, true), clip(2, 2, nan, true) }, 10,
          Kind::invalidSection },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.sections, c.duration), c.failure);
    }
    EXPECT_EQ(KavroCutTimeline::MappingError(Kind::overlappingSections).message(),
              QStringLiteral("Selected review sections overlap. Adjust their cuts before previewing."));
    EXPECT_EQ(KavroCutTimeline::MappingError(Kind::invalidSection).message(),
              QStringLiteral("A selected section has invalid start or end times. Review its cuts before previewing."));
    EXPECT_EQ(KavroCutTimeline::MappingError(Kind::duplicateIdentity).message(),
              QStringLiteral("Review sections have duplicate identities. Reopen this project before previewing."));
    EXPECT_EQ(KavroCutTimeline::MappingError(Kind::invalidDuration).message(),
              QStringLiteral("The original video has no valid duration."));
}

// Many short sections with awkward lengths: every inner source time maps into
// its own section's cut span and back into the same section.
TEST(KavroCutTimeline, MappingsAgreeAcrossManySections)
{
    QList<ReviewClip> sections;
    double at = 0.1;
    for (qint64 id = 1; id <= 500; ++id) {
        // Section lengths are 0.1 + 0.001 × (id mod 7), every third id is removed, and a 0.03 gap
        // follows each even id: id 1 covers 0.1–0.201, id 2 covers 0.201–0.303, and id 3 starts at
        // 0.333.
        sections.append(clip(id, at, at + 0.1 + 0.001 * double(id % 7), id % 3 != 0));
        at = sections.last().end + (id % 2 ? 0 : 0.03);
    }
    const KavroCutTimeline timeline(sections, at);
    double cut = 0;
    for (const KavroCutTimeline::Segment& segment : timeline.segments()) {
        // Exact equality: each cut start must equal the running sum of kept source lengths added
        // in this order.
        EXPECT_EQ(segment.cutStart, cut);
        cut = cut + (segment.sourceEnd - segment.sourceStart);
        const double middle = (segment.sourceStart + segment.sourceEnd) / 2;
        const std::optional<Position> inCut = timeline.cutPosition(middle);
        ASSERT_TRUE(inCut);
        EXPECT_EQ(inCut->clipID, segment.clipID);
        EXPECT_FALSE(inCut->snappedFromExcluded);
        const std::optional<Position> back = timeline.sourcePosition(inCut->cutTime);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->clipID, segment.clipID);
        // The returned source time only has to be within 1e-12 of the middle, which allows for
        // rounding in the two conversions.
        EXPECT_NEAR(back->sourceTime, middle, 1e-12);
    }
}

} // namespace
} // namespace kavro
