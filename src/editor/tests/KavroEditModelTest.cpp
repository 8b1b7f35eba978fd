/*
 * Google Test cases that drive KavroEditModel through the load that appeared() starts, account
 * switches, leaving the screen, failed measurements, and saving reviews and settings into the
 * ProjectStore that EditFixture sets up. Each test makes a project in the store and builds a model
 * with makeModel, sometimes passing a function that returns the word list in place of the real
 * lookup. It then calls appeared() and waits until isLoading() is false before checking state.
 * Original::shared() supplies the duration, words and hash that expectations compare against.
 * EditSaveTest starts from a loaded model and uses alterNextWrite or FileSystemFaults so that what
 * the store holds differs from what was saved.
 */
#include "editor/tests/EditTestSupport.h"

#include "base/UuidText.h"
#include "editor/KavroExportDestinationStore.h"
#include "review/KavroReviewDecisions.h"
#include "transcription/KavroRecordingTranscriber.h"

#include <QtCore/QFileInfo>
#include <QtTest/QTest>

#include <atomic>
#include <cmath>

namespace kavro {
namespace {

using namespace edittest;
using Mode = KavroCutPlayback::Mode;

// Bound passed to every WAIT_UNTIL_FOR in these tests, so a load that never finishes fails the
// test instead of hanging it.
constexpr int loadTimeout = 60000;

ReviewClip clip(qint64 id, double start, double end, bool keep)
{
    ReviewClip c;
    c.id = id;
    c.start = start;
    c.end = end;
    c.keep = keep;
    // The reason follows keep, so two clips built with the same arguments compare equal. That lets
    // decisions read back from disk be checked with ==.
    c.reason = keep ? QStringLiteral("Speech") : QStringLiteral("Silence");
    return c;
}

// A saved review over the whole shared original, without word timing.
QList<ReviewClip> savedReview()
{
    // The cut clip ends at the original's real duration, so the two clips cover the whole source
    // with no gap. With a 10 s original this gives [0, 1.5) kept and [1.5, 10) cut.
    const double end = Original::shared().duration;
    return {clip(1, 0, 1.5, true), clip(2, 1.5, end, false)};
}

class EditModelTest : public ::testing::Test, public EditFixture {
protected:
    // Touches the shared original once per suite, so its first-use work happens before any test
    // and not inside a timed wait.
    static void SetUpTestSuite() { Original::shared(); }

    // Starts the load and blocks until it ends. It does not check for an error; callers inspect
    // error() themselves.
    void loadShown(KavroEditModel& model)
    {
        model.appeared();
        WAIT_UNTIL_FOR(!model.isLoading(), loadTimeout);
    }

