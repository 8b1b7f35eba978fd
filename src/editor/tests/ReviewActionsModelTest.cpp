// The editor's review actions on the model: keep and cut, boundary moves and
// drag commits, undo, and the review built from pauses alone; what each one
// writes, and what a refused or empty one leaves alone.
#include "editor/tests/EditTestSupport.h"

#include "review/KavroReviewDecisions.h"
#include "review/KavroTimelineEditSession.h"

#include <QtCore/QDirIterator>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtTest/QTest>
#include <qcoro/qcorotimer.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace kavro {
namespace {

using namespace edittest;
using Boundary = KavroClipTrimming::Boundary;

constexpr int loadTimeout = 60000;

// Builds one section with the fixed reason "Speech". When originalStart is given,
// restoreSectionStart moves the start back to it: clip 3 goes from 1.6 back to 1.9 in the restore
// test.
ReviewClip clip(qint64 id, double start, double end, bool keep, std::optional<double> originalStart = {})
{
    ReviewClip made;
    made.id = id;
    made.start = start;
    made.end = end;
    made.keep = keep;
    made.reason = QStringLiteral("Speech");
    made.originalStart = originalStart;
    return made;
}

// Every file under a folder with its bytes and inode: an atomic rewrite with
// the same bytes still shows as a write.
QMap<QString, QPair<QByteArray, quint64>> filesUnder(const QString& folder)
{
    // Keyed by path, so two snapshots compare equal only when the same set of files exists with
    // the same bytes and inodes.
    QMap<QString, QPair<QByteArray, quint64>> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        // Zero-initialised, so a path that stat cannot read is recorded with inode 0 rather than
        // leftover stack values.
        struct stat info {};
        ::stat(QFile::encodeName(path).constData(), &info);
        files.insert(path, {file.readAll(), static_cast<quint64>(info.st_ino)});
    }
    return files;
}

// The sections cover 0…source end without gap or overlap.
void expectTiles(const KavroTimelineDocument& document)
{
    const auto& sections = document.sections();
    // ASSERT_ returns from this helper, so an empty document fails once and the indexing below
    // never runs on an empty list.
    ASSERT_FALSE(sections.isEmpty());
    EXPECT_EQ(sections.first().start, 0);
    // Compared exactly: neighbouring sections must share the very same double, not just nearby
    // values. Only the final end gets a tolerance.
    for (qsizetype i = 1; i < sections.size(); ++i)
        EXPECT_EQ(sections[i].start, sections[i - 1].end);
    EXPECT_NEAR(sections.last().end, document.sourceDuration(), 1e-9);
}

qsizetype countKept(const KavroTimelineDocument& document, bool keep)
{
    // With keep false this counts the cut sections, so the two calls together give the total
    // number of sections.
    return std::count_if(document.sections().cbegin(), document.sections().cend(),
                         [keep](const auto& s) { return s.keep == keep; });
}

// "Review silence cuts only", once its worker has finished.
void silenceCutsOnly(KavroEditModel& model)
{
    // reviewSilenceCutsOnly returns while the review is still being built, so the helper polls
    // buildingSilenceOnlyReview instead of checking the document straight away.
    model.reviewSilenceCutsOnly();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model.buildingSilenceOnlyReview(); }, 60000));
}

// Auto-edit coroutine that polls every 5 ms until *released turns true, then throws
// CancellationError and never yields a result. Until then the model stays busy, which the "busy"
// refusal case relies on. The pointer targets the fixture member, which outlives the model.
QCoro::Task<PhoneAutoEditResult> heldEngine(bool* released)
{
    while (!*released)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    throw CancellationError();
}

class ReviewActionsModelTest : public ::testing::Test, public EditFixture {
protected:
    // Calls Original::shared() once before any test, so end() and every project made below read
    // the same shared original.
    static void SetUpTestSuite() { Original::shared(); }

    static double end() { return Original::shared().duration; }

