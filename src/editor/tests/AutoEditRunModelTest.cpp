// The editor's auto-edit run with a scripted engine: what it hands over, how a
// result becomes the review, and which runs may write.
#include "editor/tests/EditTestSupport.h"

#include "autoedit/PhoneAutoEditError.h"
#include "base/UuidText.h"
#include "review/KavroReviewDecisions.h"
#include "testing/AsyncTest.h"

#include <QtCore/QThread>
#include <QtTest/QTest>
#include <qcoro/qcorotimer.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

using namespace edittest;

// Milliseconds allowed for a model to finish loading.
constexpr int loadTimeout = 60000;

// Builds an engine section with score 0.8, transcript `words <id>` and reason `why <id>`. Tests
// can then match the text fields to the id.
PhoneAutoEditClip engineClip(qint64 id, double start, double end, const QString& verdict,
                             std::optional<double> trimmedStart = std::nullopt)
{
    PhoneAutoEditClip clip;
    clip.id = id;
    clip.start = start;
    clip.end = end;
    clip.transcript = QStringLiteral("words %1").arg(id);
    clip.verdict = verdict;
    clip.score = 0.8;
    clip.why = QStringLiteral("why %1").arg(id);
    clip.trimmedStart = trimmedStart;
    return clip;
}

// Plays the engine's part: records each request, asks the currency check
// first (as the engine does), may wait until released, reports progress and
// then answers or throws.
struct ScriptedEngine {
    // Every request is appended before any check, so runs that are later cancelled are still
    // counted.
    QList<KavroAutoEditRequest> requests;
    // Copied fresh for each answer, so a test may change it between runs.
    PhoneAutoEditResult result;
    // Rethrown only after both currency checks pass. A run that is no longer current throws
    // `CancellationError` before reaching it.
    std::exception_ptr failure;
    // While `hold` is set and `released` is not, the run polls every 5 ms.
    bool hold = false;
    bool released = false;
    // True from the first progress report until the hold ends. Tests wait on it to act while a run
    // is in the middle of its work.
    bool waiting = false;
    // Runs after the release, before the answer.
    std::function<void(KavroAutoEditRequest&)> beforeAnswer;

    // The lambda captures `this`, so this object must outlive every run it starts. As a fixture
    // member, it does.
    KavroEditCollaborators::AutoEditEngine engine()
    {
        return [this](KavroAutoEditRequest request) -> QCoro::Task<PhoneAutoEditResult> {
            requests.append(request);
            // The task is kept in a local and moved into `co_await`.
            QCoro::Task<bool> asking = request.isCurrent();
            if (!co_await std::move(asking))
                throw CancellationError();
            request.progress(QStringLiteral("Choosing takes from the full recording…"));
            waiting = true;
            while (hold && !released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
            waiting = false;
            if (beforeAnswer)
                beforeAnswer(request);
            // A second check after the hold ends. Leaving the screen or a change of account during
            // the hold makes it false, so the run is cancelled instead of answering or throwing
            // `failure`.
            QCoro::Task<bool> again = request.isCurrent();
            if (!co_await std::move(again))
                throw CancellationError();
            if (failure)
                std::rethrow_exception(failure);
            PhoneAutoEditResult answer = result;
            co_return answer;
        };
    }
};

// `EditFixture` supplies the store, `makeProject`, `fixtureCollaborators`, `owner` and `Original`.
// The scripted engine is plugged in through `makeModelWithEngine`.
class AutoEditRunModelTest : public ::testing::Test, public EditFixture {
protected:
    // `Original::shared()` is called once before the suite's tests run.
    static void SetUpTestSuite() { Original::shared(); }

    // Resets only the engine's answer: a threshold of -41 and three sections. Those are keep
    // 0–1.2, delete 1.2–1.9, and keep 2.1 to the end with a trimmed start of 2.4. Tests call it
    // again between cases; `failure`, `hold` and `released` are reset by the tests themselves.
    void SetUp() override
    {
        const double end = Original::shared().duration;
        engine.result.thresholdDBFS = -41;
        engine.result.clips = {engineClip(1, 0, 1.2, QStringLiteral("keep")),
                               engineClip(2, 1.2, 1.9, QStringLiteral("delete")),
                               engineClip(3, 2.1, end, QStringLiteral("keep"), 2.4)};
        engine.result.flags = {QStringLiteral("Check the second line.")};
        engine.result.sourceWords = Original::shared().words;
    }