    // The saved duration equals the original's, so a load can build the timeline document before
    // measurement finishes.
    QUuid reviewedProject()
    {
        return makeProject([](KavroProject& project) {
            project.clips = savedReview();
            project.duration = Original::shared().duration;
        });
    }
};

TEST_F(EditModelTest, LoadMeasuresTheOriginalAndReusesWordTimingSavedForTheSameOriginal)
{
    const QUuid id = reviewedProject();
    // Another project with the same original holds a saved transcript of it.
    const QUuid sibling = makeProject();
    // Only the first three words are cached, so the document's words can be told apart from a full
    // lookup of the original.
    const QList<PhoneAutoEditWord> saved = Original::shared().words.mid(0, 3);
    const QString original = store.projectFolder(id) + QStringLiteral("/original.mp4");
    // The cache goes into the sibling project's Transcription folder but is keyed by this
    // project's original and duration. A model that finds it must have searched other projects
    // with the same original.
    KavroRecordingTranscriber::saveCache({KavroRecordingTranscriber::cacheVersion,
                                          KavroRecordingTranscriber::identity(original), Original::shared().duration,
                                          QLatin1String(KavroRecordingTranscriber::compatibilityProvider), saved},
                                         store.projectFolder(sibling) + QStringLiteral("/Transcription"));
    // A project of another original is never searched.
    makeProject([](KavroProject& project) { project.originalSHA256 = QString(64, QLatin1Char('0')); });

    auto model = makeModel(id);
    QStringList statuses;
    // Records each status in order, adding one only when it differs from the last, so repeated
    // changed signals do not duplicate entries.
    QObject::connect(model.get(), &KavroEditModel::changed, [&] {
        if (statuses.isEmpty() || statuses.last() != model->status())
            statuses.append(model->status());
    });
    // A fresh screen shows the defaults until the project's values arrive.
    EXPECT_EQ(model->currentSettings(), KavroEditPreferences{});
    EXPECT_FALSE(model->canEdit());

    model->appeared();
    // Everything before measuring happens at once.
    EXPECT_TRUE(model->initialized());
    EXPECT_TRUE(model->isBusy());
    EXPECT_FALSE(model->canEdit());
    ASSERT_TRUE(model->timelineDocument());
    EXPECT_DOUBLE_EQ(model->frameDuration(), 1.0 / 30);
    WAIT_UNTIL_FOR(!model->isLoading(), loadTimeout);

    // Empty statuses are dropped, so only the visible phases remain: measuring first, then word
    // timing.
    statuses.removeAll(QString());
    EXPECT_EQ(statuses, QStringList({KavroEditModel::measuringStatus, KavroEditModel::wordTimingStatus}));
    EXPECT_FALSE(model->error()) << model->error().value_or(QString()).toStdString();
    EXPECT_FALSE(model->isBusy());
    EXPECT_TRUE(model->initialized());
    EXPECT_TRUE(model->canEdit());
    ASSERT_TRUE(model->analysis());
    // Once measured, the frame duration comes from the analysis: a 25 fps original gives 0.04.
    EXPECT_DOUBLE_EQ(model->frameDuration(), 1.0 / model->analysis()->fps);
    EXPECT_EQ(model->duration(), Original::shared().duration);
    ASSERT_TRUE(model->timelineDocument());
    // Matching the three cached words shows the sibling's cache was reused instead of running a
    // lookup.
    EXPECT_EQ(model->timelineDocument()->sourceWords(), std::optional<QList<PhoneAutoEditWord>>(saved));
    EXPECT_EQ(model->timelineDocument()->frameDuration(), model->frameDuration());
    // The identity joins owner, upper-case project UUID, cleaned original path and the original's
    // SHA-256 with '|', for example "owner|<UUID>|/projects/x/original.mp4|<hash>".
    const QString identity = owner + u'|' + uuidUpperString(id) + u'|' + QDir::cleanPath(original) + u'|' +
                             Original::shared().sha256;
    EXPECT_EQ(model->timelineSourceIdentity(), std::optional<QString>(identity));
    EXPECT_EQ(model->timelineDocument()->sourceIdentity(), std::optional<QString>(identity));
    EXPECT_EQ(model->playback().owner(),
              std::optional<KavroCutPlayback::Owner>(KavroCutPlayback::Owner{owner, id, QDir::cleanPath(original)}));
    // Playback plays the polished cut because a document exists; the no-review case below plays
    // the original.
    EXPECT_EQ(model->playback().mode(), Mode::polished);
    EXPECT_TRUE(model->showsSelectedCut());
    EXPECT_EQ(model->destination().accountID(), std::optional<QString>(owner));
    // Loading counts the loaded settings as saved, so a fresh screen starts with nothing unsaved.
    EXPECT_EQ(model->lastSavedSettings(), std::optional<KavroEditPreferences>(model->currentSettings()));
}

TEST_F(EditModelTest, ProjectsWithoutAReviewOrWithAnEmptyOne)
{
    struct Case {
        const char* name;
        std::function<void(KavroProject&)> change;
        bool document;
        Mode mode;
    };
    const Case cases[] = {
        {"no review: the original plays", [](KavroProject&) {}, false, Mode::original},
        {"an empty review without duration is rebuilt over the measured source",
         [](KavroProject& p) { p.clips = QList<ReviewClip>(); }, true, Mode::polished},
        {"a saved duration of 0 waits for the measured one",
         [](KavroProject& p) {
             p.clips = savedReview();
             p.duration = 0;
         },
         true, Mode::polished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = makeProject(c.change);
        // The lookup returns no words, so every case's document is built without word timing.
        auto model = makeModel(id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); });
        model->appeared();
        // No case has a document right after appeared(), including the one whose saved duration is
        // 0, because each must wait for the measured duration.
        EXPECT_FALSE(model->timelineDocument());
        WAIT_UNTIL_FOR(!model->isLoading(), loadTimeout);
        EXPECT_FALSE(model->error()) << model->error().value_or(QString()).toStdString();
        EXPECT_TRUE(model->canEdit());
        EXPECT_TRUE(model->analysis());
        EXPECT_EQ(model->duration(), Original::shared().duration);
        // Only the case with no clips at all ends without a document, and it alone plays the
        // original.
        EXPECT_EQ(model->timelineDocument().has_value(), c.document);
        if (model->timelineDocument()) {
            EXPECT_EQ(model->timelineDocument()->sourceDuration(), Original::shared().duration);
        }
        EXPECT_EQ(model->playback().mode(), c.mode);
        EXPECT_TRUE(model->playback().owner());
    }
}

TEST_F(EditModelTest, LoadsThatEndBeforeMeasuring)
{
    struct Case {
        const char* name;
        std::function<void(EditModelTest&, const QUuid&)> arrange;
        std::optional<QString> error; // nothing: the load ends silently
        bool loaded;                  // the owner and original were found
    };
    // Every case ends with no error and no loaded owner; they differ only in what the arrange step
    // breaks.
    const Case cases[] = {
        {"signed out", [](EditModelTest& t, const QUuid&) { t.store.setAccount(std::nullopt); }, std::nullopt, false},
        {"no original",
         [](EditModelTest& t, const QUuid& id) { t.store.update(id, [](KavroProject& p) { p.originalFileName.reset(); }); },
         std::nullopt, false},
        {"an original name leading out of the project",
         [](EditModelTest& t, const QUuid& id) {
             t.store.update(id, [](KavroProject& p) { p.originalFileName = QStringLiteral(".."); });
         },
         std::nullopt, false},
    };
    // A damaged saved review does not end the load: AutoEditRunModelTest shows it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs the owner back in on each pass, because the first case signs out and would
        // otherwise affect the later ones.
        store.setAccount(owner);
        const QUuid id = reviewedProject();
        c.arrange(*this, id);
        auto model = makeModel(id);
        loadShown(*model);
        EXPECT_EQ(model->error(), c.error);
        EXPECT_FALSE(model->initialized());
        EXPECT_FALSE(model->isBusy());
        EXPECT_FALSE(model->canEdit());
        EXPECT_FALSE(model->analysis());
        EXPECT_EQ(model->loadedOwner().has_value(), c.loaded);
        EXPECT_TRUE(model->decisions().clips.isEmpty());
        // The destination follows the store's account even when the load stops early, including
        // the signed-out case.
        EXPECT_EQ(model->destination().accountID(), store.accountID());
        // Nothing here may reach the playback past a document that failed.
        if (!model->timelineDocument()) {
            EXPECT_FALSE(model->playback().owner());
        }
    }
}

