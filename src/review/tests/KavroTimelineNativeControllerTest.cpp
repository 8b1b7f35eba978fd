/*
 * Tests KavroTimelineNativeController with closures that record every call into a Calls value. The
 * tests cover zoom clamping that keeps the time under the playhead, focus requests, source
 * changes, trim-handle layout and hit areas, ruler scrubbing, clicks and keep toggles, accepted
 * and refused drag commits, transcript row caching, the disabled state and unusable input. The
 * Fixture builds a 500 by 400 view and applies a configuration. Its apply changes a copy of the
 * current configuration and re-applies it.
 */
#include "review/KavroTimelineNativeController.h"

#include "review/tests/ReviewTestSupport.h"

#include <QtCore/QCoreApplication>
#include <gtest/gtest.h>

#include <limits>
#include <memory>

namespace kavro {
namespace {

using reviewtest::clip;
using Boundary = KavroClipTrimming::Boundary;
using Controller = KavroTimelineNativeController;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sections [0, 2) kept, [2, 5) cut and [5, 10) kept in a 10 s source.
KavroTimelineDocument threeSections(const QString& identity = QStringLiteral("source-1"), double duration = 10)
{
    return KavroTimelineDocument::build({clip(1, 0, 2, true), clip(2, 2, 5, false), clip(3, 5, duration, true)},
                                        identity, std::nullopt, duration, 1.0 / 30);
}

// What the closures were called with, in order.
struct Calls {
    int pauses = 0;
    QList<std::pair<std::optional<qint64>, double>> selects;
    QList<double> seeks;
    QList<std::pair<qint64, bool>> keeps;
    QList<KavroTimelineEditSession::Commit> commits;
    QList<bool> interactions;
    // The value the commit closure returns, so a test can refuse commits.
    bool acceptCommits = true;
};

// Each closure captures calls by reference, so calls must outlive every use of the configuration.
KavroNativeTimelineConfiguration configure(const KavroTimelineDocument& document, Calls& calls)
{
    KavroNativeTimelineConfiguration configuration{document};
    configuration.pause = [&calls] { ++calls.pauses; };
    configuration.select = [&calls](std::optional<qint64> id, double time) { calls.selects.append({id, time}); };
    configuration.seek = [&calls](double time) { calls.seeks.append(time); };
    configuration.keep = [&calls](qint64 id, bool keep) { calls.keeps.append({id, keep}); };
    configuration.commit = [&calls](const KavroTimelineEditSession::Commit& commit) {
        calls.commits.append(commit);
        return calls.acceptCommits;
    };
    configuration.interaction = [&calls](bool active) { calls.interactions.append(active); };
    return configuration;
}

// A wide view 500 × 400: ruler 112, lane from x 120, 368 wide; the playhead
// line at y 144, which is also the leading padding. At offset 0 and 40 points
// a second, source time t sits at y = 40 t + 144.
struct Fixture {
    // calls is declared before controller, so it is destroyed after it and stays valid for the
    // closures while the controller lives.
    Calls calls;
    Controller controller;
    QList<qreal> requested;

