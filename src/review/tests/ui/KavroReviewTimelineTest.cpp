/*
 * These tests drive the review timeline panel against a fake preview player and a cut playback
 * whose preparation closure returns a made-up prepared playback with no real media. The fixture
 * builds the panel with closures that record each keep, restore, trim and commit call. The keep
 * and trim closures also rebuild the document and hand it back to the panel, acting as the editor
 * would. Most tests follow one order: makePanel, then startPlayback, then becomeReady, which waits
 * for the player item, marks it ready and completes the pending seek. Between steps, settle
 * flushes queued events so deferred UI updates have landed before each assertion.
 */
#include "review/ui/KavroReviewTimeline.h"
#include "review/ui/KavroLiveTranscriptView.h"
#include "review/ui/KavroNativeTimeline.h"
#include "review/ui/KavroSectionDetailsView.h"
#include "review/ui/KavroTranscriptPhraseView.h"

#include "review/tests/ReviewTestSupport.h"
#include "style/KavroAppearance.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "testing/AsyncTest.h"
#include "testing/FakePreviewPlayer.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kavro {
namespace {

using reviewtest::clip;
using Boundary = KavroClipTrimming::Boundary;
using Mode = KavroCutPlayback::Mode;
using State = KavroCutPlayback::State;
using testing::spinUntil;

// Source duration in seconds, used both by the documents and by the fake preparation; sections()
// ends exactly here.
constexpr double kDuration = 10;
// One frame at 30 per second, the step the nudge buttons move a boundary by, so an end at 6 nudged
// later reads 0:06.033.
constexpr double kFrame = 1.0 / 30;

// Kept [0, 2], cut [2, 5], kept [5, 6] (trimmed from 4.5), cut [6, 10].
QList<ReviewClip> sections()
{
    // Arguments run id, start, end, keep, matching the layout described above.
    QList<ReviewClip> clips = {clip(1, 0, 2, true), clip(2, 2, 5, false), clip(3, 5, 6, true),
                               clip(4, 6, 10, false)};
    // An original start that differs from the current start of 5 is what makes the details card
    // offer "Restore beginning" for section 3.
    clips[2].originalStart = 4.5;
    return clips;
}

// Passing a second identity is how a test simulates switching to a new source, which clears the
// selection and focus and re-arms the first focus.
KavroTimelineDocument documentOf(const QList<ReviewClip>& clips, const QString& identity = QStringLiteral("source-1"))
{
    return KavroTimelineDocument::build(clips, identity, std::nullopt, kDuration, kFrame);
}

void settle()
{
    // Three rounds let events posted while handling earlier ones, such as a layout pass queued by
    // a resize, also run before the test asserts.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// One recorded call of the trim closure.
struct Trimmed {
    qint64 id;
    Boundary boundary;
    double time;
};

class ReviewTimelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed font and the light scheme keep pixel-based checks reproducible: widths, card
        // heights and the orange flag colour.
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        KavroAppearance::shared().setColorScheme(KavroColorScheme::light);
        playback = std::make_unique<KavroCutPlayback>(
            &player, [](const KavroCutPlayback::Request& request, const CancellationToken&) {
                KavroCutPreparedPlayback prepared;
                prepared.source.file = request.owner.source;
                prepared.source.videoStream = 0;
                prepared.sourceDuration = kDuration;
                // Only polished mode gets a cut timeline built from the requested clips; original
                // mode plays the source as it is.
                if (request.mode == Mode::polished)
                    prepared.timeline = KavroCutTimeline(request.clips, kDuration);
                return prepared;
            });
    }
    void TearDown() override
    {
        // The panel was handed playback.get(), so it is destroyed before the playback it points
        // to.
        panel.reset();
        playback.reset();
        // Drains events posted while tearing down, so they do not reach the next test.
        settle();
    }