    // Uses `EXPECT`, not `ASSERT`, so a failed load is reported and the test continues with the
    // returned model.
    std::unique_ptr<KavroEditModel> loadedModel(const QUuid& id)
    {
        auto model = makeModelWithEngine(id);
        model->appeared();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !model->isLoading() && !model->isBusy(); }, loadTimeout));
        EXPECT_TRUE(model->canEdit());
        return model;
    }

    std::unique_ptr<KavroEditModel> makeModelWithEngine(const QUuid& id)
    {
        KavroEditCollaborators collaborators = fixtureCollaborators();
        // No saved word timing is ever offered to the model.
        collaborators.savedWordTiming = [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); };
        collaborators.autoEdit = engine.engine();
        return std::make_unique<KavroEditModel>(id, std::move(collaborators));
    }

    // Starts a run and waits up to 10000 ms for it to end, however it ends.
    void runToEnd(KavroEditModel& model)
    {
        model.startAutoEdit();
        WAIT_UNTIL_FOR(!model.isBusy(), 10000);
    }

    // A project with an existing review. It has one kept section, id 7, spanning the whole
    // recording, plus the flag `Old check.`, so replacing or keeping a review can be observed.
    QUuid reviewedProject()
    {
        return makeProject([](KavroProject& project) {
            ReviewClip kept;
            kept.id = 7;
            kept.start = 0;
            kept.end = Original::shared().duration;
            kept.keep = true;
            kept.reason = QStringLiteral("Speech");
            project.clips = QList<ReviewClip>{kept};
            project.duration = Original::shared().duration;
            project.reviewFlags = QStringList{QStringLiteral("Old check.")};
        });
    }

    ScriptedEngine engine;
};