    explicit Fixture(const KavroTimelineDocument& document = threeSections(), std::optional<qint64> selected = {})
    {
        // Every offset the controller asks its view to scroll to is recorded.
        controller.setRequestOffset([this](qreal offset) { requested.append(offset); });
        controller.setViewportSize(500, 400);
        KavroNativeTimelineConfiguration configuration = configure(document, calls);
        configuration.selectedID = selected;
        controller.apply(configuration);
    }
    // A copy of the configuration the controller holds; the controller must already have one.
    KavroNativeTimelineConfiguration configuration() { return *controller.configuration(); }
    void apply(const std::function<void(KavroNativeTimelineConfiguration&)>& change)
    {
        KavroNativeTimelineConfiguration next = configuration();
        change(next);
        controller.apply(next);
    }
    // The source time under the playhead line at the current offset.
    double timeAtPlayhead() const { return *controller.currentViewport().sourceTime(controller.playheadY()); }
};

TEST(TimelineNativeControllerTest, ZoomIsClampedAndKeepsTheTimeUnderThePlayheadOnceIdle)
{
    // Requested zooms map to used ones: 1 is raised to 4, 1000 and infinity are lowered to 240,
    // and NaN gives 40.
    const std::pair<double, double> zooms[] = {{1, 4}, {1000, 240}, {40, 40}, {kInf, 240}, {kNaN, 40}};
    for (const auto& [requested, used] : zooms) {
        SCOPED_TRACE(requested);
        Fixture fixture;
        fixture.apply([&](auto& c) { c.pixelsPerSecond = requested; });
        EXPECT_EQ(fixture.controller.pixelsPerSecond(), used);
    }

    Fixture fixture;
    EXPECT_EQ(fixture.controller.leadingPadding(), 144);
    // Content height is the 144 leading padding, plus 10 s at 40 points a second, plus 256.
    EXPECT_EQ(fixture.controller.contentHeight(), 144 + 400 + 256);
    // At offset 120 the playhead line shows 120 / 40 = 3 s. Doubling the zoom to 80 moves the
    // offset to 240, so 3 s stays there.
    fixture.controller.setContentOffset(120);
    EXPECT_DOUBLE_EQ(fixture.timeAtPlayhead(), 3);
    fixture.apply([](auto& c) { c.pixelsPerSecond = 80; });
    EXPECT_EQ(fixture.controller.contentOffset(), 240);
    EXPECT_DOUBLE_EQ(fixture.timeAtPlayhead(), 3);

    // A zoom during a press waits; the next update after it applies it.
    EXPECT_FALSE(fixture.controller.pointerDown(300, 10));
    EXPECT_TRUE(fixture.controller.pointerHeld());
    fixture.apply([](auto& c) { c.pixelsPerSecond = 120; });
    EXPECT_EQ(fixture.controller.pixelsPerSecond(), 80);
    fixture.controller.click(300, 10);
    fixture.apply([](auto& c) { c.pixelsPerSecond = 120; });
    EXPECT_EQ(fixture.controller.pixelsPerSecond(), 120);
    EXPECT_DOUBLE_EQ(fixture.timeAtPlayhead(), 3);
}

TEST(TimelineNativeControllerTest, FocusIsActedOnOncePerIdAndWaitsForTheFirstLayout)
{
    Calls calls;
    Controller controller;
    KavroNativeTimelineConfiguration configuration = configure(threeSections(), calls);
    configuration.focus = KavroTimelineFocusRequest::make(6);
    controller.apply(configuration);
    // Without a viewport height the focus time is held rather than acted on, and a zero height
    // keeps it waiting.
    EXPECT_EQ(controller.firstLayoutFocusTime(), 6);
    EXPECT_EQ(controller.contentOffset(), 0);
    controller.setViewportSize(500, 0);   // still no height
    EXPECT_EQ(controller.firstLayoutFocusTime(), 6);
    // Once there is a height the held focus is used: 6 s at 40 points a second puts the offset at
    // 240.
    controller.setViewportSize(500, 400);
    EXPECT_FALSE(controller.firstLayoutFocusTime());
    EXPECT_EQ(controller.contentOffset(), 240);   // 6 s on the playhead line

    // After scrolling back to 0, re-applying the same request leaves the offset alone. A new one
    // past the source end is clamped to the largest offset, with 10 s on the line. Focus never
    // seeks.
    controller.scrolled(0, false);
    controller.apply(configuration);              // the same id: nothing
    EXPECT_EQ(controller.contentOffset(), 0);
    configuration.focus = KavroTimelineFocusRequest::make(99);
    controller.apply(configuration);              // beyond the end: the end on the line
    EXPECT_EQ(controller.contentOffset(), controller.largestOffset());
    EXPECT_DOUBLE_EQ(*controller.currentViewport().sourceTime(controller.playheadY()), 10);
    EXPECT_TRUE(calls.seeks.isEmpty());
}

TEST(TimelineNativeControllerTest, SourceChangeClearsTheSelectionScrollsToTheTopAndDropsTheDrag)
{
    // With section 3 selected and the view scrolled to 200, its start handle is grabbed and moved
    // up 40 points, so a session is running.
    Fixture fixture(threeSections(), 3);
    fixture.controller.setContentOffset(200);
    const auto handles = fixture.controller.trimHandles();
    ASSERT_EQ(handles.size(), 2);
    ASSERT_TRUE(fixture.controller.pointerDown(300, handles[0].rect.center().y()));
    fixture.controller.pointerMoved(handles[0].rect.center().y() - 40);
    ASSERT_TRUE(fixture.controller.session());

    // A new identity counts as a new source. The session ends without a commit, the selection
    // clears and the view returns to the top.
    fixture.apply([](auto& c) { c.document = threeSections(QStringLiteral("source-2")); });
    EXPECT_FALSE(fixture.controller.session());
    EXPECT_FALSE(fixture.controller.selectedID());
    EXPECT_EQ(fixture.controller.contentOffset(), 0);
    EXPECT_EQ(fixture.controller.displayDocument()->sourceIdentity(), QStringLiteral("source-2"));
    EXPECT_TRUE(fixture.calls.commits.isEmpty());
    // The end of the drag is reported on a later turn of the event loop.
    EXPECT_EQ(fixture.calls.interactions, QList<bool>{true});
    QCoreApplication::processEvents();
    EXPECT_EQ(fixture.calls.interactions, (QList<bool>{true, false}));

    // A new duration is a new source too; a focus that comes with it is honoured.
    fixture.apply([](auto& c) {
        // The focus at 7 s is used with the new source, giving 7 × 40 = 280.
        c.document = threeSections(QStringLiteral("source-2"), 12);
        c.focus = KavroTimelineFocusRequest::make(7);
    });
    EXPECT_EQ(fixture.controller.contentOffset(), 280);
}

TEST(TimelineNativeControllerTest, HandlesOfShortSectionsStandOutsideAndKeepTheirGap)
{
    // [0, 2) is 80 points at 40 a second: handles on the edges; at 4 a second
    // (8 points) the handle not dragged last gives way to a 48-point gap.
    Fixture fixture(threeSections(), 1);
    // The handles are 190 by 32. They are centred on the lane's middle at 120 + 184, and on the
    // boundaries at 144 and 144 + 80 = 224.
    auto handles = fixture.controller.trimHandles();
    ASSERT_EQ(handles.size(), 2);
    EXPECT_EQ(handles[0].rect, QRectF(120 + 184 - 95, 144 - 16, 190, 32));
    EXPECT_EQ(handles[1].rect.top(), 224 - 16);

    // At 4 points a second section 1 is 8 points tall. The handles sit 48 points apart, with the
    // end handle on its boundary.
    fixture.apply([](auto& c) { c.pixelsPerSecond = 4; });
    handles = fixture.controller.trimHandles();
    ASSERT_EQ(handles.size(), 2);
    EXPECT_EQ(handles[1].rect.center().y() - handles[0].rect.center().y(), 48);
    EXPECT_EQ(handles[1].rect.center().y(), handles[1].boundaryY);   // the start moved up

    // While the start is dragged down, the end gives way instead.
    Fixture dragging(threeSections(), 1);
    // Dragging the start down 60 points moves it to 1.5 s and leaves a 20-point section. The
    // dragged start now stays on its boundary at 204, and the end handle moves down to keep the
    // 48-point gap.
    ASSERT_TRUE(dragging.controller.pointerDown(300, 144));
    dragging.controller.pointerMoved(144 + 60);   // [1.5, 2): 20 points
    EXPECT_EQ(dragging.controller.lastDraggedBoundary(), Boundary::start);
    handles = dragging.controller.trimHandles();
    ASSERT_EQ(handles.size(), 2);
    EXPECT_NEAR(handles[0].rect.center().y(), 204, 1e-9);
    EXPECT_NEAR(handles[0].rect.center().y(), handles[0].boundaryY, 1e-9);
    EXPECT_NEAR(handles[1].rect.center().y() - handles[0].rect.center().y(), 48, 1e-9);

    // A newly selected section shorter than 76 points: handles 26 points out.
    fixture.apply([](auto& c) {
        c.pixelsPerSecond = 10;
        c.selectedID = 3;   // 50 points
    });
    // At 10 points a second section 3 is 50 points tall, under 76, so the presentation puts each
    // handle 26 points outside its boundary.
    handles = fixture.controller.trimHandles();
    EXPECT_EQ(fixture.controller.handlePresentation(), (KavroNativeHandlePresentation{-26, 26}));
    EXPECT_EQ(handles[0].rect.center().y(), handles[0].boundaryY - 26);
    EXPECT_EQ(handles[1].rect.center().y(), handles[1].boundaryY + 26);
}

TEST(TimelineNativeControllerTest, AHandleIsGrabbedWithinSixPoints)
{
    // The handle rect runs from its top to top + 32. Presses within 6 points beyond either edge
    // grab it, and presses 6.5 points beyond do not.
    const std::pair<qreal, bool> presses[] = {{-6, true}, {-6.5, false}, {32 + 6, true}, {32 + 6.5, false}};
    for (const auto& [dy, grabs] : presses) {
        SCOPED_TRACE(dy);
        Fixture fixture(threeSections(), 3);
        const QRectF start = fixture.controller.trimHandles().at(0).rect;
        // x is inside the handle, 10 points from its left edge.
        EXPECT_EQ(fixture.controller.pointerDown(start.left() + 10, start.top() + dy), grabs);
        EXPECT_EQ(fixture.controller.session().has_value(), grabs);
        if (grabs) {
            EXPECT_EQ(fixture.controller.session()->boundary(), Boundary::start);
            EXPECT_EQ(fixture.calls.interactions, QList<bool>{true});
        }
        EXPECT_EQ(fixture.calls.pauses, 1);   // a plain press in the lane pauses too
    }
}

TEST(TimelineNativeControllerTest, RulerScrubSeeksAtOnceAndWhileMoving)
{
    Fixture fixture;
    // x 50 lies in the 112-point ruler. A press there pauses and starts scrubbing at once, seeking
    // to (224 - 144) / 40 = 2 s.
    EXPECT_TRUE(fixture.controller.pointerDown(50, 144 + 80));
    EXPECT_TRUE(fixture.controller.pointerScrubbing());
    EXPECT_EQ(fixture.calls.pauses, 1);
    fixture.controller.pointerMoved(144 + 120);
    fixture.controller.pointerMoved(144 + 4000);   // past the end: the end
    fixture.controller.pointerMoved(kNaN);
    fixture.controller.scrolled(100, true);        // no seek while scrubbing
    fixture.controller.pointerUp(144 - 400);
    // The seeks are 2, then 3 from the move to 264, then 10 for the move past the end, then 0 for
    // a release above the top. The NaN move and the scroll add none.
    ASSERT_EQ(fixture.calls.seeks.size(), 4);
    const double expected[] = {2, 3, 10, 0};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(fixture.calls.seeks[i], expected[i], 1e-9);
    EXPECT_EQ(fixture.calls.interactions, (QList<bool>{true, false}));
    EXPECT_TRUE(fixture.controller.isIdle());
}

TEST(TimelineNativeControllerTest, ClickSelectsTogglesKeepAndDeselectsAtTheSourceEnd)
{
    Fixture fixture;
    // y = 144 + 40 × 6.5 is 6.5 s, inside section 3, which is reported and selected.
    fixture.controller.click(300, 144 + 40 * 6.5);
    ASSERT_EQ(fixture.calls.selects.size(), 1);
    EXPECT_EQ(fixture.calls.selects[0], (std::pair<std::optional<qint64>, double>{3, 6.5}));
    EXPECT_EQ(fixture.controller.selectedID(), 3);

    // The keep box of [5, 10): 20 × 20 at (461, 350), hit 44 wide from x 449.
    const std::optional<QRectF> toggle = fixture.controller.keepToggleRect(5, 10);
    ASSERT_TRUE(toggle);
    // The hit area is the 44-point square at (449, 344).
    EXPECT_EQ(*toggle, QRectF(449, 344, 44, 44));
    // A press on the box neither grabs nor pauses. The click then toggles section 3 from kept to
    // not kept.
    EXPECT_FALSE(fixture.controller.pointerDown(470, 360));
    EXPECT_EQ(fixture.calls.pauses, 1);   // the press on the box does not pause
    fixture.controller.click(470, 360);
    EXPECT_EQ(fixture.calls.keeps, (QList<std::pair<qint64, bool>>{{3, false}}));

    // A click at exactly 10 s deselects and reports the end time, and a click one point further
    // selects nothing.
    fixture.controller.click(300, 144 + 400);      // exactly the source end
    EXPECT_EQ(fixture.calls.selects.last(), (std::pair<std::optional<qint64>, double>{std::nullopt, 10}));
    EXPECT_FALSE(fixture.controller.selectedID());
    fixture.controller.click(300, 144 + 401);      // past it: ignored
    EXPECT_EQ(fixture.calls.selects.size(), 2);

    // Below 24 points a second there are no keep boxes.
    fixture.apply([](auto& c) { c.pixelsPerSecond = 20; });
    EXPECT_FALSE(fixture.controller.keepToggleRect(5, 10));
}

TEST(TimelineNativeControllerTest, DragCommitsOnceMovedAndShowsTheConfigurationsDocumentWhenRefused)
{
    Fixture fixture(threeSections(), 3);
    // Section 3's start handle sits at 5 s, so 40 points up is 4 s.
    const qreal startY = fixture.controller.trimHandles().at(0).rect.center().y();
    ASSERT_TRUE(fixture.controller.pointerDown(300, startY));
    fixture.controller.pointerMoved(startY - 40);
    // During the drag, the display shows the preview with section 3 starting at 4.
    EXPECT_NEAR(fixture.controller.displayDocument()->sections().at(2).start, 4, 1e-9);
    fixture.controller.pointerUp(startY);          // released where it began
    EXPECT_TRUE(fixture.calls.commits.isEmpty());
    // With no move at release there is no commit, and the display returns to the configuration's
    // document.
    EXPECT_EQ(*fixture.controller.displayDocument(), fixture.configuration().document);

    // Commits are now refused. A press and a release 40 points up commits once with the start at
    // 4, but since the closure returns false nothing is kept pending, and the display stays on the
    // configuration's document.
    fixture.calls.acceptCommits = false;
    ASSERT_TRUE(fixture.controller.pointerDown(300, startY));
    fixture.controller.pointerUp(startY - 40);
    ASSERT_EQ(fixture.calls.commits.size(), 1);
    EXPECT_NEAR(fixture.calls.commits[0].after.sections().at(2).start, 4, 1e-9);
    EXPECT_FALSE(fixture.controller.pendingCommittedDocument());
    EXPECT_EQ(*fixture.controller.displayDocument(), fixture.configuration().document);
    // Each of the two drags reports its own start and end.
    EXPECT_EQ(fixture.calls.interactions, (QList<bool>{true, false, true, false}));
}

TEST(TimelineNativeControllerTest, TranscriptAndRowsAreLaidOutOncePerDocumentWidthAndZoom)
{
    const QList<PhoneAutoEditWord> words{{QStringLiteral("one"), 0.2, 0.6, 0.9}, {QStringLiteral("two"), 5.5, 6, 0.9}};
    // Every clip carries both words, but the timed transcript places each word by time, so section
    // 3 holds only two, at 5.5 s.
    Fixture fixture(KavroTimelineDocument::build({clip(1, 0, 2, true, words), clip(2, 2, 5, false, words),
                                                  clip(3, 5, 10, true, words)},
                                                 QStringLiteral("source-1"), words, 10, 1.0 / 30),
                    3);
    QList<std::pair<qsizetype, double>> layouts;   // tokens given, zoom
    // The layout closure records how many tokens it got and the zoom. It returns one row holding
    // all the tokens, with one value of 10 per token.
    fixture.controller.setRowLayout([&](const QList<KavroTimedTranscript::Token>& tokens, qreal, double zoom) {
        layouts.append({tokens.size(), zoom});
        return QList<KavroNativeTranscriptRow>{{tokens, {}, QList<qreal>(tokens.size(), 10)}};
    });
    const KavroReviewTranscriptCache* transcript = fixture.controller.timedTranscript();
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->tokensBySection.value(3).size(), 1);
    EXPECT_EQ(fixture.controller.transcriptRows(3, 200).at(0).tokens.at(0).text, QLatin1String("two"));
    // The second call for section 3 at width 200 reuses the cached rows. Section 2 has no words
    // but is still laid out, with no tokens.
    fixture.controller.transcriptRows(3, 200);
    fixture.controller.transcriptRows(2, 200);     // a section without words: an empty list laid out
    EXPECT_EQ(layouts, (QList<std::pair<qsizetype, double>>{{1, 40}, {0, 40}}));
    // A new width, and then a new zoom, each force a fresh layout, four in all.
    fixture.controller.transcriptRows(3, 180);
    fixture.apply([](auto& c) { c.pixelsPerSecond = 80; });
    fixture.controller.transcriptRows(3, 180);
    EXPECT_EQ(layouts.size(), 4);