TEST_F(EditModelTest, SavedChoicesAreReadButNotApplied)
{
    const QUuid id = reviewedProject();
    KavroReviewDecisions choices;
    choices.clips = {clip(7, 0.5, 1.0, false)};
    // Writes a single cut choice that differs from the project's saved two-clip review.
    writeFileAtomically(store.projectFolder(id) + QStringLiteral("/review-decisions.json"), JsonWriter::encode(choices));
    auto model = makeModel(id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); });
    loadShown(*model);
    EXPECT_EQ(model->decisions(), choices);
    ASSERT_TRUE(model->timelineDocument());
    // The document still has the saved review's two clips, so the choices from the file were read
    // without being applied.
    EXPECT_EQ(model->timelineDocument()->clips().size(), 2);
}

TEST_F(EditModelTest, WorkOfAnotherAccountOrAnEarlierShowingNeverWrites)
{
    const QUuid id = reviewedProject();
    const KavroProject before = *store.project(id);
    auto model = makeModel(id);
    model->appeared();
    // Measuring starts right away, so the account switch below lands while the first load is still
    // running.
    ASSERT_EQ(model->status(), KavroEditModel::measuringStatus);
    const QUuid firstRun = model->editRunID();

    // Another account signs in while the recording is measured: the load
    // starts again for it and the first one's results are dropped.
    store.setAccount(QStringLiteral("account-2"));
    // A new run ID marks the restarted load; results tagged with the first ID are dropped.
    EXPECT_NE(model->editRunID(), firstRun);
    WAIT_UNTIL_FOR(!model->isLoading(), loadTimeout);
    // The project is not loaded for account-2, so the model stays empty and shows no error.
    EXPECT_FALSE(model->loadedOwner());
    EXPECT_FALSE(model->analysis());
    EXPECT_FALSE(model->timelineDocument());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(model->destination().accountID(), std::optional<QString>(QStringLiteral("account-2")));

    // Back to the first account: loaded again, in full.
    store.setAccount(owner);
    WAIT_UNTIL_FOR(!model->isLoading(), loadTimeout);
    EXPECT_TRUE(model->canEdit());
    EXPECT_EQ(model->destination().accountID(), std::optional<QString>(owner));

    // Leaving the screen while measuring is silent and writes nothing.
    model->disappeared();
    model->appeared();
    ASSERT_TRUE(model->isBusy());
    model->disappeared();
    WAIT_UNTIL_FOR(!model->isLoading(), loadTimeout);
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->analysis());
    EXPECT_FALSE(model->playback().owner());
    // The stored review and the decisions file are untouched, showing that a cancelled load writes
    // nothing.
    EXPECT_EQ(store.project(id)->clips, before.clips);
    EXPECT_EQ(store.project(id)->duration, before.duration);
    EXPECT_FALSE(QFileInfo::exists(model->decisionsPath()));
}

