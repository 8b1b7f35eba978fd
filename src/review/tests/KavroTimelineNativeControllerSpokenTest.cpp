/*
 * Runs the whole path from a synthesised spoken movie to a committed trim. It writes a retake
 * movie, measures its audio, lets the script-take planner choose clips and builds a document from
 * them. It then drives a KavroTimelineNativeController with a press, a move and a release on the
 * end handle of the kept section that holds the last word. The commit closure hands the committed
 * document back through apply, so the test can check that the controller ends idle and showing it.
 */
#include "review/KavroTimelineNativeController.h"

#include "autoedit/KavroScriptTakePlanner.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "testing/AsyncTest.h"
#include "testing/SpokenScript.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

namespace kavro {
namespace {

// A retake read by a real voice, planned by the auto edit; the user drags the
// kept reading's end up to the start of its last word and the panel accepts.
TEST(TimelineNativeControllerSpokenTest, DraggingAnEndFromPressToAcceptedCommit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const testing::SpokenScriptMovie spoken = testing::writeSpokenScriptMovie(
        dir.filePath(QStringLiteral("retake.mp4")),
        {{QStringLiteral("Today we measure the"), 1.5},
         {QStringLiteral("Today we measure the light in our quiet studio"), 1.2}});
    // runTask waits up to 60 s for the analysis.
    const PhoneSilenceAnalysis analysis =
        testing::runTask(PhoneSilenceAnalyzer::measure(spoken.path), std::chrono::seconds(60));
    QList<PhoneAutoEditWord> words = spoken.words;
    // Every word gets a confidence of 0.9 before planning.
    for (PhoneAutoEditWord& word : words)
        word.confidence = 0.9;
    const auto prepared = KavroScriptTakePlanner::prepare(
        words, QStringLiteral("Today we measure the light in our quiet studio."), {}, spoken.duration);
    const PhoneAutoEditResult plan = KavroScriptTakePlanner::plan(prepared, analysis.levels, double(analysis.fps),
                                                                  {26, 0.4, 0.2, 0.06}, {}, {}, false);
    // Each planned clip becomes a ReviewClip, kept only when its verdict is the text keep.
    QList<ReviewClip> clips;
    for (const PhoneAutoEditClip& planned : plan.clips) {
        ReviewClip clip;
        clip.id = planned.id;
        clip.start = planned.start;
        clip.end = planned.end;
        clip.keep = planned.verdict == QLatin1String("keep");
        clip.transcript = planned.transcript;
        clip.reason = planned.why;
        clip.flag = planned.flag;
        clip.words = planned.words;
        clips.append(clip);
    }
    // The frame duration is one frame at the measured rate.
    const KavroTimelineDocument document = KavroTimelineDocument::build(
        clips, QStringLiteral("retake"), words, spoken.duration, 1.0 / double(analysis.fps));
    const PhoneAutoEditWord& studio = words.back();
    ASSERT_EQ(studio.word, QLatin1String("studio"));
    // The kept section that contains all of studio is the one whose end handle is dragged.
    const auto kept = std::find_if(document.sections().cbegin(), document.sections().cend(),
                                   [&](const auto& s) { return s.keep && s.start <= studio.start && studio.end <= s.end; });
    ASSERT_NE(kept, document.sections().cend());

    int pauses = 0;
    QList<bool> interactions;
    QList<KavroTimelineEditSession::Commit> commits;
    KavroTimelineNativeController controller;
    KavroNativeTimelineConfiguration configuration(document);
    configuration.analysis = analysis;
    configuration.selectedID = kept->id;
    configuration.pause = [&] { ++pauses; };
    configuration.interaction = [&](bool active) { interactions.append(active); };
    // Returning true accepts the commit, after re-applying a configuration whose document is the
    // committed one.
    configuration.commit = [&](const KavroTimelineEditSession::Commit& commit) {
        commits.append(commit);
        // The panel takes the result and hands it back, as the editor does.
        KavroNativeTimelineConfiguration next = *controller.configuration();
        next.document = commit.after;
        controller.apply(next);
        return true;
    };
    // A 500 by 800 view, then focus scrolls to the kept section's end before the handles are read.
    controller.setViewportSize(500, 800);
    controller.apply(configuration);
    controller.focus(kept->end);

    const QList<KavroNativeTrimHandle> handles = controller.trimHandles();
    // With one section selected there are two handles, start then end.
    ASSERT_EQ(handles.size(), 2);
    const KavroNativeTrimHandle& end = handles[1];
    ASSERT_TRUE(controller.pointerDown(end.rect.center().x(), end.rect.center().y()));
    // target is the point offset of studio's start, where the release should leave the end.
    const qreal target = *controller.currentViewport().offset(studio.start);
    // The move goes only halfway from the handle to the target, so the committed position comes
    // from the release.
    controller.pointerMoved((end.rect.center().y() + target) / 2);
    controller.pointerUp(target);

    ASSERT_EQ(commits.size(), 1);
    // The press pauses playback once, and the interaction closure reports the drag's start and
    // end.
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(interactions, (QList<bool>{true, false}));
    const auto& after = commits[0].after;
    const auto moved = std::find_if(after.sections().cbegin(), after.sections().cend(),
                                    [&](const auto& s) { return s.id == kept->id; });
    ASSERT_NE(moved, after.sections().cend());
    // The section now ends at studio's start. After relabelling, its transcript ends with quiet
    // and no longer holds studio.
    EXPECT_NEAR(moved->end, studio.start, 1e-6);
    EXPECT_FALSE(after.annotations().value(kept->id).transcript.contains(QLatin1String("studio")));
    EXPECT_TRUE(after.annotations().value(kept->id).transcript.endsWith(QLatin1String("quiet")));
    EXPECT_EQ(*controller.displayDocument(), after);
    EXPECT_TRUE(controller.isIdle());
}

} // namespace
} // namespace kavro
