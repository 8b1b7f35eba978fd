/*
 * Checks the review panel's layout, zoom, selection and boundary-nudging rules through static
 * helpers of KavroReviewPanel and KavroSectionDetails, with no widgets built. Each test feeds
 * hand-built clip lists, or documents made by KavroTimelineDocument::build, and compares the
 * results with table rows, using SCOPED_TRACE to name the failing row. The nudging fixture builds
 * a six-section document whose neighbours fix the allowed range of its middle section. The
 * restore-title test moves a short kept section before the trimmed one to shift its lower bound.
 */
#include "review/KavroReviewPanel.h"
#include "review/tests/ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavro {
namespace {

using reviewtest::clip;
using Boundary = KavroClipTrimming::Boundary;

TEST(ReviewPanelRules, CompactWidthHeaderSpacingAndCardHeights)
{
    // The compact threshold is strict: any width below 420, fractional ones included, is compact,
    // and 420 itself is not.
    EXPECT_TRUE(KavroReviewPanel::isCompact(419));
    EXPECT_TRUE(KavroReviewPanel::isCompact(419.99));
    EXPECT_FALSE(KavroReviewPanel::isCompact(420));
    EXPECT_EQ(KavroReviewPanel::headerSpacing(true), 4);
    EXPECT_EQ(KavroReviewPanel::headerSpacing(false), 8);

    struct Case {
        double height;
        bool compact;
        double transcript;
        double details;
    };
    // Both card heights are zero up to a height of 60. The transcript card starts growing at 113
    // and caps at 80, or 72 when compact. The details card caps at 218, or 184 when compact.
    // Negative and NaN heights give zero instead of propagating.
    const Case cases[] = {
        {0, false, 0, 0},
        {59, false, 0, 0},
        {60, false, 0, 0},
        {112, false, 0, 27.04},
        {113, false, 1, 27.56},
        {200, false, 80, 72.8},
        {200, true, 72, 72.8},
        {300, false, 80, 140},
        {300, true, 72, 140},
        {1000, false, 80, 218},
        {1000, true, 72, 184},
        {-50, false, 0, 0},
        {std::nan(""), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.height << (c.compact ? " compact" : ""));
        EXPECT_NEAR(KavroReviewPanel::transcriptCardHeight(c.height, c.compact), c.transcript, 1e-9);
        EXPECT_NEAR(KavroReviewPanel::detailsCardHeight(c.height, c.compact), c.details, 1e-9);
    }
}

TEST(ReviewPanelRules, ZoomLabelsFollowPixelsPerSecond)
{
    struct Case {
        double exponent;
        double perSecond;
        const char* label;
    };
    // Pixels per second is two raised to the exponent, so exponent 4.5 gives 2^4.5 ≈ 22.63. The
    // rows show Overview up to that rate, Clips at 32 and Detail from 64.
    const Case cases[] = {
        {2, 4, "Overview"},
        {4.5, 22.627416997969522, "Overview"},
        {5, 32, "Clips"},
        {6, 64, "Detail"},
        {KavroReviewPanel::initialZoomExponent, 80, "Detail"},
        {KavroReviewPanel::maximumZoomExponent, 240, "Detail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exponent);
        EXPECT_NEAR(KavroReviewPanel::pixelsPerSecond(c.exponent), c.perSecond, 1e-9);
        EXPECT_EQ(KavroReviewPanel::zoomLabel(c.exponent), QString::fromUtf8(c.label));
    }
    // The initial and maximum exponents are log2 of 80 and 240, so the table's last two rows land
    // exactly on those pixel rates.
    EXPECT_DOUBLE_EQ(KavroReviewPanel::initialZoomExponent, std::log2(80.0));
    EXPECT_DOUBLE_EQ(KavroReviewPanel::maximumZoomExponent, std::log2(240.0));
}

TEST(ReviewPanelRules, SelectionNumbersTitlesAndNeighbours)
{
    // Ids out of order on purpose: numbers are positions, not ids.
    const QList<ReviewClip> clips = {clip(7, 0, 2, true), clip(3, 2, 12.48, false), clip(9, 12.48, 20, true)};
    // Section numbers are one-based list positions, not ids. Id 7 is first and id 9 third, and an
    // id not in the list (42) still yields 1.
    EXPECT_EQ(KavroReviewPanel::sectionNumber(clips, 7), 1);
    EXPECT_EQ(KavroReviewPanel::sectionNumber(clips, 9), 3);
    EXPECT_EQ(KavroReviewPanel::sectionNumber(clips, 42), 1);
    // The time in a menu title is the section's start, not its length: clips[2] begins at 12.48
    // and clips[1] at 2, both shown as m:ss.mmm.
    EXPECT_EQ(KavroReviewPanel::sectionMenuTitle(clips[2], 3), QStringLiteral("Section 3 · Keep · 0:12.480"));
    EXPECT_EQ(KavroReviewPanel::sectionMenuTitle(clips[1], 2), QStringLiteral("Section 2 · Cut · 0:02.000"));

    // selectedSection is empty both for no selection and for an unknown id; otherwise it returns
    // the clip with that id.
    EXPECT_FALSE(KavroReviewPanel::selectedSection(clips, std::nullopt));
    EXPECT_FALSE(KavroReviewPanel::selectedSection(clips, 42));
    EXPECT_EQ(KavroReviewPanel::selectedSection(clips, 3)->start, 2);

    struct Case {
        qint64 id;
        int offset;
        std::optional<qint64> expected;
    };
    // Offsets −1 and +1 step through list order, not id order: from 7 the next is 3, and from 3 it
    // is 9. Stepping past either end, or starting from an unknown id, finds nothing.
    const Case cases[] = {
        {7, -1, std::nullopt}, {7, 1, 3}, {3, 1, 9}, {3, -1, 7}, {9, 1, std::nullopt}, {9, -1, 3}, {42, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " " << c.offset);
        const auto found = KavroReviewPanel::neighbour(clips, c.id, c.offset);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected);
    }
    // A document of one section has no neighbour either way.
    EXPECT_FALSE(KavroReviewPanel::neighbour({clip(1, 0, 5, true)}, 1, -1));
    EXPECT_FALSE(KavroReviewPanel::neighbour({clip(1, 0, 5, true)}, 1, 1));
}

// A kept [1, 1.1], the section S from `start` to `end` after a cut gap, a
// kept [end, 5], all in a 6 s source with 1/8 s frames: S's start may go down
// to 1.125 (the previous kept start plus a frame) and its end up to 4.875 (the
// next kept end less a frame).
struct Nudging {
    KavroTimelineDocument document;
    QList<ReviewClip> clips;
    ReviewClip section;
};

Nudging nudging(double start, double end)
{
    QList<ReviewClip> input = {clip(1, 0, 1, false), clip(6, 1, 1.1, true), clip(2, 1.1, start, false),
                               clip(3, start, end, true), clip(4, end, 5, true), clip(5, 5, 6, false)};
    // The source is 6 s long with 0.125 s frames. The section is read back from document.clips(),
    // so the checks see the built document's copy of it.
    auto document = KavroTimelineDocument::build(input, QStringLiteral("s"), std::nullopt, 6, 0.125);
    const QList<ReviewClip> clips = document.clips();
    return {document, clips, clips[3]};
}

TEST(SectionDetailsRules, NudgesAreAllowedOnlyBeyondTheToleranceOfTheAllowedRange)
{
    struct Case {
        double start;
        double end;
        bool startEarlier;
        bool startLater;
        bool endEarlier;
        bool endLater;
    };
    // The first row sits 1e-7 inside each bound and the second 2e-7. A nudge toward a bound is
    // refused within about 1e-7 of it, so the first row forbids moving the start earlier and the
    // end later, while the second allows both.
    const Case cases[] = {
        {1.125 + 1e-7, 4.875 - 1e-7, false, true, true, false},
        {1.125 + 2e-7, 4.875 - 2e-7, true, true, true, true},
        // The start's upper bound is the end less a frame; the end's lower the start plus a frame.
        {2, 2.125 + 1e-7, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.end);
        const Nudging n = nudging(c.start, c.end);
        EXPECT_EQ(KavroSectionDetails::canNudgeBoundary(n.document, n.clips, n.section, Boundary::start, -1),
                  c.startEarlier);
        EXPECT_EQ(KavroSectionDetails::canNudgeBoundary(n.document, n.clips, n.section, Boundary::start, 1),
                  c.startLater);
        EXPECT_EQ(KavroSectionDetails::canNudgeBoundary(n.document, n.clips, n.section, Boundary::end, -1),
                  c.endEarlier);
        EXPECT_EQ(KavroSectionDetails::canNudgeBoundary(n.document, n.clips, n.section, Boundary::end, 1),
                  c.endLater);
    }

    // A section shorter than a frame after a short kept one has no allowed
    // start: neither nudge of its start, and no restore although it was trimmed.
    QList<ReviewClip> input = {clip(4, 0, 1, false), clip(1, 1, 1.05, true), clip(2, 1.05, 1.1, true),
                               clip(3, 1.1, 6, false)};
    // originalStart marks the section as trimmed. Yet its start's lower bound, 1.125 (the previous
    // kept start 1 plus a frame), lies above its upper bound, 0.975 (its end 1.1 less a frame), so
    // no range exists.
    input[2].originalStart = 0.5;
    const auto document = KavroTimelineDocument::build(input, QStringLiteral("s"), std::nullopt, 6, 0.125);
    const QList<ReviewClip> clips = document.clips();
    EXPECT_FALSE(KavroSectionDetails::allowedRange(document, clips, clips[2], Boundary::start));
    EXPECT_FALSE(KavroSectionDetails::canNudgeBoundary(document, clips, clips[2], Boundary::start, -1));
    EXPECT_FALSE(KavroSectionDetails::canNudgeBoundary(document, clips, clips[2], Boundary::start, 1));
    EXPECT_FALSE(KavroSectionDetails::restoreTitle(document, clips, clips[2]));
}

TEST(SectionDetailsRules, NudgeTargetIsOneFrameAwayAndNotClamped)
{
    const auto document =
        KavroTimelineDocument::build({clip(1, 0, 2, true), clip(2, 2, 3, false)}, {}, std::nullopt, 3, 1.0 / 30);
    const QList<ReviewClip> clips = document.clips();
    // The target is the boundary moved by the direction times one frame: end 2 plus 1/30 ≈ 2.0333.
    EXPECT_DOUBLE_EQ(KavroSectionDetails::nudgeTarget(document, clips[0], Boundary::end, 1), 2.0 + 1.0 / 30);
    EXPECT_NEAR(KavroSectionDetails::nudgeTarget(document, clips[0], Boundary::end, 1), 2.0333333, 1e-7);
    // At the source's start the card still asks for a frame before it: the
    // editor's move decides.
    EXPECT_DOUBLE_EQ(KavroSectionDetails::nudgeTarget(document, clips[0], Boundary::start, -1), -1.0 / 30);
}

TEST(SectionDetailsRules, RestoreTitleByOriginalStartStartAndLowerBound)
{
    // A short kept section starting at `previousStart` sets the lower bound a
    // tenth later; S keeps [start, 3] and began at `originalStart`.
    struct Case {
        const char* name;
        std::optional<double> originalStart;
        double start;
        double previousStart;
        std::optional<QString> title;
    };
    // With 0.1 s frames the lower bound is previousStart plus 0.1. Row one's bound 0.8 is below
    // the original 1.0, so the full beginning can return. Row two's bound 1.2 is above it, so only
    // part can. No title is given when the start already sits at the bound or at the original, or
    // when originalStart is absent.
    const Case cases[] = {
        {"lower below the original", 1.0, 1.5, 0.7, QStringLiteral("Restore beginning")},
        {"lower above the original", 1.0, 1.5, 1.1, QStringLiteral("Restore available beginning")},
        {"start already at the lower bound", 1.0, 1.2, 1.1, std::nullopt},
        {"start at the original", 1.0, 1.0, 0.7, std::nullopt},
        {"never trimmed", std::nullopt, 1.5, 0.7, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double previousEnd = c.previousStart + 0.05;
        QList<ReviewClip> input = {clip(5, 0, c.previousStart, false), clip(1, c.previousStart, previousEnd, true),
                                   clip(2, previousEnd, c.start, false), clip(3, c.start, 3, true),
                                   clip(4, 3, 4, false)};
        input[3].originalStart = c.originalStart;
        const auto document = KavroTimelineDocument::build(input, {}, std::nullopt, 4, 0.1);
        const QList<ReviewClip> clips = document.clips();
        // Guards that build keeps originalStart on the clip, so a wrong title cannot come from
        // that field being lost.
        ASSERT_EQ(clips[3].originalStart, c.originalStart);
        EXPECT_EQ(KavroSectionDetails::restoreTitle(document, clips, clips[3]), c.title);
    }
}

TEST(SectionDetailsRules, AccessibilityTexts)
{
    EXPECT_EQ(KavroSectionDetails::keepAccessibleName(4), QStringLiteral("Keep section 4"));
    // Times read as m:ss.mmm: 65.25 s becomes 1:05.250.
    EXPECT_EQ(KavroSectionDetails::showAccessibleName(4, Boundary::end, 65.25),
              QStringLiteral("Show section 4 end at 1:05.250"));
    EXPECT_EQ(KavroSectionDetails::nudgeAccessibleName(Boundary::start, -1),
              QStringLiteral("Move start one frame earlier"));
    EXPECT_EQ(KavroSectionDetails::nudgeAccessibleName(Boundary::end, 1), QStringLiteral("Move end one frame later"));
}

} // namespace
} // namespace kavro