    // Three sections: kept, cut, kept with a trimmed start.
    QUuid reviewedProject()
    {
        // Sections are 0–1 kept, 1–1.6 cut, and 1.6–end kept with original start 1.9. The single
        // flag "Old check." is what the undo tests expect to see again.
        return makeProject([](KavroProject& project) {
            project.clips = QList<ReviewClip>{clip(1, 0, 1.0, true), clip(2, 1.0, 1.6, false),
                                              clip(3, 1.6, end(), true, 1.9)};
            project.duration = end();
            project.reviewFlags = QStringList{QStringLiteral("Old check.")};
        });
    }

    // Levels at 30 fps over the whole original: 0, and 40 inside the given seconds.
    static PhoneSilenceAnalysis levels(const QList<QPair<double, double>>& speech, double fps = 30)
    {
        PhoneSilenceAnalysis analysis;
        analysis.fps = fps;
        // The frame count and frame times use 30 per second whatever fps says. So the fps 0 and
        // fps NaN analyses below still carry voiced frames.
        const qsizetype count = static_cast<qsizetype>(std::floor(end() * 30));
        for (qsizetype i = 0; i < count; ++i) {
            const double t = i / 30.0;
            // Half-open [first, second) with 1e-9 slack. For {0.5, 1.0}, frames 15 to 29 (t = 0.5
            // … 0.967) are voiced and frame 30 (t = 1.0) is silent.
            const bool voiced = std::any_of(speech.cbegin(), speech.cend(),
                                            [t](const auto& r) { return t >= r.first - 1e-9 && t < r.second - 1e-9; });
            analysis.levels.append(voiced ? 40.0f : 0.0f);
        }
        return analysis;
    }

    std::unique_ptr<KavroEditModel> loadedModel(const QUuid& id, std::optional<PhoneSilenceAnalysis> measured = {})
    {
        KavroEditCollaborators collaborators = fixtureCollaborators();
        // Reports no saved word timing for any request, so nothing saved is reused when the model
        // loads.
        collaborators.savedWordTiming = [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); };
        // startAutoEdit runs heldEngine, which keeps the auto-edit in progress until the test sets
        // released.
        collaborators.autoEdit = [this](KavroAutoEditRequest) { return heldEngine(&released); };
        // Without a measured analysis, the fixture's own measureLevels stays in place. The
        // analysis is captured by value, so every call returns the same copy.
        if (measured)
            collaborators.measureLevels = [measured](QString, CancellationToken) -> QCoro::Task<PhoneSilenceAnalysis> {
                co_return *measured;
            };
        auto model = std::make_unique<KavroEditModel>(id, std::move(collaborators));
        // appeared() starts the load. The wait covers both loading and busy, so every test begins
        // from an idle, editable model.
        model->appeared();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isLoading() && !model->isBusy(); }, loadTimeout));
        EXPECT_TRUE(model->canEdit());
        return model;
    }

    // Simulates a pointer drag on a section boundary. Positions passed to the session are seconds
    // × 100: dragging 1.6 to 1.9 sends 160, then 190.
    KavroTimelineEditSession::Commit drag(const KavroEditModel& model, qint64 id, Boundary boundary, double from,
                                          double to)
    {
        const KavroTimelineViewport viewport{0, 100, 0};
        auto session = KavroTimelineEditSession::start(*model.timelineDocument(), id, boundary, viewport, from * 100);
        EXPECT_TRUE(session);
        session->update(to * 100);
        // The commit is finished against the current document and analysis but not applied. Tests
        // apply it later, more than once, or after the model has been made to refuse it.
        auto commit = session->finish(model.timelineDocument(), model.analysis());
        EXPECT_TRUE(commit);
        return *commit;
    }

    // What a refused or empty action must leave exactly as it was.
    struct Snapshot {
        std::optional<KavroTimelineDocument> document;
        KavroReviewDecisions decisions;
        QList<KavroEditModel::ReviewUndo> undo;
        QMap<QString, QPair<QByteArray, quint64>> files;
        int pauses = 0;
        qsizetype sources = 0;
        QList<ReviewClip> playing;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    Snapshot snapshot(const KavroEditModel& model)
    {
        // Brace order follows the field order: document, decisions, undo, files on disk, pause
        // count, source count, playing clips.
        return {model.timelineDocument(), model.decisions(), model.undo(),
                filesUnder(dir.filePath(QStringLiteral("Projects"))),
                player->pauseCount(), player->sources().size(), model.playback().clips()};
    }

    // A project without flags reads as an empty list, so "absent" and "empty" compare equal here.
    QStringList flags(const QUuid& id) { return store.project(id)->reviewFlags.value_or(QStringList()); }

    // Read by heldEngine through a pointer. Setting it true lets a held auto-edit end in
    // cancellation.
    bool released = false;
};