// A verdict counts as keep only when it is exactly `keep`; an empty verdict or `Keep` gives a cut.
// A trimmed start becomes the start and the engine's start moves to `originalStart`. For example,
// 2.9 trimmed to 3.2 gives start 3.2 with `originalStart` 2.9.
TEST(AutoEditClipConversion, EngineSectionsBecomeReviewSections)
{
    struct Case {
        const char* name;
        PhoneAutoEditClip clip;
        double start;
        std::optional<double> originalStart;
        bool keep;
    };
    PhoneAutoEditClip flagged = engineClip(4, 2.9, 5, QStringLiteral("keep"), 3.2);
    flagged.flag = QStringLiteral("Check this.");
    flagged.words = {{QStringLiteral("hello"), 3.3, 3.6, 0.9}};
    const Case cases[] = {
        {"a trimmed start", flagged, 3.2, 2.9, true},
        {"no trimmed start", engineClip(5, 2.9, 5, QStringLiteral("keep")), 2.9, std::nullopt, true},
        {"deleted", engineClip(6, 1, 2, QStringLiteral("delete")), 1, std::nullopt, false},
        {"empty verdict", engineClip(7, 1, 2, QString()), 1, std::nullopt, false},
        {"another spelling", engineClip(8, 1, 2, QStringLiteral("Keep")), 1, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReviewClip review = KavroEditModel::reviewClip(c.clip);
        EXPECT_EQ(review.id, c.clip.id);
        EXPECT_EQ(review.start, c.start);
        EXPECT_EQ(review.end, c.clip.end);
        EXPECT_EQ(review.originalStart, c.originalStart);
        EXPECT_EQ(review.keep, c.keep);
        EXPECT_EQ(review.transcript, c.clip.transcript);
        EXPECT_EQ(review.reason, c.clip.why);
        EXPECT_EQ(review.flag, c.clip.flag);
        // Missing words compare as an empty list.
        EXPECT_EQ(review.words.value_or(QList<PhoneAutoEditWord>()), c.clip.words);
    }
}

// For tight and natural pacing the engine's threshold of -41 replaces the project's stored -20.
// Custom pacing runs with automatic silence off and clears the stored automatic threshold.
TEST_F(AutoEditRunModelTest, ARunHandsOverTheSettingsAndStoresTheNewReview)
{
    struct Case {
        KavroPausePacing pacing;
        bool automatic;
        std::optional<int> storedThreshold;
    };
    const Case cases[] = {
        {KavroPausePacing::tight, true, -41},
        {KavroPausePacing::natural, true, -41},
        {KavroPausePacing::custom, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.pacing).toStdString());
        engine.requests.clear();
        // The automatic threshold is preset so each case can show whether the run overwrote or
        // cleared it.
        const QUuid id = makeProject([](KavroProject& project) { project.automaticThresholdDB = -20; });
        auto model = loadedModel(id);
        model->setPausePacing(c.pacing);
        // Handed over as 30 in the silence parameters, which are expected as `{30, 0.7, 0.2,
        // 0.09}`. The third field is 0.2, not the 1.5 minimum clip set below.
        model->setThresholdDB(-30);
        model->setMinimumSilence(0.7);
        model->setClipPadding(0.09);
        // Never handed over: the engine's own minimum clip applies.
        model->setMinimumClip(1.5);
        model->setShowAutoEditSettings(true);
        QStringList statuses;
        QObject::connect(model.get(), &KavroEditModel::changed, [&] {
            if (statuses.isEmpty() || statuses.last() != model->status())
                statuses.append(model->status());
        });

        model->startAutoEdit();
        // Starting a run hides the settings at once, before the engine has answered.
        EXPECT_FALSE(model->showAutoEditSettings());
        WAIT_UNTIL_FOR(!model->isBusy(), 10000);
        // After the run the status stays at the engine's last progress text.
        WAIT_UNTIL((model->status()) == (QStringLiteral("Choosing takes from the full recording…")));

        ASSERT_EQ(engine.requests.size(), 1);
        const KavroAutoEditRequest& request = engine.requests.first();
        EXPECT_EQ(request.params, (PhoneSilenceParams{30, 0.7, 0.2, 0.09}));
        EXPECT_EQ(request.automaticSilence, c.automatic);
        EXPECT_EQ(request.pausePacing, c.pacing);
        EXPECT_EQ(request.script, QStringLiteral("Hello there and welcome."));
        EXPECT_EQ(request.source, store.projectFolder(id) + QStringLiteral("/original.mp4"));
        EXPECT_EQ(request.transcriptionFolder,
                  store.root() + QLatin1Char('/') + uuidUpperString(id) + QStringLiteral("/Transcription"));
        EXPECT_EQ(request.analysis, *model->analysis());
        // From the preparing status onward, exactly two statuses appear, in this order, with
        // nothing in between or after.
        const qsizetype preparing = statuses.indexOf(KavroEditModel::preparingAutoEditStatus);
        ASSERT_GE(preparing, 0);
        EXPECT_EQ(statuses.mid(preparing), (QStringList{KavroEditModel::preparingAutoEditStatus,
                                                         QStringLiteral("Choosing takes from the full recording…")}));

        // The settings were saved before the run.
        EXPECT_EQ(store.project(id)->editPreferences().sanitized(), model->currentSettings());
        ASSERT_TRUE(model->timelineDocument());
        EXPECT_TRUE(model->reviewCreated());
        EXPECT_TRUE(model->undo().isEmpty());
        EXPECT_FALSE(model->analysisFailure());
        const QList<ReviewClip> clips = model->timelineDocument()->clips();
        ASSERT_GE(clips.size(), 3);
        EXPECT_EQ(clips[0].id, 1);
        EXPECT_TRUE(clips[0].keep);
        EXPECT_FALSE(clips[1].keep);
        const KavroProject saved = *store.project(id);
        EXPECT_EQ(saved.clips, std::optional(clips));
        EXPECT_EQ(saved.reviewSourceWords, engine.result.sourceWords);
        EXPECT_EQ(saved.reviewFlags, std::optional(engine.result.flags));
        EXPECT_EQ(saved.automaticThresholdDB, c.storedThreshold);
        // Playback switches to the polished cut of the new clips, and the selected cut is shown.
        EXPECT_EQ(model->playback().mode(), KavroCutPlayback::Mode::polished);
        EXPECT_EQ(model->playback().clips(), clips);
        EXPECT_TRUE(model->showsSelectedCut());
    }
}

