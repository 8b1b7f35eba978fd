/*
 * Tests the mapping between points and source time in KavroTimelineViewport, and the life of a
 * KavroTimelineEditSession. start records where the handle was grabbed, update moves a clamped
 * preview, and finish or cancel ends the session, after which every call is refused. Previews do
 * not relabel words, but the commit on release does, and the session then shows the committed
 * document.
 */
#include "review/KavroTimelineEditSession.h"
#include "review/tests/ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

using reviewtest::clip;
using KavroClipTrimming::Boundary;
using State = KavroTimelineEditSession::State;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double frame = 1.0 / 30;

// alpha lies in section 1 of twoSections and beta in section 2.
const QList<PhoneAutoEditWord> words { { QStringLiteral("alpha"), 1, 1.5, 0.9 }, { QStringLiteral("beta"), 6, 6.5, 0.9 } };

// Sections [0, 5] and [5, 8], both kept, at 100 points a second from 0.
KavroTimelineDocument twoSections()
{
    return KavroTimelineDocument::build({ clip(1, 0, 5, true, QList<PhoneAutoEditWord> { words.at(0) }, "alpha"),
                                          clip(2, 5, 8, true, QList<PhoneAutoEditWord> { words.at(1) }, "beta") },
                                        QStringLiteral("source"), words, 8, frame);
}

// Time 0 at offset 0 and 100 points a second, so offset 504 is 5.04 s, 4 points past section 1's
// end.
const KavroTimelineViewport viewport { 0, 100, 36 };

TEST(KavroTimelineViewport, Mappings)
{
    struct Case {
        const char* name;
        KavroTimelineViewport viewport;
        double offset;
        std::optional<double> time;
    };
    // sourceTime is the first field plus the offset divided by the points per second, e.g. 2 + 50
    // / 100 = 2.5 and 2 - 250 / 100 = -0.5. A zero, negative or infinite scale, any non-finite
    // field or input, and a result that overflows all give no value.
    const Case cases[] = {
        { "2 s plus 50 points at 100 points a second", { 2, 100, 0 }, 50, 2.5 },
        { "negative coordinates", { 2, 100, 0 }, -250, -0.5 },
        { "pixels per second 0", { 2, 0, 0 }, 50, std::nullopt },
        { "pixels per second negative", { 2, -100, 0 }, 50, std::nullopt },
        { "pixels per second infinite", { 2, infinity, 0 }, 50, std::nullopt },
        { "an infinite offset", { infinity, 100, 0 }, 50, std::nullopt },
        { "a NaN playhead", { 2, 100, nan }, 50, std::nullopt },
        { "a NaN coordinate", { 2, 100, 0 }, nan, std::nullopt },
        { "an overflowing result", { 1e308, 1e-10, 0 }, 1e300, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.viewport.sourceTime(c.offset), c.time);
        // A mapped time must map back to the same offset. Where mapping fails, offset fails too
        // for the same viewport.
        if (c.time)
            EXPECT_EQ(c.viewport.offset(*c.time), c.offset);
        else
            EXPECT_EQ(c.viewport.offset(2.5).has_value(), c.viewport.sourceTime(50).has_value());
    }
    // 1e300 seconds at 1e300 points a second overflows, so offset gives no value.
    EXPECT_EQ((KavroTimelineViewport { 0, 1e300, 0 }).offset(1e300), std::nullopt);
}

TEST(KavroTimelineEditSession, Start)
{
    const KavroTimelineDocument document = twoSections();
    // Grabbed 4 points past the handle's line at 100 points a second.
    const std::optional<KavroTimelineEditSession> session =
        KavroTimelineEditSession::start(document, 1, Boundary::end, viewport, 504);
    ASSERT_TRUE(session);
    // The grab offset is the handle time minus the pointer's time, 5 - 5.04 = -0.04. Later pointer
    // times are shifted by it.
    EXPECT_NEAR(session->grabOffset(), -0.04, 1e-12);
    EXPECT_EQ(session->state(), State::active);
    EXPECT_EQ(session->requestedTime(), 5);
    // Before any update, the preview shows the unchanged document with the handle at 5.
    EXPECT_EQ(session->preview(), (KavroTimelineEditSession::Preview { document, 5, viewport }));
    EXPECT_EQ(session->document(), document);
    EXPECT_EQ(session->clipID(), 1);
    EXPECT_EQ(session->boundary(), Boundary::end);

    // start fails for an unknown section, a zero scale or a NaN pointer offset.
    EXPECT_FALSE(KavroTimelineEditSession::start(document, 9, Boundary::end, viewport, 504));
    EXPECT_FALSE(KavroTimelineEditSession::start(document, 1, Boundary::end, { 0, 0, 36 }, 504));
    EXPECT_FALSE(KavroTimelineEditSession::start(document, 1, Boundary::end, viewport, nan));
}