TEST_F(ReviewActionsModelTest, EmptyAndStaleChangesRecordNothing)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id);
    const Snapshot before = snapshot(*model);
    // A NaN time is passed to moveSectionBoundary in the last trim case.
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Section 1 is already kept, already ends at 1.0 and has no original start. Id 99 names no
    // section.
    const QList<std::pair<const char*, std::function<void()>>> actions = {
        {"keep an already kept section", [&] { model->setSectionKeep(1, true); }},
        {"trim to where the boundary is", [&] { model->moveSectionBoundary(1, Boundary::end, 1.0); }},
        {"restore without an original start", [&] { model->restoreSectionStart(1); }},
        {"keep a section that is gone", [&] { model->setSectionKeep(99, false); }},
        {"trim a section that is gone", [&] { model->moveSectionBoundary(99, Boundary::start, 0.5); }},
        {"restore a section that is gone", [&] { model->restoreSectionStart(99); }},
        {"trim to NaN", [&] { model->moveSectionBoundary(3, Boundary::start, nan); }},
        {"undo with no steps", [&] { model->undoReviewEdit(); }},
    };
    // The snapshot is taken once before the loop, so an action that changed anything also fails
    // every later case.
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        action();
        // The whole snapshot is compared, files on disk included: no save, no undo step, no pause
        // and no playback reload may follow.
        EXPECT_TRUE(snapshot(*model) == before);
        EXPECT_FALSE(model->error());
    }
}

TEST_F(ReviewActionsModelTest, TrimsToWildTimesKeepTheSourceTiled)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id);
    const double inf = std::numeric_limits<double>::infinity();
    // Each move applies to whatever the previous one left. Infinite and out-of-range times at
    // either boundary must still leave finite sections inside the source.
    for (const auto& [boundary, time] : QList<std::pair<Boundary, double>>{
             {Boundary::start, -inf}, {Boundary::start, -5}, {Boundary::end, inf}, {Boundary::end, end() + 10},
             {Boundary::start, inf}, {Boundary::end, -inf}}) {
        SCOPED_TRACE(time);
        const qsizetype steps = model->undo().size();
        const KavroTimelineDocument previous = *model->timelineDocument();
        model->moveSectionBoundary(3, boundary, time);
        expectTiles(*model->timelineDocument());
        // An undo step is expected exactly when the document changed, so a move that leaves the
        // document equal to the previous one records nothing.
        EXPECT_EQ(model->undo().size(), steps + (*model->timelineDocument() == previous ? 0 : 1));
        for (const auto& section : model->timelineDocument()->sections()) {
            EXPECT_TRUE(std::isfinite(section.start) && std::isfinite(section.end));
            EXPECT_LE(section.end, end() + 1e-9);
        }
    }
}

