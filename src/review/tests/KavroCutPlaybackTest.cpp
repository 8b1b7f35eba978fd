/*
 * Drives KavroCutPlayback against FakePreviewPlayer, whose items, statuses, seeks and times the
 * tests set by hand, and a preparation closure they can block or make throw. Each run follows the
 * same order in start: reset, owner, ownership check, clips, mode, source duration, then load.
 * becomeReady then waits for the prepared item, reports it ready and completes the first seek. The
 * tests check that stale items, seeks and results are ignored, that jumps land on kept material,
 * and that edits, mode switches and resets keep or drop the position as expected.
 */
#include "review/KavroCutPlayback.h"
#include "review/tests/ReviewTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/FakePreviewPlayer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QSemaphore>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace kavro {
namespace {

using reviewtest::clip;
using Mode = KavroCutPlayback::Mode;
using State = KavroCutPlayback::State;
using ItemStatus = PreviewPlayer::ItemStatus;
using TimeControl = PreviewPlayer::TimeControlStatus;
using testing::spinUntil;

// The cut of sections() is 3 s long, so source 5.5 is cut 2.5 and source 6 is the cut's end, 3.
constexpr double kDuration = 10;

// Kept [0, 2] and [5, 6] of a 10 s original: the cut is 3 s long.
QList<ReviewClip> sections()
{
    return {clip(1, 0, 2, true), clip(2, 2, 5, false), clip(3, 5, 6, true), clip(4, 6, 10, false)};
}

// A preparation the test can hold at its start, like a slow original.
struct Preparation {
    std::atomic<int> calls{0};
    std::atomic<bool> held{false};
    QSemaphore gate;
    std::optional<QString> failure;

    // The closure captures this, so the Preparation must outlive the playback; the fixture
    // declares it before playback, so playback is destroyed first.
    KavroCutPlayback::Prepare closure()
    {
        return [this](const KavroCutPlayback::Request& request, const CancellationToken&) {
            ++calls;
            if (held)
                gate.acquire();
            if (failure)
                throw Error(*failure);
            KavroCutPreparedPlayback prepared;
            prepared.source.file = request.owner.source;
            prepared.source.videoStream = 0;
            prepared.sourceDuration = kDuration;
            // Only the polished mode gets a timeline; the original leaves it empty, and its
            // duration is the whole 10 s.
            if (request.mode == Mode::polished)
                prepared.timeline = KavroCutTimeline(request.clips, kDuration);
            return prepared;
        };
    }
};

class CutPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        playback = std::make_unique<KavroCutPlayback>(&player, preparation.closure());
    }
    void TearDown() override
    {
        // Permits are released first so a preparation still blocked on the gate can finish before
        // the playback is destroyed; pending posted events are then flushed.
        preparation.gate.release(8);
        playback.reset();
        QCoreApplication::processEvents();
    }

    void start(Mode mode, QList<ReviewClip> clips = sections(), bool playing = false, double from = 0)
    {
        // Resetting first means every start begins from idle with a fresh owner uuid, even when a
        // test calls start several times.
        playback->reset();
        playback->setOwner(KavroCutPlayback::Owner{QStringLiteral("account"), QUuid::createUuid(),
                                                   QStringLiteral("/projects/original.mov")});
        // The check reads the fixture's current at call time, so setting it to false later makes
        // the owner look gone.
        playback->setOwnershipIsCurrent([this] { return current; });
        playback->setClips(std::move(clips));
        playback->assignMode(mode);
        playback->setSourceDuration(kDuration);
        playback->load(playing, from);
    }

    // Waits for the prepared item, reports it ready and completes the first seek.
    void becomeReady()
    {
        // A non-zero item id means the prepared source has reached the player.
        ASSERT_TRUE(spinUntil([this] { return player.item() != 0; }, std::chrono::seconds(5)));
        player.setItemStatus(ItemStatus::readyToPlay);
        ASSERT_TRUE(spinUntil([this] { return playback->state() == State::ready; }, std::chrono::seconds(5)));
        settleLastSeek();
    }

    // finished = false reports the seek as interrupted rather than completed.
    void settleLastSeek(bool finished = true)
    {
        ASSERT_FALSE(player.seeks().isEmpty());
        player.completeLastSeek(finished);
        QCoreApplication::processEvents();
    }

    // Moves the player and waits for the 1/30 s tick to carry the time over
    // (or, when it must be ignored, for a few ticks).
    void tick(double playerTime, bool applied = true)
    {
        // The comparison is exact: in the cases used, the playback time must equal the player's
        // time, which is already in cut seconds.
        player.setCurrentTime(playerTime);
        if (applied)
            ASSERT_TRUE(spinUntil([&] { return playback->playbackTime() == playerTime; }, std::chrono::seconds(5)));
        else
            QTest::qWait(120);
    }

    // Counts the source slots the player currently holds a value in.
    int attachedSources() const
    {
        return int(std::count_if(player.sources().cbegin(), player.sources().cend(),
                                 [](const auto& source) { return source.has_value(); }));
    }

    FakePreviewPlayer player;
    Preparation preparation;
    bool current = true;
    std::unique_ptr<KavroCutPlayback> playback;
};