    // The panel with closures recording their calls; the editor's share of
    // keeping and trimming is played by rebuilding the document.
    void makePanel(const KavroTimelineDocument& document, bool show = true)
    {
        // Closure order is keep, restore, an empty optional, trim and commit; the empty closures
        // in the bare panel later show that every one of them can be left out.
        panel = std::make_unique<KavroReviewTimeline>(
            document, playback.get(),
            [this](qint64 id, bool keep) {
                kept.append({id, keep});
                // Recording comes before rebuilding, so a test can check the call even when the
                // rebuilt document changes nothing visible.
                panel->setDocument(panel->document().setKeep(id, keep));
            },
            [this](qint64 id) { restored.append(id); }, std::nullopt,
            [this](qint64 id, Boundary boundary, double time) {
                trimmed.append({id, boundary, time});
                // The trim lands at the exact time the panel asked for, so the next nudge starts
                // from the moved boundary.
                panel->setDocument(panel->document().moveBoundary(id, boundary, std::nullopt, true, time).document);
            },
            [this](const KavroTimelineEditSession::Commit&) {
                ++commits;
                // Whatever commitResult holds is what the panel receives, which lets a test pick
                // the answer.
                return commitResult;
            },
            false, nullptr, KavroNativeTimelineFonts::from(QFont(QStringLiteral("DejaVu Sans"))));
        // 480 is above the 420 width at which the compact layout begins.
        panel->resize(480, 640);
        if (show)
            panel->show();
        settle();
    }

    void startPlayback(Mode mode = Mode::original)
    {
        // A fresh owner each time; the preparation closure copies its source path into the
        // prepared playback.
        playback->setOwner(KavroCutPlayback::Owner{QStringLiteral("account"), QUuid::createUuid(),
                                                   QStringLiteral("/projects/original.mov")});
        // The owner always counts as current for these tests.
        playback->setOwnershipIsCurrent([] { return true; });
        playback->setClips(sections());
        playback->assignMode(mode);
        playback->setSourceDuration(kDuration);
        // 0.5 is the start time that later turns into the panel's first focus.
        playback->load(false, 0.5);
    }

    void becomeReady()
    {
        // Waits up to five seconds for the playback to hand the fake player an item, then reports
        // it ready.
        ASSERT_TRUE(spinUntil([this] { return player.item() != 0; }, std::chrono::seconds(5)));
        player.setItemStatus(PreviewPlayer::ItemStatus::readyToPlay);
        ASSERT_TRUE(spinUntil([this] { return playback->state() == State::ready; }, std::chrono::seconds(5)));
        // Answers the seek that playback issues once it is ready, so later seeks are not queued
        // behind it.
        player.completeLastSeek();
        settle();
    }

    // value() returns null for an index out of range; index 2 is Section 3.
    QAction* menuItem(int index) { return panel->sectionsMenu()->actions().value(index); }

    FakePreviewPlayer player;
    std::unique_ptr<KavroCutPlayback> playback;
    std::unique_ptr<KavroReviewTimeline> panel;
    QList<std::pair<qint64, bool>> kept;
    QList<qint64> restored;
    QList<Trimmed> trimmed;
    int commits = 0;
    // Answer the commit closure returns; false unless a test sets it.
    bool commitResult = false;
};

TEST_F(ReviewTimelineTest, FirstFocusComesOnceThePlayerIsReady)
{
    makePanel(documentOf(sections()));
    // No focus before the player is ready, even with a document shown.
    EXPECT_FALSE(panel->focus());
    startPlayback();
    becomeReady();
    ASSERT_TRUE(spinUntil([this] { return panel->focus().has_value(); }, std::chrono::seconds(5)));
    // The first focus lands at the load time 0.5, and the timeline widget's configuration mirrors
    // it.
    EXPECT_EQ(panel->focus()->time, 0.5);
    EXPECT_EQ(panel->initialFocusRequestID(), panel->focus()->id);
    EXPECT_EQ(panel->timeline()->configuration().focus, panel->focus());
}