TEST_F(EditModelTest, LeavingDuringTheWordTimingLookupCancelsIt)
{
    const QUuid id = reviewedProject();
    std::atomic<bool> started = false;
    std::atomic<bool> sawCancellation = false;
    // The sixth argument is the cancellation token; the fake lookup spins until it is cancelled
    // and only then returns words.
    auto model = makeModel(id, [&](auto&&, auto&&, auto&&, auto&&, auto&&, const CancellationToken& cancellation) {
        started = true;
        while (!cancellation.isCancelled())
            QThread::msleep(5);
        sawCancellation = true;
        return std::optional<QList<PhoneAutoEditWord>>(Original::shared().words);
    });
    model->appeared();
    // The document captured before the lookup must still be the current one after cancellation:
    // words returned late are not applied.
    const auto document = model->timelineDocument();
    WAIT_UNTIL_FOR(started.load(), loadTimeout);
    EXPECT_EQ(model->status(), KavroEditModel::wordTimingStatus);
    model->disappeared();
    WAIT_UNTIL_FOR(!model->isLoading(), loadTimeout);
    EXPECT_TRUE(sawCancellation);
    EXPECT_EQ(model->timelineDocument(), document);
    EXPECT_FALSE(model->error());
}

TEST_F(EditModelTest, AnOriginalReplacedWhileMeasuringLeavesTheScreenNotBusy)
{
    const QUuid id = reviewedProject();
    auto model = makeModel(id);
    model->appeared();
    ASSERT_TRUE(model->isBusy());
    // Copies the same movie under a new name and points the project at it while the first
    // measurement runs, so that measurement belongs to an original that is no longer current.
    ASSERT_TRUE(QFile::copy(Original::shared().path, store.projectFolder(id) + QStringLiteral("/other.mp4")));
    store.update(id, [](KavroProject& p) { p.originalFileName = QStringLiteral("other.mp4"); });
    WAIT_UNTIL_FOR(!model->isLoading(), loadTimeout);
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(model->analysis());
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->canEdit());
}

TEST_F(EditModelTest, AFailedMeasurementKeepsWhatWasLoaded)
{
    struct Case {
        const char* name;
        bool review;
        bool initialized;
        QByteArray original;
        std::optional<QString> error; // nothing: any sentence between the two parts
    };
    // A test movie whose duration is zero, used to reach the document's invalid-duration error
    // instead of a decode failure.
    QFile zero(QStringLiteral(KAVRO_TEST_DATA_DIR "/zero-duration.mp4"));
    ASSERT_TRUE(zero.open(QIODevice::ReadOnly));
    const QByteArray zeroDuration = zero.readAll();
    // The exact expected text is the prepare prefix, the validation message and the retained
    // suffix joined together.
    const QString noDuration = KavroEditModel::preparePrefix +
                               KavroTimelineDocument::ValidationError::invalidSourceDuration().message() +
                               KavroEditModel::retainedSuffix;
    const Case cases[] = {
        {"not a movie, with a review", true, false, "not a movie", std::nullopt},
        {"not a movie, without a review", false, true, "not a movie", std::nullopt},
        {"a movie of no duration", true, false, zeroDuration, noDuration},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = c.review ? reviewedProject() : makeProject();
        writeFileAtomically(store.projectFolder(id) + QStringLiteral("/original.mp4"), c.original);
        auto model = makeModel(id);
        loadShown(*model);
        ASSERT_TRUE(model->error());
        EXPECT_TRUE(model->error()->startsWith(KavroEditModel::preparePrefix));
        EXPECT_TRUE(model->error()->endsWith(KavroEditModel::retainedSuffix));
        if (c.error) {
            EXPECT_EQ(model->error(), c.error);
        }
        EXPECT_FALSE(model->isBusy());
        EXPECT_EQ(model->initialized(), c.initialized);
        // The status stays at measuring because the load never moved past that phase.
        EXPECT_EQ(model->status(), KavroEditModel::measuringStatus);
        EXPECT_FALSE(model->analysis());
        EXPECT_EQ(model->timelineDocument().has_value(), c.review);
        model->dismissError();
        EXPECT_FALSE(model->error());
    }
}