// A saved decision overrides the engine's plan. Replacing an existing review pushes one undo step
// holding the previous document, decisions and flags.
TEST_F(AutoEditRunModelTest, SavedChoicesWinAndTheReplacedReviewIsOneUndoStep)
{
    const QUuid id = reviewedProject();
    // The user cut the start by hand.
    ReviewClip cut;
    cut.id = 40;
    cut.start = 0;
    cut.end = 1.2;
    cut.keep = false;
    cut.reason = QStringLiteral("Cut by hand");
    // The decisions file is written before the model loads, so the model reads it as the user's
    // saved choice.
    writeFileAtomically(store.projectFolder(id) + QLatin1Char('/') + KavroEditModel::decisionsFileName,
                        JsonWriter::encode(KavroReviewDecisions{{cut}}));
    auto model = loadedModel(id);
    const KavroTimelineDocument before = *model->timelineDocument();
    const KavroReviewDecisions decisions = model->decisions();

    runToEnd(*model);
    ASSERT_EQ(model->undo().size(), 1);
    // The undo step restores the timeline from before the run, the saved choices and the old flag
    // text.
    EXPECT_EQ(model->undo().first().document, before);
    EXPECT_EQ(model->undo().first().decisions, decisions);
    EXPECT_EQ(model->undo().first().flags, std::optional(QStringList{QStringLiteral("Old check.")}));
    EXPECT_EQ(model->decisions(), decisions);
    // The planned keep of 0...1.2 gave way to the saved cut.
    const QList<ReviewClip> clips = model->timelineDocument()->clips();
    ASSERT_FALSE(clips.isEmpty());
    EXPECT_EQ(clips.first().start, 0);
    EXPECT_FALSE(clips.first().keep);
    EXPECT_EQ(store.project(id)->clips, std::optional(clips));

    // A second run adds one more step.
    runToEnd(*model);
    EXPECT_EQ(model->undo().size(), 2);
}

// Each failure is reported in `analysisFailure`, ending with the retained suffix, and never in
// `error`. The timeline, the stored clips and the flags stay as they were, and no undo step is
// added.
TEST_F(AutoEditRunModelTest, FailuresKeepTheReviewAndSayWhatIsRetained)
{
    const QUuid id = reviewedProject();
    auto model = loadedModel(id);
    const KavroTimelineDocument before = *model->timelineDocument();
    const KavroProject stored = *store.project(id);
    const double end = Original::shared().duration;

    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString description;
    };
    const Case cases[] = {
        {"the engine's error",
         [&] { engine.failure = std::make_exception_ptr(PhoneAutoEditError(PhoneAutoEditError::Kind::noClips)); },
         PhoneAutoEditError::text(PhoneAutoEditError::Kind::noClips)},
        {"duplicate section ids",
         [&] {
             // Two sections share id 1.
             engine.result.clips = {engineClip(1, 0, 1, QStringLiteral("keep")),
                                    engineClip(1, 1, end, QStringLiteral("keep"))};
         },
         KavroTimelineDocument::ValidationError::duplicateSectionID(1).message()},
        {"a time that is not a number",
         [&] {
             // Section 1 starts at NaN and is rejected as an invalid section.
             engine.result.clips = {engineClip(1, std::numeric_limits<double>::quiet_NaN(), 1,
                                               QStringLiteral("keep")),
                                    engineClip(2, 1, end, QStringLiteral("keep"))};
         },
         KavroTimelineDocument::ValidationError::invalidSection(1).message()},
        {"nothing kept",
         [&] {
             // A plan that keeps nothing gets the same text as the engine's own no-clips error.
             engine.result.clips = {engineClip(1, 0, 1, QStringLiteral("delete")),
                                    engineClip(2, 1, end, QStringLiteral("delete"))};
         },
         PhoneAutoEditError::text(PhoneAutoEditError::Kind::noClips)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases change the engine's answer, so the failure is cleared and the default answer is
        // restored before each arrangement.
        engine.failure = nullptr;
        SetUp();
        c.arrange();
        runToEnd(*model);
        EXPECT_EQ(model->analysisFailure(), std::optional(c.description + KavroEditModel::autoEditRetainedSuffix));
        EXPECT_EQ(model->timelineDocument(), std::optional(before));
        EXPECT_TRUE(model->undo().isEmpty());
        EXPECT_EQ(store.project(id)->clips, stored.clips);
        EXPECT_EQ(store.project(id)->reviewFlags, stored.reviewFlags);
        EXPECT_FALSE(model->error());
    }

    // The next run clears the text as it starts, and succeeds.
    engine.failure = nullptr;
    SetUp();
    model->startAutoEdit();
    // Checked right after the start and before waiting: the old failure text is cleared
    // synchronously. The run then adds one undo step because a review already existed.
    EXPECT_FALSE(model->analysisFailure());
    WAIT_UNTIL_FOR(!model->isBusy(), 10000);
    EXPECT_FALSE(model->analysisFailure());
    EXPECT_EQ(model->undo().size(), 1);
}