TEST_F(ReviewTimelineTest, ChoosingFromTheMenuSuppressesTheFirstFocusPausesFocusesAndSeeks)
{
    makePanel(documentOf(sections()));
    startPlayback();
    QStringList titles;
    for (QAction* action : panel->sectionsMenu()->actions())
        titles << action->text();
    // Each title is the section number, Keep or Cut, then the start as m:ss.mmm.
    EXPECT_EQ(titles, (QStringList{QStringLiteral("Section 1 · Keep · 0:00.000"), QStringLiteral("Section 2 · Cut · 0:02.000"),
                                   QStringLiteral("Section 3 · Keep · 0:05.000"), QStringLiteral("Section 4 · Cut · 0:06.000")}));

    // The button draws as it would without a menu: the stock indicator lay
    // over the "Sections" label.
    QToolButton* button = panel->sectionsButton();
    // Grabbing with and without the menu attached shows that attaching it adds no drawing of its
    // own.
    const QImage withMenu = button->grab().toImage();
    button->setMenu(nullptr);
    const QImage plain = button->grab().toImage();
    button->setMenu(panel->sectionsMenu());
    EXPECT_EQ(withMenu, plain);

    const int pausesBefore = player.pauseCount();
    // Chosen before the player is ready: the selection, a focus at the section start and a pause
    // happen at once, and the source time moves to 5.
    menuItem(2)->trigger();
    EXPECT_EQ(panel->selectedID(), 3);
    ASSERT_TRUE(panel->focus());
    EXPECT_EQ(panel->focus()->time, 5);
    // The choice suppresses the first focus, so becoming ready later cannot replace it.
    EXPECT_TRUE(panel->initialFocus().suppressed);
    EXPECT_GT(player.pauseCount(), pausesBefore);
    EXPECT_EQ(playback->sourceTime(), 5);

    // Ready afterwards: the user's choice stands and no first focus replaces it.
    const auto chosen = panel->focus();
    becomeReady();
    settle();
    EXPECT_EQ(panel->focus(), chosen);
    EXPECT_FALSE(panel->initialFocusRequestID());
    EXPECT_EQ(panel->timeline()->configuration().selectedID, 3);
    EXPECT_EQ(panel->timeline()->configuration().focus, chosen);
    EXPECT_TRUE(panel->detailsCard()->isVisible());
    EXPECT_EQ(panel->details()->titleLabel()->text(), QStringLiteral("Section 3"));

    // Seeking from the ready player goes to the section's start.
    menuItem(0)->trigger();
    ASSERT_FALSE(player.seeks().isEmpty());
    EXPECT_EQ(player.seeks().last().ticks, playbackTicks(0));
}

TEST_F(ReviewTimelineTest, PlayingDeselectsAndANewSourceClearsSelectionAndFocus)
{
    makePanel(documentOf(sections()));
    startPlayback();
    becomeReady();
    menuItem(1)->trigger();
    // The menu choice seeks, and that seek must complete before the next step.
    player.completeLastSeek();
    settle();
    ASSERT_EQ(panel->selectedID(), 2);
    // The details card and the transcript card take turns, so selecting hides the transcript.
    EXPECT_FALSE(panel->transcriptCard()->isVisible());

    playback->togglePlayback();
    // toggling alone does not make isPlaying true; the fake player must also report playing.
    player.setTimeControlStatus(PreviewPlayer::TimeControlStatus::playing);
    settle();
    ASSERT_TRUE(playback->isPlaying());
    EXPECT_FALSE(panel->selectedID());
    EXPECT_FALSE(panel->detailsCard()->isVisible());
    EXPECT_TRUE(panel->transcriptCard()->isVisible());
    // The focus of the choice stays until the source changes.
    EXPECT_TRUE(panel->focus());

    playback->pause();
    menuItem(2)->trigger();
    settle();
    ASSERT_EQ(panel->selectedID(), 3);
    const auto chosen = panel->focus();
    // Disabled meanwhile, so that the new source's first focus waits.
    panel->setEditingDisabled(true);
    // Same clips under a new identity count as a new source and clear selection and focus.
    panel->setDocument(documentOf(sections(), QStringLiteral("source-2")));
    settle();
    EXPECT_FALSE(panel->selectedID());
    EXPECT_FALSE(panel->focus());
    EXPECT_FALSE(panel->initialFocusRequestID());
    // Armed again for the new source: it comes once the panel takes edits.
    EXPECT_EQ(panel->initialFocus().owner, QStringLiteral("source-2"));
    EXPECT_FALSE(panel->initialFocus().suppressed);
    panel->setEditingDisabled(false);
    ASSERT_TRUE(spinUntil([this] { return panel->focus().has_value(); }, std::chrono::seconds(5)));
    // The focus that comes is the new source's first focus, with its own id, not the earlier
    // choice.
    EXPECT_NE(panel->focus(), chosen);
    EXPECT_EQ(panel->initialFocusRequestID(), panel->focus()->id);
}

