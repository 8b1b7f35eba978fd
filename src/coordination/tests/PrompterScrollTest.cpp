/*
 * Tests for the prompter scroll, which turns the shared prompter state into a scroll offset. It
 * advances on clock ticks while playing, jumps on seek and restart tokens, follows drags, adopts
 * published content heights and reports progress and height through a callback. A fixture drives
 * it with a manual clock, records every report, and keeps its own copy of the state. The fixture's
 * apply() edits that copy and hands it back, so only the edited fields differ from the previous
 * state. The scale given to the constructor multiplies the tick distance, and reported heights are
 * divided by it.
 */
#include "coordination/KavroPrompterScroll.h"

#include "base/Clock.h"
#include "coordination/KavroPrompterModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace kavro {
namespace {

struct Report {
    double progress;
    double height;
};

// A scroll over a manual clock that records its reports.
struct Fixture {
    // The scroll is the last member and is built after clock, which it is handed. Moving it above
    // clock would give it an unconstructed clock.
    explicit Fixture(double scale = 1.0)
        : scroll(scale, [this](double progress, double height) { reports.push_back({ progress, height }); }, clock)
    {
        // The first state given to the scroll is taken as a baseline and causes no movement or
        // report.
        state = KavroPrompterModel::defaultState();
        state.script = QStringLiteral("Hello there");
        state.speed = 100;
        scroll.setState(state);
    }
    void apply(const std::function<void(TeleprompterState&)>& change)
    {
        change(state);
        scroll.setState(state);
    }
    // The manual clock only moves when told to, so each tick measures exactly the seconds given
    // here.
    void tickAfter(double seconds)
    {
        clock.advance(seconds);
        scroll.tick();
    }