TEST_F(ReviewActionsModelTest, KeepRestoreAndTrimChangeSaveAndReachThePlayback)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id);
    // Keep: saved, verified, handed to the playback.
    model->setSectionKeep(2, true);
    // One undo step per accepted change.
    ASSERT_EQ(model->undo().size(), 1);
    EXPECT_TRUE(model->timelineDocument()->sections()[1].keep);
    // The project store and the playback both receive the document's clips, not a separate copy of
    // the choices.
    EXPECT_EQ(store.project(id)->clips, model->timelineDocument()->clips());
    EXPECT_EQ(model->playback().clips(), model->timelineDocument()->clips());
    // The decisions file is read back only after reviewSaved succeeds, then decoded and compared
    // with the model's in-memory decisions.
    ASSERT_TRUE(reviewSaved(*model));
    QFile saved(model->decisionsPath());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(KavroReviewDecisions::decode(saved.readAll()), model->decisions());
    EXPECT_FALSE(model->decisions().clips.isEmpty());

    // Restore: the start goes back to the original start; playing stops.
    model->playback().load(true, 0);
    model->restoreSectionStart(3);
    ASSERT_EQ(model->undo().size(), 2);
    const auto clips = model->timelineDocument()->clips();
    const auto restored = std::find_if(clips.cbegin(), clips.cend(), [](const ReviewClip& c) { return c.id == 3; });
    ASSERT_NE(restored, clips.cend());
    // The start returns to the 1.9 given in reviewedProject. expectTiles then checks that the span
    // from 1.6 to 1.9 is still covered by a neighbouring section.
    EXPECT_NEAR(restored->start, 1.9, 1e-9);
    expectTiles(*model->timelineDocument());
    EXPECT_FALSE(model->playback().wantsPlayback());
    EXPECT_EQ(model->playback().clips(), clips);
    EXPECT_EQ(store.project(id)->clips, clips);
    EXPECT_FALSE(model->reviewSaveFailed());
}

TEST_F(ReviewActionsModelTest, ChoicesOfALargeReviewAreSavedOffTheWindowThreadInOrder)
{
    // A review a hundred times the usual size, with a choice saved for each section.
    constexpr qsizetype count = 5000;
    // Even-indexed sections are kept and odd ones cut. The last section ends exactly at end(), so
    // accumulated rounding in i * step leaves no gap at the source end.
    const double step = end() / count;
    QList<ReviewClip> sections;
    for (qsizetype i = 0; i < count; ++i)
        sections.append(clip(i + 1, i * step, i + 1 == count ? end() : (i + 1) * step, i % 2 == 0));
    const QUuid id = makeProject([&](KavroProject& project) {
        project.clips = sections;
        project.duration = end();
    });
    const QString folder = store.projectFolder(id);
    // A choice for every section is written up front, so the model loads an existing choices file
    // of this size.
    writeFileAtomically(folder + QLatin1Char('/') + KavroEditModel::decisionsFileName,
                        JsonWriter::encode(KavroReviewDecisions{sections}));
    auto model = loadedModel(id);
    ASSERT_EQ(model->timelineDocument()->sections().size(), count);

    // The first write holds on the worker until every later change is made;
    // the window thread touches nothing in the account's folder meanwhile:
    // neither the choices file nor the project index.
    QThread* const window = QThread::currentThread();
    // Handshake: the worker releases entered on its first rename in the project folder, then
    // blocks on release until the test lets it go.
    QSemaphore entered;
    QSemaphore release;
    std::atomic<int> windowWrites{0};
    std::atomic<int> renames{0};
    const QString root = store.root();
    // The callback returns 0 in every branch; it only counts writes and blocks the worker once.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        // Reads and paths outside the store root are ignored.
        if (operation == FileOperation::read || !path.startsWith(root))
            return 0;
        // Any non-read operation from the window thread is counted; the test expects none.
        if (QThread::currentThread() == window)
            ++windowWrites;
        else if (path.startsWith(folder) && operation == FileOperation::rename && renames++ == 0) {
            entered.release();
            release.acquire();
        }
        return 0;
    });
    // The first change starts a save, and the test waits until the worker holds it.
    model->setSectionKeep(2, true);
    ASSERT_TRUE(entered.tryAcquire(1, 60000));
    // These 297 changes, ids 3 to 299, arrive while the first write is blocked. Even ids are kept
    // and odd ids cut.
    for (qint64 changed = 3; changed < 300; ++changed)
        model->setSectionKeep(changed, changed % 2 == 0);
    // While blocked, the model reports a save in progress but not a failure.
    EXPECT_TRUE(model->reviewSaving());
    EXPECT_FALSE(model->reviewSaveFailed());
    release.release();
    ASSERT_TRUE(reviewSaved(*model));

    EXPECT_EQ(windowWrites.load(), 0);
    // The newest choices are on disk; nothing older replaced them.
    EXPECT_EQ(KavroReviewDecisions::decode(readSmallFile(model->decisionsPath(), KavroReviewDecisions::maximumBytes)),
              model->decisions());
    // With 297 queued changes, fewer than 297 renames shows that changes made while a write is
    // pending are merged rather than each getting its own write.
    EXPECT_LT(renames.load(), 297) << "saves a newer one replaces are skipped";
    EXPECT_FALSE(model->reviewSaveFailed());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(store.project(id)->clips, model->timelineDocument()->clips());
    // The index on disk holds the newest sections too.
    ProjectStore reread(store.baseRoot(), ProjectStore::Options{nullptr, settings, {}, {}, {}, {}});
    reread.setAccount(store.accountID());
    ASSERT_TRUE(reread.project(id));
    EXPECT_EQ(reread.project(id)->clips, model->timelineDocument()->clips());
}