TEST_F(ReviewTimelineTest, DetailsCardNudgesRestoresKeepsAndShowsThroughTheClosures)
{
    makePanel(documentOf(sections()));
    startPlayback();
    becomeReady();
    menuItem(2)->trigger();
    settle();
    KavroSectionDetailsView* details = panel->details();
    ASSERT_TRUE(details->isVisible());
    EXPECT_EQ(details->restoreButton()->text(), QStringLiteral("Restore beginning"));
    EXPECT_TRUE(details->restoreButton()->isVisible());

    const int pausesBefore = player.pauseCount();
    // A later nudge on the end of section 3 asks for 6 + kFrame and pauses playback first.
    details->boundaryControl(Boundary::end)->laterButton()->click();
    ASSERT_EQ(trimmed.size(), 1);
    EXPECT_EQ(trimmed[0].id, 3);
    EXPECT_EQ(trimmed[0].boundary, Boundary::end);
    EXPECT_DOUBLE_EQ(trimmed[0].time, 6 + kFrame);
    EXPECT_GT(player.pauseCount(), pausesBefore);
    settle();
    // The document that came back shows.
    EXPECT_EQ(details->boundaryControl(Boundary::end)->timeLabel()->text(), QStringLiteral("0:06.033"));

    // An earlier nudge on the start asks for 5 - kFrame.
    details->boundaryControl(Boundary::start)->earlierButton()->click();
    ASSERT_EQ(trimmed.size(), 2);
    EXPECT_EQ(trimmed[1].boundary, Boundary::start);
    EXPECT_DOUBLE_EQ(trimmed[1].time, 5 - kFrame);

    // The restore closure only records the id; it does not rebuild the document.
    details->restoreButton()->click();
    EXPECT_EQ(restored, (QList<qint64>{3}));

    settle();
    // Turning the switch off reports keep = false; the rebuilt document then relabels the menu
    // item as Cut.
    details->keepSwitch()->click();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept[0], std::make_pair(qint64(3), false));
    settle();
    EXPECT_FALSE(details->keepSwitch()->isChecked());
    EXPECT_EQ(panel->sectionsMenu()->actions().value(2)->text().contains(QStringLiteral("Cut")), true);

    // Showing a boundary asks the timeline twice for the same time, without
    // moving the selection or the playhead.
    const int seeksBefore = int(player.seeks().size());
    // Each show press makes a new focus request with a fresh id at the same time, so pressing
    // twice re-centres the view again; the selection and the seek count do not change.
    details->boundaryControl(Boundary::start)->showButton()->click();
    const auto first = panel->focus();
    details->boundaryControl(Boundary::start)->showButton()->click();
    ASSERT_TRUE(first && panel->focus());
    EXPECT_EQ(panel->focus()->time, panel->selectedSection()->start);
    EXPECT_NE(panel->focus()->id, first->id);
    EXPECT_EQ(panel->selectedID(), 3);
    EXPECT_EQ(player.seeks().size(), seeksBefore);

    // Stepping visits cut sections too; close ends the selection.
    details->nextButton()->click();
    settle();
    EXPECT_EQ(panel->selectedID(), 4);
    EXPECT_FALSE(details->nextButton()->isEnabled());
    EXPECT_TRUE(details->previousButton()->isEnabled());
    details->closeButton()->click();
    settle();
    EXPECT_FALSE(panel->selectedID());
    EXPECT_FALSE(panel->detailsCard()->isVisible());
}