// With every section cut, a polished load goes straight to empty, with no preparation even when
// asked to play from 3; the original still prepares once and lasts the full 10 s.
TEST_F(CutPlaybackTest, AllCutInPolishedIsEmptyWithoutPreparingButTheOriginalPrepares)
{
    const QList<ReviewClip> allCut = {clip(1, 0, 4, false), clip(2, 4, 10, false)};
    start(Mode::polished, allCut, true, 3);
    EXPECT_EQ(playback->state(), State::empty);
    EXPECT_FALSE(playback->wantsPlayback());
    EXPECT_FALSE(playback->currentClipID().has_value());
    EXPECT_EQ(playback->playbackDuration(), 0);
    QTest::qWait(30);
    EXPECT_EQ(preparation.calls, 0);

    start(Mode::original, allCut);
    becomeReady();
    EXPECT_EQ(preparation.calls, 1);
    EXPECT_EQ(playback->playbackDuration(), kDuration);
    EXPECT_FALSE(playback->timeline().has_value());
}

// The first load blocks in preparation; a second load from 5.5 follows, and both calls are then
// released. Only one source ends up attached, and the later load's position is used: source 5.5 is
// cut 2 + 0.5 = 2.5.
TEST_F(CutPlaybackTest, OnlyTheLatestLoadPublishesItsPreparation)
{
    preparation.held = true;
    start(Mode::polished);
    ASSERT_TRUE(spinUntil([this] { return preparation.calls == 1; }));
    playback->load(false, 5.5);
    preparation.gate.release(2);
    ASSERT_TRUE(spinUntil([this] { return preparation.calls == 2 && player.item() != 0; }));
    QTest::qWait(30);
    EXPECT_EQ(attachedSources(), 1);
    // An id one below the current one; the fake is taken to number items upward.
    const uint64_t stale = player.item() - 1;

    // A status report of an item that is no longer the player's changes nothing.
    Q_EMIT player.itemStatusChanged(stale);
    QCoreApplication::processEvents();
    EXPECT_EQ(playback->state(), State::preparing);

    becomeReady();
    EXPECT_DOUBLE_EQ(playback->sourceTime(), 5.5);
    EXPECT_DOUBLE_EQ(playback->playbackTime(), 2.5);
}

// Ownership is lost while preparation is blocked, so its result is dropped: the state stays
// preparing, with no source and no error.
TEST_F(CutPlaybackTest, AResultForAProjectNoLongerShownPublishesNothing)
{
    preparation.held = true;
    start(Mode::polished);
    ASSERT_TRUE(spinUntil([this] { return preparation.calls == 1; }));
    current = false;
    preparation.gate.release();
    QTest::qWait(100);
    EXPECT_EQ(playback->state(), State::preparing);
    EXPECT_EQ(attachedSources(), 0);
    EXPECT_FALSE(playback->error().has_value());

    // The next operation finds the project gone and resets.
    playback->togglePlayback();
    EXPECT_EQ(playback->state(), State::idle);
    EXPECT_FALSE(playback->owner().has_value());
}