TEST_F(ReviewActionsModelTest, CommitsAreTakenOverOnlyWhenTheyStillFit)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id);
    // Both drags start from the same unchanged document, so good and further share their before.
    // Only further moves the start on to 2.2.
    const KavroTimelineEditSession::Commit good = drag(*model, 3, Boundary::start, 1.6, 1.9);
    const KavroTimelineEditSession::Commit further = drag(*model, 3, Boundary::start, 1.6, 2.2);

    KavroTimelineEditSession::Commit unmoved = good;
    // A change whose after equals its before is refused as a non-move.
    unmoved.change.after = unmoved.change.before;
    KavroTimelineEditSession::Commit otherAfter = good;
    // The change of good paired with the resulting document of further must be refused, because
    // the two no longer agree.
    otherAfter.after = further.after;

    const QList<std::pair<const char*, std::function<bool()>>> refused = {
        {"unmoved change", [&] { return model->commitBoundaryEdit(unmoved); }},
        {"after with an end altered", [&] { return model->commitBoundaryEdit(otherAfter); }},
    };
    for (const auto& [name, commit] : refused) {
        SCOPED_TRACE(name);
        // A snapshot is taken per case, since each refusal must leave everything exactly as found.
        const Snapshot before = snapshot(*model);
        EXPECT_FALSE(commit());
        EXPECT_TRUE(snapshot(*model) == before);
    }
    {
        SCOPED_TRACE("another source identity");
        const QString sha = *store.project(id)->originalSHA256;
        // Another source identity is stored for the project, then restored after the check, so the
        // accepted commit below sees the original identity again.
        store.update(id, [](KavroProject& p) { p.originalSHA256 = QString(64, QLatin1Char('0')); });
        const Snapshot before = snapshot(*model);
        EXPECT_FALSE(model->commitBoundaryEdit(good));
        EXPECT_TRUE(snapshot(*model) == before);
        store.update(id, [&](KavroProject& p) { p.originalSHA256 = sha; });
    }

    // Accepted: one step, the trim recorded, paused, the new sections played.
    // The player is playing, so new sections handed over before the pause
    // would be prepared to play on (seen once the earlier preparation is over).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return model->playback().state() != KavroCutPlayback::State::preparing; }, 10000));
    // The player is started only once preparation has finished, so a reload with playback wanted
    // would show up in the changed handler.
    model->player().play();
    bool reloadedPlaying = false;
    // Sets the flag if the playback ever holds the new clips while still wanting playback, which
    // would mean it reloaded before pausing.
    QObject::connect(&model->playback(), &KavroCutPlayback::changed, model.get(), [&] {
        if (model->playback().clips() == model->timelineDocument()->clips() && model->playback().wantsPlayback())
            reloadedPlaying = true;
    });
    const int pauses = player->pauseCount();
    EXPECT_TRUE(model->commitBoundaryEdit(good));
    EXPECT_FALSE(reloadedPlaying);
    EXPECT_EQ(model->timelineDocument()->sections(), good.after.sections());
    EXPECT_EQ(model->undo().size(), 1);
    // The undo step holds the document as it was before the drag.
    EXPECT_EQ(model->undo().last().document, good.before);
    EXPECT_FALSE(model->decisions().clips.isEmpty());
    EXPECT_GT(player->pauseCount(), pauses);
    EXPECT_EQ(model->playback().clips(), model->timelineDocument()->clips());
    EXPECT_FALSE(model->playback().wantsPlayback());

    // The same commit again: its start is no longer the current document.
    ASSERT_TRUE(reviewSaved(*model));
    const Snapshot before = snapshot(*model);
    // The same commit no longer fits, because its before is not the current document.
    EXPECT_FALSE(model->commitBoundaryEdit(good));
    EXPECT_TRUE(snapshot(*model) == before);
}