TEST_F(ReviewTimelineTest, TimelineEventsAndTheInertHeaderAndCard)
{
    makePanel(documentOf(sections()));
    startPlayback(Mode::polished);
    becomeReady();
    // Selecting in the timeline while playing stops playback through the seek.
    playback->togglePlayback();
    player.setTimeControlStatus(PreviewPlayer::TimeControlStatus::playing);
    settle();
    ASSERT_TRUE(playback->isPlaying());
    // Selecting at 5.5 inside section 3 seeks, and the seek is what stops playback.
    panel->timelineConfiguration().select(3, 5.5);
    EXPECT_FALSE(playback->isPlaying());
    EXPECT_EQ(panel->selectedID(), 3);
    // Cut audio is left out in polished mode and included once the mode switches to original.
    EXPECT_FALSE(panel->timeline()->configuration().includesCutAudio);
    playback->setMode(Mode::original);
    settle();
    EXPECT_TRUE(panel->timeline()->configuration().includesCutAudio);

    // Pausing and the end of an interaction leave the first focus alone.
    KavroNativeTimelineConfiguration configuration = panel->timelineConfiguration();
    // A bare panel with empty closures that is never shown, used only to check how pause and
    // interaction affect its first focus.
    KavroReviewTimeline fresh(documentOf(sections()), playback.get(), {}, {}, std::nullopt, {}, {}, false);
    configuration = fresh.timelineConfiguration();
    configuration.pause();
    // Pausing and ending an interaction leave the first focus armed; only starting one suppresses
    // it.
    configuration.interaction(false);
    EXPECT_FALSE(fresh.initialFocus().suppressed);
    configuration.interaction(true);
    EXPECT_TRUE(fresh.initialFocus().suppressed);
    EXPECT_TRUE(fresh.interacting());

    // The commit's answer goes back unchanged.
    configuration = panel->timelineConfiguration();
    const KavroTimelineEditSession::Commit commit{panel->document(), panel->document(), {}, {}};
    commitResult = true;
    // The same commit is answered true then false, and both pass through unchanged with two calls
    // counted.
    EXPECT_TRUE(configuration.commit(commit));
    commitResult = false;
    EXPECT_FALSE(configuration.commit(commit));
    EXPECT_EQ(commits, 2);

    // Selecting in the timeline, then clearing the selection there.
    configuration.select(2, 3.0);
    settle();
    EXPECT_EQ(panel->selectedID(), 2);
    EXPECT_EQ(playback->sourceTime(), 3.0);
    // An empty id clears the selection even though a time is given.
    configuration.select(std::nullopt, 9.0);
    settle();
    EXPECT_FALSE(panel->selectedID());

    // Dragging in the timeline makes the header and the card inert, but the
    // timeline itself is only told about the editor's state.
    menuItem(0)->trigger();
    // A drag in progress disables the header and dims the card with a graphics effect, yet the
    // timeline's own disabled flag stays false.
    configuration.interaction(true);
    settle();
    EXPECT_FALSE(panel->header()->isEnabled());
    EXPECT_FALSE(panel->detailsCard()->isEnabled());
    EXPECT_NE(panel->detailsCard()->graphicsEffect(), nullptr);
    EXPECT_FALSE(panel->timeline()->configuration().disabled);
    // Clicks on the inert card reach no closure.
    panel->details()->boundaryControl(Boundary::end)->laterButton()->click();
    EXPECT_TRUE(trimmed.isEmpty());
    configuration.interaction(false);
    settle();
    EXPECT_TRUE(panel->detailsCard()->isEnabled());
    EXPECT_EQ(panel->detailsCard()->graphicsEffect(), nullptr);

    // Disabling editing, unlike a drag, also sets the timeline's disabled flag.
    panel->setEditingDisabled(true);
    settle();
    EXPECT_FALSE(panel->header()->isEnabled());
    EXPECT_FALSE(panel->detailsCard()->isEnabled());
    EXPECT_TRUE(panel->timeline()->configuration().disabled);
    panel->details()->keepSwitch()->click();
    EXPECT_TRUE(kept.isEmpty());
}