TEST(KavroTimelineEditSession, DragPreviewsAndCommitsOnce)
{
    const KavroTimelineDocument document = twoSections();
    KavroTimelineEditSession session = *KavroTimelineEditSession::start(document, 1, Boundary::end, viewport, 504);

    // Dragged far past what is allowed: the handle stops a frame before the
    // next section's end, the request stays as asked.
    const std::optional<KavroTimelineEditSession::Preview> far = session.update(5004);
    ASSERT_TRUE(far);
    // Offset 5004 is 50.04 s; adding the -0.04 grab offset gives a request of 50.
    EXPECT_DOUBLE_EQ(far->time, 8 - frame);
    EXPECT_DOUBLE_EQ(session.requestedTime(), 50);
    EXPECT_EQ(session.preview(), *far);
    // The preview does not relabel: section 2 keeps its words.
    EXPECT_EQ(far->document.clips().at(1).transcript, QStringLiteral("beta"));

    // A failed update leaves the last preview and request.
    EXPECT_FALSE(session.update(nan));
    EXPECT_EQ(session.preview(), *far);
    EXPECT_DOUBLE_EQ(session.requestedTime(), 50);

    // 704 gives 7.04 - 0.04 = 7 s, the time the commit moves to.
    ASSERT_TRUE(session.update(704));
    // finish, given the same document the session started from, commits once and marks the session
    // finished.
    const std::optional<KavroTimelineEditSession::Commit> commit = session.finish(document, std::nullopt);
    ASSERT_TRUE(commit);
    EXPECT_EQ(session.state(), State::finished);
    EXPECT_EQ(commit->before, document);
    EXPECT_EQ(commit->viewport, viewport);
    EXPECT_DOUBLE_EQ(commit->change.after.end, 7);
    // Relabelled on release: beta now lies in section 1.
    EXPECT_EQ(commit->after.clips().at(0).transcript, QStringLiteral("alpha beta"));
    // The commit equals a direct relabelling moveBoundary to 7, and afterwards the session's
    // preview shows that committed document at 7.
    EXPECT_EQ(commit->after, document.moveBoundary(1, Boundary::end, std::nullopt, true, 7).document);
    EXPECT_EQ(session.preview().document, commit->after);
    EXPECT_DOUBLE_EQ(session.preview().time, 7);

    // Over: nothing changes any more.
    const KavroTimelineEditSession::Preview last = session.preview();
    EXPECT_FALSE(session.update(304));
    EXPECT_FALSE(session.finish(document, std::nullopt));
    session.cancel();
    EXPECT_EQ(session.state(), State::finished);
    EXPECT_EQ(session.preview(), last);
}

TEST(KavroTimelineEditSession, ReleasesWithoutCommit)
{
    const KavroTimelineDocument document = twoSections();
    // Each case copies this started session, so all begin from the same grab at 504.
    const KavroTimelineEditSession started = *KavroTimelineEditSession::start(document, 1, Boundary::end, viewport, 504);
    const KavroTimelineEditSession::Preview base { document, 5, viewport };
    struct Case {
        const char* name;
        double releasedAt;
        std::optional<KavroTimelineDocument> current;
    };
    // Returning to 504 asks for 5, where the boundary already is. A missing current document, or
    // one that differs from the session's start, also yields no commit. In every case the session
    // ends finished and its preview returns to the starting document at 5.
    const Case cases[] = {
        { "released where it started", 504, document },
        { "dragged back to the start point", 504, std::nullopt },
        { "the owner's document changed", 704, document.setKeep(2, false) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KavroTimelineEditSession session = started;
        ASSERT_TRUE(session.update(704));
        session.update(c.releasedAt);
        EXPECT_FALSE(session.finish(c.current, std::nullopt));
        EXPECT_EQ(session.state(), State::finished);
        EXPECT_EQ(session.preview(), base);
    }

    KavroTimelineEditSession cancelled = started;
    ASSERT_TRUE(cancelled.update(704));
    // Cancelling after a moved preview restores the start preview and sets the cancelled state,
    // which later update and finish calls leave unchanged.
    cancelled.cancel();
    EXPECT_EQ(cancelled.state(), State::cancelled);
    EXPECT_EQ(cancelled.preview(), base);
    EXPECT_FALSE(cancelled.update(604));
    EXPECT_FALSE(cancelled.finish(std::nullopt, std::nullopt));
    EXPECT_EQ(cancelled.state(), State::cancelled);
    EXPECT_EQ(cancelled.preview(), base);
}

} // namespace
} // namespace kavro