TEST_F(ReviewActionsModelTest, UndoRestoresDocumentChoicesAndFlagsOneStepAtATime)
{
    const QUuid id = reviewedProject();
    // A measured analysis is supplied so the later silence-only review has pauses to build from.
    auto model = loadedModel(id, levels({{0.3, 0.9}, {2.0, 2.6}}));
    const KavroTimelineDocument first = *model->timelineDocument();
    const KavroReviewDecisions firstDecisions = model->decisions();

    model->setSectionKeep(1, false);
    // The flags change between the two edits. Undoing the second edit brings back "Changed
    // check.", the flags recorded with that step.
    store.setReviewFlags({QStringLiteral("Changed check.")}, id);
    model->setSectionKeep(3, false);
    ASSERT_EQ(model->undo().size(), 2);

    model->undoReviewEdit();
    EXPECT_EQ(flags(id), QStringList{QStringLiteral("Changed check.")});
    EXPECT_TRUE(model->timelineDocument()->sections()[0].keep == false);
    // The second undo restores the first document, its decisions, "Old check.", the store's clips,
    // the saved file and the playback clips.
    model->undoReviewEdit();
    EXPECT_EQ(*model->timelineDocument(), first);
    EXPECT_EQ(model->decisions(), firstDecisions);
    EXPECT_EQ(flags(id), QStringList{QStringLiteral("Old check.")});
    EXPECT_EQ(store.project(id)->clips, first.clips());
    ASSERT_TRUE(reviewSaved(*model));
    QFile saved(model->decisionsPath());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(KavroReviewDecisions::decode(saved.readAll()), firstDecisions);
    EXPECT_EQ(model->playback().clips(), first.clips());

    const Snapshot before = snapshot(*model);
    // No steps are left, so this undo must change nothing.
    model->undoReviewEdit();
    EXPECT_TRUE(snapshot(*model) == before);

    // Silence-only replaces the flags; its undo brings the earlier ones back.
    silenceCutsOnly(*model);
    EXPECT_EQ(flags(id), QStringList{KavroEditModel::silenceOnlyFlag});
    // The earlier undos emptied the stack, so the replaced review is its only step.
    ASSERT_EQ(model->undo().size(), 1);
    model->undoReviewEdit();
    EXPECT_EQ(flags(id), QStringList{QStringLiteral("Old check.")});
    EXPECT_EQ(*model->timelineDocument(), first);
}