// The real run, with the pinned speech model missing and out of reach: the
// failure line says why, how big the model is, where it comes from and where
// it goes, so the user can place it by hand.
TEST_F(AutoEditRunModelTest, AnUnreachableSpeechModelSaysWhyHowBigAndWhereItGoes)
{
    // No scripted engine is set, so the editor's own run is used with a speech model that cannot
    // be fetched. The expected text is built from the manifest's first file URL and the models
    // folder.
    UnreachableSpeechModel speech;
    KavroEditCollaborators collaborators = fixtureCollaborators();
    collaborators.savedWordTiming = [](auto&&...) { return std::optional<QList<PhoneAutoEditWord>>(); };
    speech.lendTo(collaborators);
    KavroEditModel model(makeProject(), std::move(collaborators));
    model.appeared();
    WAIT_UNTIL_FOR(!model.isLoading() && !model.isBusy(), loadTimeout);
    ASSERT_TRUE(model.canEdit());

    model.startAutoEdit();
    WAIT_UNTIL_FOR(!model.isBusy(), 60000);
    const SpeechModelFile& file = speech.manifest.files[0];
    EXPECT_EQ(model.analysisFailure(),
              std::optional(QStringLiteral("The local speech model could not be downloaded: 127.0.0.1 refused the "
                                           "connection. The model is about 490 MB. To install it by hand, download "
                                           "ggml-small.en.bin from ")
                            + file.url.toString() + QStringLiteral(" and put it in ") + speech.models.path()
                            + u'.' + KavroEditModel::autoEditRetainedSuffix));
    // No model was ever loaded, and since the project had no review, no timeline appears.
    EXPECT_EQ(speech.engine->loads(), 0);
    EXPECT_FALSE(model.timelineDocument());
}