// A thrown preparation error becomes the published error text, while the clips and the empty
// player item stay as they were.
TEST_F(CutPlaybackTest, FailuresPublishTheirSentenceAndKeepTheChoices)
{
    preparation.failure = QStringLiteral("The original video could not be read. Your original and review choices are retained.");
    start(Mode::polished);
    ASSERT_TRUE(spinUntil([this] { return playback->state() == State::failed; }));
    EXPECT_EQ(playback->error(), *preparation.failure);
    EXPECT_EQ(playback->clips(), sections());
    EXPECT_EQ(player.item(), 0u);

    // An item that fails without its own sentence gets the general one.
    preparation.failure.reset();
    start(Mode::original);
    ASSERT_TRUE(spinUntil([this] { return player.item() != 0; }));
    player.setItemStatus(ItemStatus::failed);
    ASSERT_TRUE(spinUntil([this] { return playback->state() == State::failed; }));
    EXPECT_EQ(playback->error(), KavroCutPlayback::itemFailedText);
    EXPECT_FALSE(playback->isPlaying());

    // Clips that make no cut timeline fail the polished cut with its sentence;
    // the original plays them, from 0 for a start that is not a number.
    const QList<ReviewClip> duplicated = {clip(1, 0, 2, true), clip(1, 2, 10, false)};
    start(Mode::polished, duplicated);
    ASSERT_TRUE(spinUntil([this] { return playback->state() == State::failed; }));
    EXPECT_EQ(playback->error(),
              KavroCutTimeline::MappingError(KavroCutTimeline::MappingError::Kind::duplicateIdentity).message());
    // A NaN start is read as 0 in the original mode, and the first seek goes to tick 0.
    start(Mode::original, duplicated, false, std::numeric_limits<double>::quiet_NaN());
    becomeReady();
    EXPECT_EQ(playback->sourceTime(), 0);
    EXPECT_EQ(player.seeks().last().ticks, 0);
}