TEST_F(ReviewActionsModelTest, SilenceOnlyBuildsAReviewFromThePauses)
{
    // No review yet: one is made, with no undo step, one flag and the polished cut.
    const QUuid id = makeProject();
    auto model = loadedModel(id, levels({{0.5, 1.0}, {2.0, 2.5}}));
    ASSERT_FALSE(model->timelineDocument());
    // Custom pacing with minimum silence 0.4 and padding 0 makes the cuts follow the speech
    // exactly. The result is cut 0–0.5, kept 0.5–1.0, cut 1.0–2.0, kept 2.0–2.5, cut 2.5–end.
    model->setPausePacing(KavroPausePacing::custom);
    model->setThresholdDB(-30);
    model->setMinimumSilence(0.4);
    model->setClipPadding(0);
    const qsizetype sources = player->sources().size();
    silenceCutsOnly(*model);
    ASSERT_TRUE(model->timelineDocument());
    const KavroTimelineDocument& document = *model->timelineDocument();
    expectTiles(document);
    EXPECT_EQ(countKept(document, true), 2);
    EXPECT_EQ(countKept(document, false), 3);
    const QList<ReviewClip> clips = document.clips();
    // The kept sections, clips[1] and clips[3], carry ids 1 and 2.
    EXPECT_EQ(clips[1].id, 1);
    EXPECT_NEAR(clips[1].start, 0.5, 1e-9);
    EXPECT_NEAR(clips[1].end, 1.0, 1e-9);
    EXPECT_EQ(clips[1].reason, KavroEditModel::silenceOnlyReason);
    EXPECT_EQ(clips[3].id, 2);
    // A first review records no undo step, unlike the replacement in the undo test.
    EXPECT_TRUE(model->undo().isEmpty());
    EXPECT_TRUE(model->reviewCreated());
    EXPECT_EQ(flags(id), QStringList{KavroEditModel::silenceOnlyFlag});
    EXPECT_EQ(model->playback().mode(), KavroCutPlayback::Mode::polished);
    // The playback receives a new source for the polished cut.
    WAIT_UNTIL(player->sources().size() > sources);
    EXPECT_EQ(store.project(id)->clips, clips);
}

TEST_F(ReviewActionsModelTest, SilenceOnlyIsBuiltOnAWorkerAndDroppedWhenAChoiceCameMeanwhile)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id, levels({{0.2, 1.0}, {1.8, 2.6}}));
    const KavroTimelineDocument before = *model->timelineDocument();

    // The window thread is back before the review is replaced.
    model->reviewSilenceCutsOnly();
    EXPECT_TRUE(model->buildingSilenceOnlyReview());
    EXPECT_EQ(*model->timelineDocument(), before);
    EXPECT_TRUE(model->undo().isEmpty());
    model->reviewSilenceCutsOnly(); // a second request while building: ignored
    // A choice made meanwhile stands; the review built without it is dropped.
    model->setSectionKeep(2, true);
    const KavroTimelineDocument chosen = *model->timelineDocument();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model->buildingSilenceOnlyReview(); }, 60000));
    EXPECT_EQ(*model->timelineDocument(), chosen);
    EXPECT_EQ(model->undo().size(), 1);
    EXPECT_NE(flags(id), QStringList{KavroEditModel::silenceOnlyFlag});

    // Asked again with nothing in between, it is taken.
    silenceCutsOnly(*model);
    EXPECT_EQ(flags(id), QStringList{KavroEditModel::silenceOnlyFlag});
    EXPECT_EQ(model->undo().size(), 2);
    EXPECT_NE(*model->timelineDocument(), chosen);
}

TEST_F(ReviewActionsModelTest, CustomPacingKeepsShortBurstsWhateverTheMinimumClip)
{
    const QUuid id = makeProject();
    // A single 0.3 s burst, shorter than the 1.0 s minimum clip, must still be the one kept range,
    // spanning 1.0 to 1.3.
    auto model = loadedModel(id, levels({{1.0, 1.3}}));
    model->setPausePacing(KavroPausePacing::custom);
    model->setThresholdDB(-30);
    model->setMinimumSilence(0.4);
    model->setMinimumClip(1.0);
    model->setClipPadding(0);
    silenceCutsOnly(*model);
    ASSERT_TRUE(model->timelineDocument());
    ASSERT_EQ(countKept(*model->timelineDocument(), true), 1);
    const auto kept = model->timelineDocument()->keptRanges();
    EXPECT_NEAR(kept[0].lower, 1.0, 1e-9);
    EXPECT_NEAR(kept[0].upper, 1.3, 1e-9);
}