TEST_F(ReviewTimelineTest, CompactWidthAndCardHeights)
{
    makePanel(documentOf(sections()));
    // The zoom slider starts at log2 80 and its changes suppress the first focus.
    EXPECT_EQ(panel->zoomLabel()->text(), QStringLiteral("Detail"));
    // 80 pixels per second at start, shown as "Detail".
    EXPECT_DOUBLE_EQ(panel->timeline()->configuration().pixelsPerSecond, 80);
    // Slider value 0 gives exponent 2, so 2^2 = 4 pixels per second, shown as "Overview"; the
    // change also suppresses the first focus.
    panel->zoomSlider()->setValue(0);
    settle();
    EXPECT_DOUBLE_EQ(panel->zoomExponent(), 2);
    EXPECT_EQ(panel->zoomLabel()->text(), QStringLiteral("Overview"));
    EXPECT_DOUBLE_EQ(panel->timeline()->configuration().pixelsPerSecond, 4);
    EXPECT_TRUE(panel->initialFocus().suppressed);

    // At 419 wide the compact layout hides the zoom label and the transcript card shrinks from 80
    // to 72.
    panel->resize(419, 300);
    settle();
    EXPECT_FALSE(panel->zoomLabel()->isVisible());
    EXPECT_EQ(panel->transcriptCard()->height(), 72);
    panel->resize(420, 300);
    settle();
    EXPECT_TRUE(panel->zoomLabel()->isVisible());
    EXPECT_EQ(panel->transcriptCard()->height(), 80);

    // Selecting swaps the transcript card for a details card 140 high.
    panel->selectSection(panel->document().clips().first());
    settle();
    EXPECT_FALSE(panel->transcriptCard()->isVisible());
    EXPECT_EQ(panel->detailsCard()->height(), 140);
}

TEST_F(ReviewTimelineTest, BoundaryControlsTakeTheFirstArrangementThatFits)
{
    KavroSectionDetailsView details;
    KavroFirstFitLayout* layout = details.boundaryLayout();
    // The row width is two boundary controls side by side plus the row spacing; one pixel less no
    // longer fits, and the stacked form is taller.
    const int row = layout->sizeHint().width();
    EXPECT_EQ(row, 2 * details.boundaryControl(Boundary::start)->sizeHint().width() + KavroFirstFitLayout::rowSpacing);
    EXPECT_TRUE(layout->fitsInRow(row));
    EXPECT_FALSE(layout->fitsInRow(row - 1));
    EXPECT_GT(layout->heightForWidth(row - 1), layout->heightForWidth(row));

    // 16 extra allows 8 on each side; the end control's right edge is width - 8 - 1 because QRect
    // right is inclusive.
    details.resize(row + 16, 400);
    details.show();
    settle();
    EXPECT_TRUE(layout->isRow());
    const QRect start = details.boundaryControl(Boundary::start)->geometry();
    const QRect end = details.boundaryControl(Boundary::end)->geometry();
    EXPECT_EQ(start.top(), end.top());
    EXPECT_EQ(end.right(), details.width() - 8 - 1);

    // One pixel short of that, the controls stack: same left edge, end below start.
    details.resize(row + 15, 400);
    settle();
    EXPECT_FALSE(layout->isRow());
    EXPECT_EQ(details.boundaryControl(Boundary::start)->geometry().left(),
              details.boundaryControl(Boundary::end)->geometry().left());
    EXPECT_GT(details.boundaryControl(Boundary::end)->geometry().top(),
              details.boundaryControl(Boundary::start)->geometry().bottom());
}