    // A drag shows its preview, whose words are taken again.
    fixture.controller.transcriptRows(3, 180);
    const qreal startY = fixture.controller.trimHandles().at(0).rect.center().y();
    // Moving section 3's start up 80 points changes the display document. The timed transcript
    // follows it, and the next call lays the rows out again.
    ASSERT_TRUE(fixture.controller.pointerDown(300, startY));
    fixture.controller.pointerMoved(startY - 80);
    EXPECT_EQ(fixture.controller.timedTranscript()->document, *fixture.controller.displayDocument());
    fixture.controller.transcriptRows(3, 180);
    EXPECT_EQ(layouts.size(), 5);
}

TEST(TimelineNativeControllerTest, DisabledIgnoresGesturesAndScrollSeeksButFollowsPlayback)
{
    Fixture fixture;
    // While disabled, a ruler press, a click and a user scroll do nothing, and nothing pauses.
    fixture.apply([](auto& c) { c.disabled = true; });
    EXPECT_FALSE(fixture.controller.pointerDown(50, 200));
    EXPECT_FALSE(fixture.controller.pointerHeld());
    fixture.controller.click(300, 300);
    fixture.controller.scrolled(100, true);
    EXPECT_EQ(fixture.calls.pauses, 0);
    EXPECT_TRUE(fixture.calls.selects.isEmpty());
    EXPECT_TRUE(fixture.calls.seeks.isEmpty());

    // Playback still moves the view: 6 s while playing puts the offset at 240.
    fixture.apply([](auto& c) {
        c.isPlaying = true;
        c.sourceTime = 6;
    });
    EXPECT_EQ(fixture.controller.contentOffset(), 240);

    // Enabled again, a user's scroll seeks to the time on the playhead line.
    fixture.apply([](auto& c) {
        c.disabled = false;
        c.isPlaying = false;
    });
    // A user scroll to offset 80 seeks to 80 / 40 = 2 s. A scroll not flagged as the user's does
    // not seek.
    fixture.controller.scrolled(80, true);
    EXPECT_EQ(fixture.calls.seeks, QList<double>{2});
    fixture.controller.scrolled(80, false);
    EXPECT_EQ(fixture.calls.seeks.size(), 1);
}

TEST(TimelineNativeControllerTest, UnusableSizesOffsetsAndPointersAreIgnored)
{
    Fixture fixture;
    // Non-finite offsets, whether scrolled or set, are ignored, leaving 100 and no seeks.
    // Non-finite pointer positions are neither pressed nor clicked.
    fixture.controller.setContentOffset(100);
    fixture.controller.scrolled(kNaN, true);
    fixture.controller.scrolled(kInf, true);
    fixture.controller.setContentOffset(kNaN);
    EXPECT_EQ(fixture.controller.contentOffset(), 100);
    EXPECT_TRUE(fixture.calls.seeks.isEmpty());
    EXPECT_FALSE(fixture.controller.pointerDown(kNaN, 100));
    EXPECT_FALSE(fixture.controller.pointerDown(300, kInf));
    fixture.controller.click(300, kNaN);
    EXPECT_TRUE(fixture.controller.isIdle());
    EXPECT_TRUE(fixture.calls.selects.isEmpty());

    // A NaN width and a negative height both become 0, while the leading padding stays 144 and the
    // lane stays at least 1 point wide.
    fixture.controller.setViewportSize(kNaN, -5);
    EXPECT_EQ(fixture.controller.height(), 0);
    EXPECT_EQ(fixture.controller.width(), 0);
    EXPECT_EQ(fixture.controller.leadingPadding(), 144);   // never shrinks
    EXPECT_GE(fixture.controller.laneWidth(), 1);
    // With no height, focus is held, and a NaN time is held as 0.
    fixture.controller.focus(kNaN);
    EXPECT_EQ(fixture.controller.firstLayoutFocusTime(), 0);

    // A controller gone before its deferred end reports nothing.
    Calls calls;
    // The end of a scrub interrupted by a size change is reported on a later turn of the event
    // loop. Destroying the controller first means only true is ever reported.
    auto controller = std::make_unique<Controller>();
    controller->setViewportSize(500, 400);
    controller->apply(configure(threeSections(), calls));
    ASSERT_TRUE(controller->pointerDown(50, 200));
    controller->setViewportSize(400, 300);   // a size change ends the scrub later
    controller.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.interactions, QList<bool>{true});
}

} // namespace
} // namespace kavro