class EditSaveTest : public EditModelTest {
protected:
    void SetUp() override
    {
        id = reviewedProject();
        // No word lookup is used, so the saved project's reviewSourceWords stays empty in the
        // tests below.
        model = makeModel(id, [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); });
        loadShown(*model);
        ASSERT_TRUE(model->canEdit());
        ASSERT_TRUE(model->timelineDocument());
    }

    // Changes the project once, right after the store's next write.
    void alterNextWrite(std::function<void(KavroProject&)> change)
    {
        // The flag is shared by copies of the lambda and the connection is never removed. Only the
        // first changed signal applies the change, and the store.update inside it, which emits
        // changed again, does not repeat it.
        auto done = std::make_shared<bool>(false);
        QObject::connect(&store, &ProjectStore::changed, model.get(), [this, done, change] {
            if (*done)
                return;
            *done = true;
            store.update(id, change);
        });
    }

    QUuid id;
    std::unique_ptr<KavroEditModel> model;
};

TEST_F(EditSaveTest, ReviewIsWrittenAndReadBack)
{
    model->saveReview();
    ASSERT_TRUE(reviewSaved(*model));
    EXPECT_FALSE(model->reviewSaveFailed());
    EXPECT_FALSE(model->error());
    // Reads at most 1 MiB (1 << 20 bytes) of the decisions file and checks that it decodes back to
    // the model's decisions.
    EXPECT_EQ(KavroReviewDecisions::decode(readSmallFile(model->decisionsPath(), 1 << 20)), model->decisions());
    const KavroProject saved = *store.project(id);
    EXPECT_EQ(saved.clips, std::optional(model->timelineDocument()->clips()));
    EXPECT_EQ(saved.duration, std::optional(model->timelineDocument()->sourceDuration()));
    EXPECT_FALSE(saved.reviewSourceWords);
    EXPECT_EQ(saved.stage, KavroProject::Stage::editing);

    // The history file fails; the project is still saved, and a later save mends it.
    {
        // The fault lasts only for this scope, so only this save's writes to the decisions file
        // fail.
        FileSystemFaults faults(FileOperation::write, KavroEditModel::decisionsFileName);
        model->saveReview();
        ASSERT_TRUE(reviewSaved(*model));
    }
    EXPECT_TRUE(model->reviewSaveFailed());
    ASSERT_TRUE(model->error());
    EXPECT_TRUE(model->error()->startsWith(KavroEditModel::reviewHistoryFailedPrefix));
    // The error carries the failure's own text after the prefix, not just the prefix.
    EXPECT_GT(model->error()->size(), KavroEditModel::reviewHistoryFailedPrefix.size());
    model->dismissError();
    model->saveReview();
    ASSERT_TRUE(reviewSaved(*model));
    EXPECT_FALSE(model->reviewSaveFailed());
    EXPECT_FALSE(model->error());
}