TEST_F(ReviewTimelineTest, OneSectionThousandsOfSectionsAndMarkupInOutsideTexts)
{
    // One section: no neighbours, one menu item.
    makePanel(KavroTimelineDocument::build({clip(1, 0, kDuration, true)}, QStringLiteral("one"), std::nullopt,
                                           kDuration, kFrame));
    EXPECT_EQ(panel->sectionsMenu()->actions().size(), 1);
    panel->selectSection(panel->document().clips().first());
    settle();
    EXPECT_FALSE(panel->details()->previousButton()->isEnabled());
    EXPECT_FALSE(panel->details()->nextButton()->isEnabled());

    // Markup in a transcript and a flag is shown as it is written.
    const QString markup = QStringLiteral("<b>Loud</b> &amp; <a href=\"x\">clipped</a>");
    // The first clip carries the markup as both flag and transcript; the second has no transcript,
    // and clips end at 6 of a duration of 8.
    QList<ReviewClip> marked = {clip(1, 0, 4, true, std::nullopt, markup, markup), clip(2, 4, 6, false, std::nullopt, {})};
    panel->setDocument(KavroTimelineDocument::build(marked, QStringLiteral("one"), std::nullopt, 8, kFrame));
    settle();
    KavroSectionDetailsView* details = panel->details();
    EXPECT_EQ(details->flagLabel()->text(), markup);
    // Plain text format keeps the tags and entities as literal characters.
    EXPECT_EQ(details->flagLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(details->flagLabel()->isVisible());
    EXPECT_EQ(details->flagLabel()->palette().color(QPalette::WindowText), colors::orange(KavroColorScheme::light));
    EXPECT_EQ(details->transcriptView()->phraseView()->phrase().emptyText(), markup);

    // A section without transcript falls back to its reason; the filler the
    // document adds says what it is.
    details->nextButton()->click();
    settle();
    // With an empty transcript, the text shown is the clip's reason, supplied here by the clip
    // helper.
    EXPECT_EQ(details->transcriptView()->phraseView()->phrase().emptyText(), QStringLiteral("planned"));
    details->nextButton()->click();
    settle();
    // A third step lands on the section after the second clip, which shows fillerReason and has no
    // flag.
    EXPECT_EQ(details->transcriptView()->phraseView()->phrase().emptyText(), KavroTimelineDocument::fillerReason);
    EXPECT_FALSE(details->flagLabel()->isVisible());

    // Thousands of sections stay one scrolling list in the menu.
    QList<ReviewClip> many;
    // 3000 half-second clips, even indexes kept; the last, i = 2999, is a Cut starting at 1499.5
    // s, shown as 24:59.500.
    for (int i = 0; i < 3000; ++i)
        many.append(clip(i + 1, i * 0.5, (i + 1) * 0.5, i % 2 == 0));
    panel->setDocument(KavroTimelineDocument::build(many, QStringLiteral("many"), std::nullopt, 1500, kFrame));
    settle();
    QMenu* menu = panel->sectionsMenu();
    ASSERT_EQ(menu->actions().size(), 3000);
    EXPECT_EQ(menu->actions().last()->text(), QStringLiteral("Section 3000 · Cut · 24:59.500"));
    menu->popup(QPoint(0, 0));
    settle();
    // Both ends share a left edge, so the menu stays a single column, and its height fits the
    // screen's available area.
    EXPECT_EQ(menu->actionGeometry(menu->actions().first()).left(),
              menu->actionGeometry(menu->actions().last()).left());
    EXPECT_LE(menu->height(), menu->screen()->availableGeometry().height());
    menu->hide();
    // Triggered after hiding, it still selects and fills the card.
    menu->actions().at(2999)->trigger();
    settle();
    EXPECT_EQ(panel->selectedID(), 3000);
    EXPECT_EQ(panel->details()->titleLabel()->text(), QStringLiteral("Section 3000"));
}

TEST(ReviewPanelSymbols, EverySymbolThePanelAsksForIsInTheSet)
{
    // Each symbol name the panel uses must resolve in the symbol set.
    for (const char* name : {"list.bullet", "chevron.up", "chevron.down", "xmark", "minus", "plus"})
        EXPECT_TRUE(hasKavroSymbol(QString::fromLatin1(name))) << name;
}

} // namespace
} // namespace kavro