    ManualClock clock;
    std::vector<Report> reports;
    TeleprompterState state;
    KavroPrompterScroll scroll;
};

TEST(PrompterScrollTest, ATickAdvancesBySpeedTimesScaleForAtMostATenthOfASecond)
{
    // With speed 100 and scale 0.5 the text moves 50 pt/s: 0.02 s gives 1 pt. A 2 s gap is capped
    // at 0.1 s, adding 5 pt, for 6 in all.
    Fixture f(0.5);
    f.scroll.publishHeight(10000);
    f.apply([](TeleprompterState& s) { s.isPlaying = true; });
    f.tickAfter(0.016); // the first tick after play measures nothing
    EXPECT_EQ(f.scroll.offset(), 0);
    f.tickAfter(0.02);
    EXPECT_DOUBLE_EQ(f.scroll.offset(), 100 * 0.5 * 0.02);
    f.tickAfter(2.0); // a stalled timer: only 0.1 s worth
    EXPECT_DOUBLE_EQ(f.scroll.offset(), 100 * 0.5 * 0.02 + 100 * 0.5 * 0.1);
}

TEST(PrompterScrollTest, TheFirstTickAfterEachResetMeasuresNoTime)
{
    // Each reset clears the previous tick, so the next tick only stamps the time and the one after
    // moves 100 × 0.05 = 5 pt.
    const std::pair<const char*, std::function<void(TeleprompterState&)>> resets[] = {
        { "pause", [](TeleprompterState& s) { s.isPlaying = false; } },
        { "restart", [](TeleprompterState& s) { ++s.restartToken; } },
        { "new script", [](TeleprompterState& s) { s.script = QStringLiteral("Another script"); } },
    };
    for (const auto& [name, reset] : resets) {
        SCOPED_TRACE(name);
        Fixture f;
        f.scroll.publishHeight(10000);
        f.apply([](TeleprompterState& s) { s.isPlaying = true; });
        f.tickAfter(0.05);
        f.tickAfter(0.05);
        ASSERT_DOUBLE_EQ(f.scroll.offset(), 5);
        f.apply(reset);
        EXPECT_FALSE(f.scroll.previousTick());
        f.apply([](TeleprompterState& s) { s.isPlaying = true; });
        const double before = f.scroll.offset();
        f.tickAfter(0.05);
        EXPECT_EQ(f.scroll.offset(), before);
        f.tickAfter(0.05);
        EXPECT_DOUBLE_EQ(f.scroll.offset(), before + 5);
    }
}

TEST(PrompterScrollTest, WithoutAMeasuredHeightNothingMovesOrReports)
{
    Fixture f;
    f.apply([](TeleprompterState& s) {
        s.isPlaying = true;
        s.seekProgress = 0.5;
        ++s.seekToken;
    });
    // A second of ticks, a pending seek, a drag and a zero height all leave offset and progress at
    // 0 with no report, since there is no usable height.
    for (int i = 0; i < 60; ++i)
        f.tickAfter(1.0 / 60);
    f.scroll.dragChanged(-300);
    f.scroll.dragEnded();
    f.scroll.publishHeight(0);
    EXPECT_EQ(f.scroll.offset(), 0);
    EXPECT_EQ(f.scroll.progress(), 0);
    EXPECT_TRUE(f.reports.empty());
}

TEST(PrompterScrollTest, AtTheBottomItKeepsPlayingAndReportsTheEndTenTimesASecond)
{
    Fixture f;
    // At 2000 pt/s the first real tick would pass the 50 pt height, so the offset is clamped to 50
    // while the state keeps playing.
    f.scroll.publishHeight(50);
    f.apply([](TeleprompterState& s) {
        s.isPlaying = true;
        s.speed = 2000;
    });
    f.reports.clear();
    const qint64 start = f.scroll.telemetryTick();
    for (int i = 0; i < 60; ++i)
        f.tickAfter(1.0 / 60);
    EXPECT_EQ(f.scroll.offset(), 50);
    // Sixty ticks give ten reports, one every sixth tick. The count starts at 0 and goes on while
    // paused, reaching 120 without reports.
    ASSERT_EQ(f.reports.size(), 10u);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(f.reports.back().progress, 1.0);
    EXPECT_EQ(f.reports.back().height, 50);
    EXPECT_TRUE(f.scroll.state()->isPlaying);

    // Paused, ticks still count but do not report.
    f.apply([](TeleprompterState& s) { s.isPlaying = false; });
    f.reports.clear();
    for (int i = 0; i < 60; ++i)
        f.tickAfter(1.0 / 60);
    EXPECT_TRUE(f.reports.empty());
    EXPECT_EQ(f.scroll.telemetryTick(), 120);
}

TEST(PrompterScrollTest, SeeksLandOnTheTextAndReport)
{
    // Pairs of seek progress and expected offset over a 1000 pt height. Progress is clamped to
    // 0..1 before multiplying, and NaN lands at the top.
    const std::pair<double, double> cases[] = { { 0.25, 250 }, { 1.3, 1000 }, { -0.2, 0 },
                                                { std::numeric_limits<double>::quiet_NaN(), 0 } };
    for (const auto& [progress, offset] : cases) {
        SCOPED_TRACE(progress);
        Fixture f;
        f.scroll.publishHeight(1000);
        f.apply([](TeleprompterState& s) { s.isPlaying = true; });
        f.tickAfter(0.05);
        f.tickAfter(0.05);
        f.reports.clear();
        // Bumping the seek token is what triggers the jump; a changed seekProgress alone is
        // ignored.
        f.apply([&](TeleprompterState& s) {
            s.seekProgress = progress;
            ++s.seekToken;
        });
        EXPECT_EQ(f.scroll.offset(), offset);
        ASSERT_EQ(f.reports.size(), 1u);
        EXPECT_EQ(f.reports[0].progress, offset / 1000);
        EXPECT_TRUE(f.scroll.previousTick()); // a seek keeps the tick's time
    }
}

TEST(PrompterScrollTest, AStateGivenWithItsHeightReactsWithThatHeight)
{
    // A new script with a seek, a new script alone, and only a new height.
    struct Case {
        bool newScript;
        bool seek;
        double offset;
        std::vector<double> progress;
    };
    // New script with seek: a report at 0 from the script's reset, then 0.5, landing at 0.5 × 4000
    // = 2000. New script alone: one report at 0. Height alone: the dragged 300 pt stays, reported
    // as 300/4000 = 0.075.
    const Case cases[] = { { true, true, 2000, { 0, 0.5 } }, { true, false, 0, { 0 } }, { false, false, 300, { 0.075 } } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress.size() + (c.seek ? 10 : 0));
        Fixture f;
        f.scroll.publishHeight(1000);
        f.scroll.dragChanged(-300);
        f.scroll.dragEnded();
        f.reports.clear();
        if (c.newScript)
            f.state.script = QStringLiteral("Another script");
        if (c.seek) {
            f.state.seekProgress = 0.5;
            ++f.state.seekToken;
        }
        // Passing the height together with the state means both reports already use 4000, not the
        // earlier 1000.
        f.scroll.setState(f.state, 4000);
        EXPECT_EQ(f.scroll.contentHeight(), 4000);
        EXPECT_EQ(f.scroll.offset(), c.offset);
        ASSERT_EQ(f.reports.size(), c.progress.size());
        for (std::size_t i = 0; i < c.progress.size(); ++i) {
            EXPECT_EQ(f.reports[i].progress, c.progress[i]);
            EXPECT_EQ(f.reports[i].height, 4000);
        }
    }
}

