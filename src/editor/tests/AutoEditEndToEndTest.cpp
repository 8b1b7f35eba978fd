// One whole auto-edit run from the editor: a spoken-script movie whose first
// take breaks off, its transcript cached from the synthesizer's words, the
// wording check answered by the account service over loopback through the
// backend bound to the project's owner.
#include "account/tests/AccountTestSupport.h"
#include "editor/KavroEditModel.h"
#include "testing/WaitUntil.h"
#include "base/Files.h"
#include "media/MediaProbe.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "testing/FakePreviewPlayer.h"
#include "testing/FakeSpeechEngine.h"
#include "testing/SpokenScript.h"
#include "transcription/AlternatePassages.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/KavroRecordingTranscriber.h"
#include "transcription/TranscriptionWorkFolders.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

namespace kavro {
namespace {

using testing::AccountTest;

// The base test supplies `service` and `signedIn`. Members initialise in declaration order, and
// that order matters here: `dir` must exist before `appSettings` takes a file inside it, and both
// must exist before `store` is rooted at `dir/Projects` with those settings.
class AutoEditEndToEndTest : public AccountTest {
protected:
    // One temporary folder holds the settings file, the project root and the generated movie. All
    // of it is removed when the fixture is destroyed.
    QTemporaryDir dir;
    std::shared_ptr<IniSettingsStore> appSettings =
        std::make_shared<IniSettingsStore>(dir.filePath(QStringLiteral("settings.ini")));
    ProjectStore store{dir.filePath(QStringLiteral("Projects")), ProjectStore::Options{nullptr, appSettings, {}, {}, {}, {}}};
    // The models live in a separate temporary folder, given to `whisper` as the place where speech
    // models are looked for.
    QTemporaryDir models;
    // Shared with `whisper`. The test reads its transcription count afterwards to prove the saved
    // transcript was used instead of a new transcription.
    std::shared_ptr<testing::FakeSpeechEngine> speech = std::make_shared<testing::FakeSpeechEngine>();
    KavroLocalWhisper whisper{speech, models.path()};
    // This and `cacheWriter` are handed to the model as raw pointers. They stay valid because the
    // fixture outlives the model built inside the test body.
    TranscriptionWorkFolders workFolders;
    KavroRecordingTranscriber::AlternateCacheWriter cacheWriter;
};

TEST_F(AutoEditEndToEndTest, TheEditorKeepsTheCompleteSecondReadingAndSavesIt)
{
    // Three readings: a broken-off line of 4 words, the complete line of 9 words and a closing
    // line of 8 words. That gives 4 + 9 + 8 = 21 words. The closing line words it differently from
    // the script created below, which is the uncertain wording sent to the check.
    const testing::SpokenScriptMovie movie = testing::writeSpokenScriptMovie(
        dir.filePath(QStringLiteral("spoken.mp4")), {{QStringLiteral("Today we measure the"), 1.5},
                                                     {QStringLiteral("Today we measure the light in our quiet studio"), 1.2},
                                                     {QStringLiteral("Then we write the figures into a notebook"), 1.0}});
    ASSERT_EQ(movie.words.size(), 21);

    // The session comes from the account service, and `signedIn` turns it into the account the
    // editor uses for the wording check.
    const VrelV2AccountSession session = service.createSession();
    std::unique_ptr<VrelV2Account> account = signedIn(session);
    int judged = 0;
    // Counts every call and answers each question id in the request body with a score of 0.9. It
    // reports the request body's byte size as `inputTokens`.
    service.engine().judge = [&judged](const testing::FakeAccountService::Request& request) {
        ++judged;
        nlohmann::json scores = nlohmann::json::object();
        // Named: a range-for over a member of the temporary json() would
        // read the freed document.
        const nlohmann::json body = request.json();
        for (const nlohmann::json& question : body["questions"])
            scores[question["id"].get<std::string>()] = 0.9;
        return testing::FakeAccountService::Reply::json(
            {{"scores", scores}, {"model", "jev-1.13.0"}, {"inputTokens", request.body.size()}});
    };
    // The store is bound to the session's account before the project is created, so the project
    // belongs to that owner.
    store.setAccount(session.accountID);

    const QUuid id = store.createProject(
        QStringLiteral("Studio"),
        QStringLiteral("Today we measure the light in our quiet studio. Then we write the numbers in a small notebook."));
    const QString folder = store.projectFolder(id);
    // The project folder is created first because `QFile::copy` needs its destination folder to
    // exist. It returns false if `original.mp4` is already there.
    createFolder(folder);
    const QString original = folder + QStringLiteral("/original.mp4");
    ASSERT_TRUE(QFile::copy(movie.path, original));
    // Naming the copied file and moving the project to editing makes the editor open
    // `original.mp4` as the source.
    store.update(id, [](KavroProject& project) {
        project.originalFileName = QStringLiteral("original.mp4");
        project.stage = KavroProject::Stage::editing;
    });
    // The word list is copied and every word's confidence is set to 0.9 before it is cached.
    QList<PhoneAutoEditWord> words = movie.words;
    for (PhoneAutoEditWord& word : words)
        word.confidence = 0.9;
    // The cache is tied to the copy's identity and probed duration and saved under
    // `Transcription`. Because it matches `original`, the transcriber reads these words instead of
    // asking `speech`, which the zero-transcriptions check below confirms.
    KavroRecordingTranscriber::saveCache({KavroRecordingTranscriber::cacheVersion,
                                          KavroRecordingTranscriber::identity(original),
                                          probePlayableMovie(original).duration,
                                          QLatin1String(KavroRecordingTranscriber::compatibilityProvider), words},
                                         folder + QStringLiteral("/Transcription"));

    // Store, account, settings, whisper and folders are borrowed pointers. The preview player is
    // owned by the model through the `unique_ptr`.
    KavroEditCollaborators collaborators;
    collaborators.projects = &store;
    collaborators.account = account.get();
    collaborators.settings = appSettings.get();
    collaborators.whisper = &whisper;
    collaborators.workFolders = &workFolders;
    collaborators.cacheWriter = &cacheWriter;
    collaborators.player = std::make_unique<FakePreviewPlayer>();
    // Preparing playback only copies the request owner's source file into the result. Nothing else
    // of a cut is rendered.
    collaborators.prepare = [](const KavroCutPlayback::Request& request, const CancellationToken&) {
        KavroCutPreparedPlayback prepared;
        prepared.source.file = request.owner.source;
        return prepared;
    };
    KavroEditModel model(id, std::move(collaborators));
    model.appeared();
    // `appeared` starts the load. The test waits up to 60000 ms for both loading and any busy work
    // to end.
    WAIT_UNTIL_FOR(!model.isLoading() && !model.isBusy(), 60000);
    ASSERT_TRUE(model.canEdit());
    // There is no timeline yet because the project has no saved clips.
    ASSERT_FALSE(model.timelineDocument());

    QStringList statuses;
    // Records each status shown while busy, in order. A status equal to the last recorded one is
    // skipped, so repeated `changed` signals add nothing.
    QObject::connect(&model, &KavroEditModel::changed, [&] {
        if (model.isBusy() && (statuses.isEmpty() || statuses.last() != model.status()))
            statuses.append(model.status());
    });
    // The whole run, including the loopback wording check, may take up to 90000 ms.
    model.startAutoEdit();
    WAIT_UNTIL_FOR(!model.isBusy(), 90000);
    EXPECT_FALSE(model.analysisFailure()) << model.analysisFailure().value_or(QString()).toStdString();
    EXPECT_FALSE(model.error()) << model.error().value_or(QString()).toStdString();
    // Exactly one request reached the wording check.
    EXPECT_EQ(judged, 1);
    EXPECT_EQ(speech->transcriptions(), 0);
    EXPECT_TRUE(statuses.contains(QStringLiteral("Checking uncertain wording…"))) << statuses.join('|').toStdString();

    // The broken-off first take is cut; every word of the complete reading is kept.
    ASSERT_TRUE(model.timelineDocument());
    const QList<ReviewClip> clips = model.timelineDocument()->clips();
    // Returns the keep flag of the first clip whose half-open range `[start, end)` contains the
    // time. A time no clip covers counts as not kept.
    const auto keptAt = [&](double time) {
        for (const ReviewClip& clip : clips) {
            if (clip.start <= time && time < clip.end)
                return clip.keep;
        }
        return false;
    };
    // Each word is tested at its midpoint. Words 0–3 are the broken-off take and must be cut; from
    // word 4, the first word of the complete reading, every word must be kept.
    for (qsizetype w = 0; w < words.size(); ++w)
        EXPECT_EQ(keptAt((words[w].start + words[w].end) / 2), w >= 4) << w << " " << words[w].word.toStdString();

    // The stored project holds exactly the clips on screen. Because no review existed before, the
    // run leaves no undo step.
    const KavroProject saved = *store.project(id);
    EXPECT_EQ(saved.clips, std::optional(clips));
    EXPECT_TRUE(saved.reviewSourceWords.has_value());
    EXPECT_TRUE(saved.automaticThresholdDB.has_value());
    EXPECT_EQ(model.undo().size(), 0);
}

} // namespace
} // namespace kavro