TEST_F(AutoEditRunModelTest, ADamagedSavedReviewIsNoDeadEnd)
{
    const double end = Original::shared().duration;
    // The section id 1.5 is not a whole number, so decoding fails. The kept copy must match these
    // bytes.
    const QByteArray undecodable = R"({"clips":[{"id":1.5}]})";
    const QString decisionsPattern = QStringLiteral("review-decisions.damaged-*.json");
    const QString reviewPattern = QStringLiteral("review.damaged-*.json");
    struct Case {
        const char* name;
        std::function<QUuid()> arrange;
        QString error;
        QString keptPattern;           // the damaged file kept beside, by its name
        std::function<void(const QString& kept)> checkKept;
    };
    const QList<ReviewClip> inverted{section(1, 2, 1, true)};
    // The stored duration agrees with the section, so it fails only against the measured
    // recording, during preparation.
    const QList<ReviewClip> beyond{section(1, 0, end + 5, true)};
    const Case cases[] = {
        {"undecodable saved choices",
         [&] {
             const QUuid id = reviewedProject();
             writeFileAtomically(store.projectFolder(id) + QLatin1Char('/') + KavroEditModel::decisionsFileName,
                                 undecodable);
             return id;
         },
         KavroEditModel::decisionsUnreadableText, decisionsPattern,
         [&](const QString& kept) { EXPECT_EQ(readSmallFile(kept, 1000), undecodable); }},
        {"saved choices that are a folder",
         [&] {
             const QUuid id = reviewedProject();
             createFolder(store.projectFolder(id) + QLatin1Char('/') + KavroEditModel::decisionsFileName);
             return id;
         },
         KavroEditModel::decisionsUnreadableText, decisionsPattern,
         [](const QString& kept) { EXPECT_TRUE(QFileInfo(kept).isDir()); }},
        {"a saved section that ends before it starts",
         [&] {
             return makeProject([&](KavroProject& project) {
                 project.clips = inverted;
                 project.duration = end;
             });
         },
         KavroEditModel::timelineOpenFailedPrefix +
             KavroTimelineDocument::ValidationError::invalidSection(1).message() + KavroEditModel::retainedSuffix,
         reviewPattern,
         [&](const QString& kept) {
             // The damaged review is kept in the decisions file format and decodes to the saved
             // sections unchanged.
             EXPECT_EQ(KavroReviewDecisions::decode(readSmallFile(kept, 100000)).clips, inverted);
         }},
        {"saved sections beyond the measured recording",
         [&] {
             return makeProject([&](KavroProject& project) {
                 project.clips = beyond;
                 project.duration = end + 5;
             });
         },
         KavroEditModel::preparePrefix + KavroTimelineDocument::ValidationError::sectionBeyondSource(1).message() +
             KavroEditModel::retainedSuffix,
         reviewPattern,
         [&](const QString& kept) {
             EXPECT_EQ(KavroReviewDecisions::decode(readSmallFile(kept, 100000)).clips, beyond);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = c.arrange();
        const QString folder = store.projectFolder(id);
        {
            // The model lives in its own scope, so it is destroyed before the folder is listed and
            // the project is reopened.
            auto model = makeModelWithEngine(id);
            model->appeared();
            WAIT_UNTIL_FOR(!model->isLoading() && !model->isBusy(), loadTimeout);
            // Loading reports the exact error text for the damage, yet leaves an analysis, no
            // saved choices and editing allowed.
            EXPECT_EQ(model->error(), std::optional(c.error));
            // The screen is usable: auto edit may run.
            EXPECT_TRUE(model->canEdit());
            EXPECT_TRUE(model->analysis());
            EXPECT_TRUE(model->decisions().clips.isEmpty());
            // The error is dismissed first, so the later empty-error check reflects only the run.
            model->dismissError();

            runToEnd(*model);
            EXPECT_EQ(model->error(), std::nullopt);
            EXPECT_EQ(model->analysisFailure(), std::nullopt);
            EXPECT_TRUE(model->canEdit());
            EXPECT_TRUE(model->reviewCreated());
            ASSERT_TRUE(model->timelineDocument());
            EXPECT_EQ(store.project(id)->clips, std::optional(model->timelineDocument()->clips()));
        }
        // The damaged file is kept beside under a name that says so, once.
        const QStringList kept = QDir(folder).entryList({c.keptPattern}, QDir::AllEntries);
        ASSERT_EQ(kept.size(), 1) << kept.join(QLatin1Char(' ')).toStdString();
        c.checkKept(folder + QLatin1Char('/') + kept.first());
        // And the project opens cleanly again.
        auto reopened = makeModelWithEngine(id);
        reopened->appeared();
        WAIT_UNTIL_FOR(!reopened->isLoading() && !reopened->isBusy(), loadTimeout);
        EXPECT_EQ(reopened->error(), std::nullopt);
        EXPECT_TRUE(reopened->canEdit());
        EXPECT_TRUE(reopened->reviewCreated());
    }
}

// In every case the interference happens while the engine is held. The second currency check then
// fails, and the run changes neither the screen, the status, the run id nor the stored review.
TEST_F(AutoEditRunModelTest, StaleRunsWriteNothing)
{
    struct Case {
        const char* name;
        // Done while the engine works; true when the screen is to be left busy by another owner.
        std::function<void(KavroEditModel&, const QUuid&)> interfere;
    };
    const Case cases[] = {
        {"another account signs in (a throw arrives for it)",
         [&](KavroEditModel& model, const QUuid&) {
             // `failure` is set, but the run is cancelled at the second check before it could be
             // rethrown, so no failure text appears.
             model.disappeared();
             store.setAccount(QStringLiteral("account-2"));
             engine.failure = std::make_exception_ptr(PhoneAutoEditError(PhoneAutoEditError::Kind::noClips));
         }},
        {"the screen is left", [](KavroEditModel& model, const QUuid&) { model.disappeared(); }},
        {"the original is replaced",
         [&](KavroEditModel&, const QUuid& id) {
             const QString folder = store.projectFolder(id);
             // The project now points at `new.mp4`, so the held run's source is no longer the
             // project's original.
             ASSERT_TRUE(QFile::copy(folder + QStringLiteral("/original.mp4"), folder + QStringLiteral("/new.mp4")));
             store.update(id, [](KavroProject& project) { project.originalFileName = QStringLiteral("new.mp4"); });
         }},
        {"the project is deleted", [&](KavroEditModel&, const QUuid& id) { store.deleteProject(id); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The account, the engine's answer and its hold are reset, since earlier cases changed
        // them.
        store.setAccount(owner);
        SetUp();
        engine.failure = nullptr;
        engine.released = false;
        engine.hold = true;
        const QUuid id = reviewedProject();
        auto model = loadedModel(id);
        const KavroTimelineDocument before = *model->timelineDocument();
        const std::optional<KavroProject> stored = store.project(id);

        model->startAutoEdit();
        WAIT_UNTIL(engine.waiting);
        WAIT_UNTIL((model->status()) == (QStringLiteral("Choosing takes from the full recording…")));
        const QString statusBefore = model->status();
        c.interfere(*model, id);
        // Read after the interference, so the check below shows the finishing run leaves the id as
        // the interference left it.
        const QUuid runAfter = model->editRunID();
        engine.released = true;
        WAIT_UNTIL(!engine.waiting);
        // Gives the run's remaining continuations 50 ms to act before the checks.
        QTest::qWait(50);

        EXPECT_EQ(model->timelineDocument(), std::optional(before));
        EXPECT_TRUE(model->undo().isEmpty());
        EXPECT_FALSE(model->analysisFailure());
        EXPECT_EQ(model->status(), statusBefore);
        EXPECT_EQ(model->editRunID(), runAfter);
        // A deleted project has nothing stored to compare.
        if (stored && store.project(id)) {
            EXPECT_EQ(store.project(id)->clips, stored->clips);
            EXPECT_EQ(store.project(id)->reviewFlags, stored->reviewFlags);
            EXPECT_EQ(store.project(id)->automaticThresholdDB, stored->automaticThresholdDB);
        }
    }
}

TEST_F(AutoEditRunModelTest, OnlyTheCurrentRunShowsProgress)
{
    const QUuid id = makeProject();
    auto model = loadedModel(id);
    engine.hold = true;
    model->startAutoEdit();
    WAIT_UNTIL(engine.waiting);
    // A copy of the request that outlives the engine's own use of it.
    KavroAutoEditRequest request = engine.requests.last();

    // Reported from another thread, shown on the model's.
    QThread* reporter = QThread::create([&] { request.progress(QStringLiteral("Checking uncertain wording…")); });
    reporter->start();
    reporter->wait();
    delete reporter;
    WAIT_UNTIL((model->status()) == (QStringLiteral("Checking uncertain wording…")));

    // After leaving, the old run's texts are dropped and it is no longer current.
    model->disappeared();
    // After `disappeared`, late progress is dropped and the request no longer counts as current.
    request.progress(QStringLiteral("Done"));
    QTest::qWait(20);
    EXPECT_EQ(model->status(), QStringLiteral("Checking uncertain wording…"));
    EXPECT_FALSE(testing::runTask(request.isCurrent()));
    // The hold is released so the coroutine ends before the model is destroyed.
    engine.released = true;
    WAIT_UNTIL(!engine.waiting);
}

TEST_F(AutoEditRunModelTest, RunsThatMayNotStartDoNothing)
{
    const QUuid id = makeProject();
    auto model = loadedModel(id);

    // The settings cannot be saved: the engine is never asked.
    {
        // While this scope lasts, writes to the store's index file fail. Changing a setting
        // therefore reports an error, and starting a run fails at saving, so the status stops at
        // preparing and the engine is never asked.
        FileSystemFaults faults(FileOperation::write, QString::fromLatin1(ProjectStore::kIndexFileName));
        model->setMinimumSilence(1.5);
        model->dismissError();
        model->startAutoEdit();
    }
    EXPECT_TRUE(engine.requests.isEmpty());
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(model->status(), KavroEditModel::preparingAutoEditStatus);
    EXPECT_TRUE(model->error());
    model->dismissError();

    // Busy: a second request is refused.
    engine.hold = true;
    model->startAutoEdit();
    WAIT_UNTIL(engine.waiting);
    // A start while a run is busy is refused; only one request reaches the engine.
    model->startAutoEdit();
    EXPECT_EQ(engine.requests.size(), 1);
    engine.released = true;
    WAIT_UNTIL(!model->isBusy());

    // Signed out: nothing happens.
    const QUuid runID = model->editRunID();
    model->disappeared();
    store.setAccount(std::nullopt);
    // `runAutoEdit` is awaited directly. Signed out, the engine is not asked, yet the attempt
    // still changes the run id.
    testing::runTask(model->runAutoEdit());
    EXPECT_EQ(engine.requests.size(), 1);
    EXPECT_NE(model->editRunID(), runID);

    // The screen goes away for good while the engine works: the run ends
    // without touching it.
    store.setAccount(owner);
    engine.released = false;
    auto doomed = loadedModel(makeProject());
    doomed->startAutoEdit();
    WAIT_UNTIL(engine.waiting);
    KavroAutoEditRequest request = engine.requests.last();
    doomed.reset();
    engine.released = true;
    WAIT_UNTIL(!engine.waiting);
    request.progress(QStringLiteral("Done"));
    QTest::qWait(20);
}

TEST_F(AutoEditRunModelTest, SettingsChangesAreSavedOnlyWhenTheyMatter)
{
    const QUuid id = makeProject();
    auto model = makeModelWithEngine(id);
    int writes = 0;
    // Counts every change signal from the store.
    QObject::connect(&store, &ProjectStore::changed, [&] { ++writes; });

    // Before the load nothing is saved.
    model->setThresholdDB(-50);
    EXPECT_EQ(writes, 0);
    model->appeared();
    WAIT_UNTIL_FOR(!model->isLoading() && !model->isBusy(), loadTimeout);
    writes = 0;

    // The quiet level rounds to whole decibels, halves away from zero.
    const std::pair<double, int> rounding[] = {{-33.5, -34}, {-0.4, 0}, {-12.5, -13}, {-7.49, -7}, {-60, -60}};
    for (const auto& [given, stored] : rounding) {
        model->setThresholdDecibels(given);
        EXPECT_EQ(model->thresholdDB(), stored) << given;
        EXPECT_EQ(store.project(id)->thresholdDB, stored) << given;
    }
    model->setThresholdDecibels(std::numeric_limits<double>::quiet_NaN());
    // After NaN the threshold stays at -60, the value from the last pair.
    EXPECT_EQ(model->thresholdDB(), -60);

    // Values that sanitize to what was saved write nothing.
    model->setMinimumSilence(9);
    const int afterFirst = writes;
    EXPECT_EQ(store.project(id)->minimumSilence, 5);
    model->setMinimumSilence(12);
    model->setThresholdDecibels(-75);
    EXPECT_EQ(writes, afterFirst);

    // Custom opens the details; leaving it does not close them.
    model->setSettingsExpanded(false);
    // Choosing custom expands the settings. Switching back to tight leaves them expanded and
    // stores tight.
    model->setPausePacing(KavroPausePacing::custom);
    EXPECT_TRUE(model->settingsExpanded());
    model->setPausePacing(KavroPausePacing::tight);
    EXPECT_TRUE(model->settingsExpanded());
    EXPECT_EQ(store.project(id)->pausePacing, std::optional(KavroPausePacing::tight));
}

} // namespace
} // namespace kavro