TEST(PrompterScrollTest, TheFirstStateAndUnchangedFieldsCauseNoReaction)
{
    Fixture f;
    f.scroll.publishHeight(1000);
    f.scroll.dragChanged(-400);
    f.scroll.dragEnded();
    f.reports.clear();
    // Everything the canvas does not react to.
    f.apply([](TeleprompterState& s) {
        s.fontSize = 90;
        s.mirror = true;
        s.seekProgress = 0.9;
        s.readingLinePosition = 0.5;
    });
    EXPECT_EQ(f.scroll.offset(), 400);
    EXPECT_TRUE(f.reports.empty());

    // A state given first is a baseline, however it differs from nothing.
    ManualClock clock;
    int reports = 0;
    KavroPrompterScroll fresh(1, [&](double, double) { ++reports; }, clock);
    fresh.publishHeight(1000);
    reports = 0;
    TeleprompterState first = f.state;
    first.isPlaying = true;
    first.seekToken = 7;
    first.restartToken = 3;
    fresh.setState(first);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(fresh.offset(), 0);
}

TEST(PrompterScrollTest, HeightsAreAdoptedOnlyWhenUsableAndReportedInUnscaledPoints)
{
    Fixture f(0.38);
    // At scale 0.38, 380 published points are reported as 380 / 0.38 = 1000 unscaled points.
    f.scroll.publishHeight(380);
    ASSERT_EQ(f.reports.size(), 1u);
    EXPECT_DOUBLE_EQ(f.reports[0].height, 1000);

    f.scroll.dragChanged(-190);
    f.scroll.dragEnded();
    f.reports.clear();
    // Zero, negative, infinite and NaN heights are ignored, so the adopted height stays 380 and
    // nothing is reported.
    for (double unusable : { 0.0, -5.0, std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN() })
        f.scroll.publishHeight(unusable);
    EXPECT_EQ(f.scroll.contentHeight(), 380);
    EXPECT_TRUE(f.reports.empty());

    // The same height published again after a gap counts as a change; a
    // smaller one does not move the offset, and progress stays at most 1.
    f.scroll.publishHeight(380);
    f.scroll.publishHeight(380);
    EXPECT_EQ(f.reports.size(), 1u);
    f.scroll.publishHeight(95);
    EXPECT_EQ(f.scroll.offset(), 190);
    EXPECT_EQ(f.scroll.progress(), 1.0);
    EXPECT_EQ(f.reports.back().progress, 1.0);
    EXPECT_DOUBLE_EQ(f.reports.back().height, 250);
}

TEST(PrompterScrollTest, DragsMoveAgainstTheFingerPinnedToTheTextAndHoldTheTimer)
{
    Fixture f;
    f.scroll.publishHeight(1000);
    f.apply([](TeleprompterState& s) { s.isPlaying = true; });
    f.tickAfter(0.05);
    f.tickAfter(0.05);
    ASSERT_DOUBLE_EQ(f.scroll.offset(), 5);

    // Offset is the drag origin minus the finger's travel: 5 − (−100) = 105, clamped to 0..height,
    // so −5000 gives 1000 and 5000 gives 0.
    f.scroll.dragChanged(-100); // upwards: forward
    EXPECT_DOUBLE_EQ(f.scroll.offset(), 105);
    EXPECT_EQ(f.scroll.dragOrigin(), 5);
    // Ticks during a drag do not move the text.
    f.tickAfter(0.05);
    EXPECT_DOUBLE_EQ(f.scroll.offset(), 105);
    f.scroll.dragChanged(-5000);
    EXPECT_EQ(f.scroll.offset(), 1000);
    f.scroll.dragChanged(5000);
    EXPECT_EQ(f.scroll.offset(), 0);
    f.scroll.dragChanged(-20);
    f.reports.clear();
    f.scroll.dragEnded();
    EXPECT_FALSE(f.scroll.dragging());
    ASSERT_EQ(f.reports.size(), 1u);
    // 5 − (−20) = 25 over 1000 pt; the report is sent when the drag ends.
    EXPECT_DOUBLE_EQ(f.reports[0].progress, 0.025);
    f.tickAfter(0.05);
    // After the drag the next tick advances by 0.05 s × 100 from 25 to 30, so the tick time was
    // kept through the drag.
    EXPECT_DOUBLE_EQ(f.scroll.offset(), 30);
}

TEST(PrompterScrollTest, TheColumnKeepsAtLeastFortyPoints)
{
    struct Case {
        double width, sideMargin, scale, column;
    };
    // The column is the width less both side margins times the scale, never below 40: 1000 − 2 ×
    // 48 = 904, at scale 0.5 it is 1000 − 48 = 952, and 400 − 480 is raised to 40.
    const Case cases[] = {
        { 400, 240, 1, 40 }, { 30, 240, 1, 40 }, { 1000, 48, 1, 904 },
        { 1000, 48, 0.5, 952 }, { 1000, 0, 1, 1000 }, { 0, 0, 1, 40 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_DOUBLE_EQ(KavroPrompterScroll::columnWidth(c.width, c.sideMargin, c.scale), c.column);
    }
}

} // namespace
} // namespace kavro