TEST_F(EditSaveTest, AReviewTheProjectDoesNotHoldIsAFailedSave)
{
    struct Case {
        const char* name;
        bool failIndex; // the store's write fails: its own text, else the fallback
        std::function<void(KavroProject&)> alter;
    };
    const Case cases[] = {
        // The store puts the project's older review back.
        {"the index cannot be written", true, {}},
        {"the duration comes back a rounding step off", false,
         [](KavroProject& p) { p.duration = std::nextafter(*p.duration, 1e9); }},
        {"the sections come back without the review", false, [](KavroProject& p) { p.clips.reset(); }},
        {"source words appear that the document does not have", false,
         [](KavroProject& p) { p.reviewSourceWords = QList<PhoneAutoEditWord>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the store error and the model error left over from the previous case.
        store.setError(std::nullopt);
        model->dismissError();
        if (c.alter)
            alterNextWrite(c.alter);
        else
            store.update(id, [](KavroProject& p) { p.duration = *p.duration + 1; });
        {
            std::optional<FileSystemFaults> faults;
            if (c.failIndex)
                faults.emplace(FileOperation::write, QString::fromLatin1(ProjectStore::kIndexFileName));
            model->saveReview();
            // The index is written on the store's worker.
            ASSERT_TRUE(reviewSaved(*model));
        }
        EXPECT_TRUE(model->reviewSaveFailed());
        ASSERT_TRUE(model->error());
        if (c.failIndex) {
            ASSERT_TRUE(store.error());
            // With a failed index write the model shows the store's own error; otherwise it shows
            // the fixed not-saved text.
            EXPECT_EQ(*model->error(), *store.error());
        } else {
            EXPECT_EQ(*model->error(), KavroEditModel::reviewNotSavedText);
        }
        // The history file was still written.
        EXPECT_TRUE(QFileInfo::exists(model->decisionsPath()));
    }
}

TEST_F(EditSaveTest, ASaveForWhatTheScreenNoLongerShowsWritesNothing)
{
    const QString decisions = model->decisionsPath();
    const KavroProject before = *store.project(id);
    // Another account signs in while the screen is not shown to reload.
    model->disappeared();
    store.setAccount(QStringLiteral("account-2"));
    model->saveReview();
    EXPECT_FALSE(model->reviewSaveFailed());
    EXPECT_FALSE(model->error());
    store.setAccount(owner);
    EXPECT_FALSE(QFileInfo::exists(decisions));
    // An unchanged updatedAt shows that the store was not written either.
    EXPECT_EQ(store.project(id)->updatedAt, before.updatedAt);
}

TEST_F(EditSaveTest, SettingsAreSavedToTheProjectAndThenForTheAccount)
{
    const KavroEditPreferences before = model->currentSettings();
    // Each setter saves at once, first into the project and then as the account's default
    // settings.
    model->setThresholdDB(-40);
    EXPECT_FALSE(model->error());
    EXPECT_EQ(store.project(id)->editPreferences().sanitized(), model->currentSettings());
    EXPECT_EQ(model->lastSavedSettings(), std::optional(model->currentSettings()));
    EXPECT_EQ(KavroEditPreferences::load(owner, *settings), std::optional(model->currentSettings()));

    // Out-of-range values are stored sanitized.
    model->setMinimumSilence(99);
    // 99 is out of range and is stored sanitized as 5.
    EXPECT_EQ(store.project(id)->editPreferences().minimumSilence, 5);

    // Custom pacing opens the details.
    model->setSettingsExpanded(false);
    // Choosing custom pacing turns automatic silence off in the project and expands the settings
    // details.
    model->setPausePacing(KavroPausePacing::custom);
    EXPECT_TRUE(model->settingsExpanded());
    EXPECT_EQ(store.project(id)->automaticSilence, std::optional<bool>(false));
    EXPECT_NE(before, model->currentSettings());
}

TEST_F(EditSaveTest, SettingsTheProjectDoesNotHoldAreNotSavedForTheAccount)
{
    const std::optional<KavroEditPreferences> lastSaved = model->lastSavedSettings();
    const auto accountDefault = KavroEditPreferences::load(owner, *settings);

    // The project comes back with another threshold.
    alterNextWrite([](KavroProject& p) { p.thresholdDB = -10; });
    model->setThresholdDB(-45);
    EXPECT_EQ(model->error(), std::optional(KavroEditModel::settingsNotSavedText));
    EXPECT_EQ(model->lastSavedSettings(), lastSaved);
    EXPECT_EQ(KavroEditPreferences::load(owner, *settings), accountDefault);
    model->dismissError();

    // The index cannot be written: the store's text.
    {
        FileSystemFaults faults(FileOperation::write, QString::fromLatin1(ProjectStore::kIndexFileName));
        // saveSettings reports the failed index write by returning false.
        EXPECT_FALSE(model->saveSettings());
    }
    ASSERT_TRUE(store.error());
    EXPECT_EQ(model->error(), store.error());
    EXPECT_EQ(KavroEditPreferences::load(owner, *settings), accountDefault);

    // Nothing is saved while the screen is busy or not loaded.
    model->dismissError();
    model->disappeared();
    // Signing out before reappearing makes the load stop without an owner, so the later threshold
    // change has no loaded project to save into.
    store.setAccount(std::nullopt);
    model->appeared();
    model->setThresholdDB(-20);
    EXPECT_FALSE(model->error());
}

} // namespace
} // namespace kavro