TEST_F(ReviewActionsModelTest, UnusableAnalysesGiveAReviewOfRemovedSections)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    PhoneSilenceAnalysis noLevels;
    // fps 0, fps NaN and an empty level list, each tried with both pacings on the same model.
    for (const auto& [name, analysis] : QList<std::pair<const char*, PhoneSilenceAnalysis>>{
             {"fps 0", levels({{0.5, 1.5}}, 0)}, {"fps NaN", levels({{0.5, 1.5}}, nan)}, {"no levels", noLevels}}) {
        SCOPED_TRACE(name);
        auto model = loadedModel(makeProject(), analysis);
        for (const KavroPausePacing pacing : {KavroPausePacing::natural, KavroPausePacing::custom}) {
            model->setPausePacing(pacing);
            silenceCutsOnly(*model);
            // Either a review in which every section is cut and the source is still tiled, or no
            // review and an error.
            if (model->timelineDocument()) {
                expectTiles(*model->timelineDocument());
                EXPECT_EQ(countKept(*model->timelineDocument(), true), 0);
            } else {
                EXPECT_TRUE(model->error());
            }
        }
    }
}

TEST_F(ReviewActionsModelTest, RefusedActionsChangeNothing)
{
    struct Case {
        const char* name;
        std::function<void(const QUuid&, KavroEditModel&)> arrange;
    };
    // Each arrange step makes editing refused: a held auto-edit, no account, another account, a
    // repointed original file, or a deleted project.
    const QList<Case> cases = {
        {"busy", [](const QUuid&, KavroEditModel& model) { model.startAutoEdit(); }},
        {"signed out", [this](const QUuid&, KavroEditModel&) { store.setAccount(std::nullopt); }},
        {"another account", [this](const QUuid&, KavroEditModel&) { store.setAccount(QStringLiteral("account-2")); }},
        {"original replaced",
         [this](const QUuid& id, KavroEditModel&) {
             // The original is copied under a new name and the project is repointed to the copy.
             const QString folder = store.projectFolder(id);
             QFile::copy(folder + QStringLiteral("/original.mp4"), folder + QStringLiteral("/second.mp4"));
             store.update(id, [](KavroProject& p) { p.originalFileName = QStringLiteral("second.mp4"); });
         }},
        {"project deleted", [this](const QUuid& id, KavroEditModel&) { store.deleteProject(id); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have changed the account, and the busy case needs a held engine, so
        // both are reset for each case.
        store.setAccount(owner);
        released = false;
        const QUuid id = reviewedProject();
        auto model = loadedModel(id, levels({{0.5, 1.0}}));
        // Creates an undo step, so undoReviewEdit would have something to take back if it were not
        // refused.
        model->setSectionKeep(2, true); // one undo step to take back
        // A valid commit is made while editing is still allowed, to try once editing is refused.
        const KavroTimelineEditSession::Commit commit = drag(*model, 3, Boundary::start, 1.6, 1.9);
        // The files are compared: the writes of the switch above land first,
        // before a case takes the project's folder away under them.
        ASSERT_TRUE(reviewSaved(*model));
        c.arrange(id, *model);
        EXPECT_FALSE(model->canEdit());
        // Waits again for saves after arrange, so the snapshot sees settled files.
        ASSERT_TRUE(reviewSaved(*model));
        const Snapshot before = snapshot(*model);
        // A deleted project has no flags to read, so absence is recorded as nullopt.
        const std::optional<QStringList> flagsBefore =
            store.project(id) ? store.project(id)->reviewFlags : std::optional<QStringList>();

        // Every review action is tried; none may start a build, save, pause, change the undo stack
        // or raise an error.
        model->setSectionKeep(1, false);
        model->restoreSectionStart(3);
        model->moveSectionBoundary(3, Boundary::start, 2.0);
        EXPECT_FALSE(model->commitBoundaryEdit(commit));
        model->undoReviewEdit();
        model->reviewSilenceCutsOnly();
        EXPECT_FALSE(model->buildingSilenceOnlyReview());

        EXPECT_TRUE(snapshot(*model) == before);
        EXPECT_EQ(store.project(id) ? store.project(id)->reviewFlags : std::optional<QStringList>(), flagsBefore);
        EXPECT_FALSE(model->error());
        // Releases the held auto-edit and waits until the model is no longer busy before the next
        // case makes a new model.
        released = true;
        WAIT_UNTIL(!model->isBusy());
    }
}

} // namespace
} // namespace kavro