// Each jump must pause, give a new jumpIdentity and seek to the cut time of where it landed. A
// polished jump into the removed gap at 3 snaps forward to source 5, cut 2; a jump past the last
// kept section snaps to its end, source 6, cut 3. The original mode only clamps to [0, 10].
TEST_F(CutPlaybackTest, JumpsLandOnKeptMaterial)
{
    struct Case {
        Mode mode;
        double asked;
        double sourceTime;
        double playbackTime;
        bool snapped;
        std::optional<qint64> clipID;
    };
    const Case cases[] = {
        {Mode::original, -3, 0, 0, false, 1},
        {Mode::original, 3, 3, 3, false, 2},        // the clip under the playhead, cut or not
        {Mode::original, 12, 10, 10, false, std::nullopt},
        {Mode::polished, 3, 5, 2, true, 3},         // a gap: the next kept section
        {Mode::polished, 8, 6, 3, true, 3},         // past the last kept section: the end of the cut
        {Mode::polished, 6, 6, 3, false, 3},        // exactly that section's end
        {Mode::polished, 1.5, 1.5, 1.5, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        start(c.mode);
        becomeReady();
        const QUuid before = playback->jumpIdentity();
        const int pauses = player.pauseCount();
        playback->jump(c.asked);
        EXPECT_NE(playback->jumpIdentity(), before);
        EXPECT_GT(player.pauseCount(), pauses);
        EXPECT_FALSE(playback->isPlaying());
        EXPECT_DOUBLE_EQ(playback->sourceTime(), c.sourceTime);
        EXPECT_DOUBLE_EQ(playback->playbackTime(), c.playbackTime);
        EXPECT_EQ(playback->snappedFromExcluded(), c.snapped);
        EXPECT_EQ(playback->currentClipID(), c.clipID);
        // playbackTicks converts cut seconds to the ticks the seek was issued with.
        EXPECT_EQ(player.seeks().last().ticks, playbackTicks(c.playbackTime));
        settleLastSeek();
        EXPECT_EQ(player.rate(), 0);
    }

    // Not-a-number and infinite jumps are ignored.
    const QUuid before = playback->jumpIdentity();
    playback->jump(std::numeric_limits<double>::quiet_NaN());
    playback->jump(-std::numeric_limits<double>::infinity());
    EXPECT_EQ(playback->jumpIdentity(), before);
}

// A snap flag stays set until the time truly moves on or playback starts.
TEST_F(CutPlaybackTest, ASnapLastsUntilPlaybackOrAMove)
{
    start(Mode::polished);
    becomeReady();
    playback->jump(3);
    settleLastSeek();
    ASSERT_TRUE(playback->snappedFromExcluded());
    // 1/120000 s is half a tick at 60000 ticks per second, so the time counts as unmoved.
    tick(2.0 + 1.0 / 120000.0);   // within one tick: still where the jump landed
    EXPECT_TRUE(playback->snappedFromExcluded());
    // Cut 2.1 is 0.1 s into kept [5, 6], so source 5.1.
    tick(2.1);
    EXPECT_FALSE(playback->snappedFromExcluded());
    EXPECT_DOUBLE_EQ(playback->sourceTime(), 5.1);
    EXPECT_EQ(playback->currentClipID(), 3);

    playback->jump(4);
    settleLastSeek();
    ASSERT_TRUE(playback->snappedFromExcluded());
    // A jump into the gap at 4 snaps again; the player entering playing clears it.
    player.setTimeControlStatus(TimeControl::playing);
    QCoreApplication::processEvents();
    EXPECT_FALSE(playback->snappedFromExcluded());
    EXPECT_TRUE(playback->isPlaying());
}

// With the only kept section being [2, 6], the polished cut is 4 s and the original 10 s.
TEST_F(CutPlaybackTest, ToggleAtTheEndStartsOverAndTheEndOfItemPauses)
{
    for (const Mode mode : {Mode::polished, Mode::original}) {
        SCOPED_TRACE(KavroCutPlayback::modeText(mode).toStdString());
        start(mode, {clip(1, 0, 2, false), clip(2, 2, 6, true), clip(3, 6, 10, false)});
        becomeReady();
        const double end = playback->playbackDuration();
        tick(end - 0.0005);
        ASSERT_DOUBLE_EQ(playback->playbackTime(), end - 0.0005);
        const qsizetype seeks = player.seeks().size();
        // Toggling 0.0005 s before the end seeks to cut 0, which is source 2 in the polished mode.
        // Play is issued only once that seek completes.
        playback->togglePlayback();
        ASSERT_EQ(player.seeks().size(), seeks + 1);
        EXPECT_EQ(player.seeks().last().ticks, 0);    // the first kept section, or 0 in the original
        EXPECT_DOUBLE_EQ(playback->sourceTime(), mode == Mode::polished ? 2.0 : 0.0);
        const int plays = player.playCount();
        settleLastSeek();
        EXPECT_EQ(player.playCount(), plays + 1);
        EXPECT_TRUE(playback->wantsPlayback());

        // Reaching the item's end drops the wish to play and sets the rate to 0, while the time
        // stays at the end.
        player.setCurrentTime(end);
        player.reachEnd();
        QCoreApplication::processEvents();
        EXPECT_FALSE(playback->wantsPlayback());
        EXPECT_FALSE(playback->isPlaying());
        EXPECT_EQ(player.rate(), 0);
        EXPECT_DOUBLE_EQ(playback->playbackTime(), end);
    }
}

TEST_F(CutPlaybackTest, OnlyTheLatestSeekCompletionActs)
{
    // load's seek goes to cut 1; the jump to 5.5 replaces it with a seek to cut 2.5.
    start(Mode::polished, sections(), true, 1);
    ASSERT_TRUE(spinUntil([this] { return player.item() != 0; }));
    player.setItemStatus(ItemStatus::readyToPlay);
    ASSERT_TRUE(spinUntil([this] { return player.seeks().size() == 1; }));
    playback->jump(5.5);
    ASSERT_EQ(player.seeks().size(), 2);

    // Completing the replaced seek, even as finished, starts nothing; only the latest seek's
    // completion acts.
    player.completeSeek(0, true);     // the replaced seek wanted to play
    QCoreApplication::processEvents();
    EXPECT_EQ(player.playCount(), 0);
    // While the latest seek is pending, the player time 0.25 is ignored and 2.5 stays.
    tick(0.25, false);                 // ticks wait for the latest seek
    EXPECT_DOUBLE_EQ(playback->playbackTime(), 2.5);

    // The latest seek interrupted: nothing plays and the wish to play goes.
    playback->togglePlayback();
    EXPECT_TRUE(playback->wantsPlayback());
    start(Mode::polished, sections(), true, 1);
    ASSERT_TRUE(spinUntil([this] { return player.item() != 0; }));
    player.setItemStatus(ItemStatus::readyToPlay);
    ASSERT_TRUE(spinUntil([this] { return playback->state() == State::ready; }));
    const int plays = player.playCount();
    // An interrupted latest seek, after a load that asked to play, neither plays nor keeps the
    // wish.
    settleLastSeek(false);
    EXPECT_FALSE(playback->wantsPlayback());
    EXPECT_EQ(player.playCount(), plays);
}

// Checks what happens when clips are edited during playback in each mode.
TEST_F(CutPlaybackTest, EditedClipsWhilePlaying)
{
    // Polished: re-prepared, resumed at the same source position.
    start(Mode::polished);
    becomeReady();
    playback->togglePlayback();
    tick(2.5);                         // source 5.5
    QList<ReviewClip> edited = sections();
    // Kept [0, 1] now, so source 5.5 becomes cut 1 + 0.5 = 1.5 in the re-prepared cut.
    edited[0].end = 1;
    edited[1].start = 1;
    playback->updateClips(edited);
    EXPECT_EQ(playback->state(), State::preparing);
    // A second source slot is filled by the re-preparation before the first is released.
    ASSERT_TRUE(spinUntil([this] { return attachedSources() == 2; }));
    player.setItemStatus(ItemStatus::readyToPlay);
    ASSERT_TRUE(spinUntil([this] { return playback->state() == State::ready; }));
    EXPECT_DOUBLE_EQ(playback->sourceTime(), 5.5);
    EXPECT_EQ(player.seeks().last().ticks, playbackTicks(1.5));
    const int plays = player.playCount();
    settleLastSeek();
    // Playback resumes after the seek, since it was playing before the edit.
    EXPECT_EQ(player.playCount(), plays + 1);

    // Original: the item stays and only the current clip follows the edit.
    start(Mode::original);
    becomeReady();
    playback->togglePlayback();
    tick(1.5);
    ASSERT_EQ(playback->currentClipID(), 1);
    const int sources = attachedSources();
    const int pauses = player.pauseCount();
    edited = sections();
    edited[0].end = 1;
    edited[1].start = 1;
    // In the original mode, cut 1.5 now falls in clip 2, so only the current clip changes; there
    // is no new source, no pause and the rate stays 1.
    playback->updateClips(edited);
    EXPECT_EQ(attachedSources(), sources);
    EXPECT_EQ(player.pauseCount(), pauses);
    EXPECT_EQ(player.rate(), 1);
    EXPECT_EQ(playback->currentClipID(), 2);
    EXPECT_EQ(playback->state(), State::ready);
}

TEST_F(CutPlaybackTest, ModeChangesAndResets)
{
    start(Mode::polished);
    becomeReady();
    const int sources = attachedSources();
    // Setting the mode already in use keeps the item and the ready state.
    playback->setMode(Mode::polished);
    EXPECT_EQ(attachedSources(), sources);
    EXPECT_EQ(playback->state(), State::ready);

    playback->jump(5.5);
    settleLastSeek();
    // Switching modes keeps the source time; in the original, playback time equals source time,
    // 5.5.
    playback->setMode(Mode::original);
    becomeReady();
    EXPECT_DOUBLE_EQ(playback->sourceTime(), 5.5);
    EXPECT_DOUBLE_EQ(playback->playbackTime(), 5.5);

    // reset keeps the chosen mode but clears the item, the state and the source duration.
    playback->reset();
    EXPECT_EQ(playback->mode(), Mode::original);
    EXPECT_EQ(playback->state(), State::idle);
    EXPECT_EQ(player.item(), 0u);
    EXPECT_EQ(playback->sourceDuration(), 0);

    // A player report after the editor moved on resets to idle.
    start(Mode::original);
    becomeReady();
    // Ownership is lost, and the next player report, not a call from the editor, resets to idle.
    current = false;
    player.setTimeControlStatus(TimeControl::playing);
    QCoreApplication::processEvents();
    EXPECT_EQ(playback->state(), State::idle);
    EXPECT_FALSE(playback->isPlaying());
}

// pause must clear the wish to play, set the rate to 0 and end the playing state.
TEST_F(CutPlaybackTest, PauseIsTheThreeSteps)
{
    start(Mode::original);
    becomeReady();
    playback->togglePlayback();
    player.setTimeControlStatus(TimeControl::playing);
    QCoreApplication::processEvents();
    ASSERT_TRUE(playback->isPlaying());
    playback->pause();
    EXPECT_FALSE(playback->wantsPlayback());
    EXPECT_EQ(player.rate(), 0);
    EXPECT_FALSE(playback->isPlaying());
}

} // namespace
} // namespace kavro
