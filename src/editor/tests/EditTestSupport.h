#pragma once

// A project store on a temporary root with a spoken-script movie as the
// original of its projects, and editor models over it with a scripted player.

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "editor/KavroEditModel.h"
#include "editor/tests/DestinationTestSupport.h"
#include "editor/ui/KavroDesktopEditorWorkspace.h"
#include "testing/WaitUntil.h"
#include "media/MediaProbe.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "testing/FakePreviewPlayer.h"
#include "testing/FakeSpeechEngine.h"
#include "testing/SpokenScript.h"
#include "transcription/AlternatePassages.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/KavroWhisperEngine.h"
#include "transcription/TranscriptionWorkFolders.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <memory>

namespace kavro::edittest {

// One movie for the whole test program: speaking it takes a while.
struct Original {
    QString path;
    QString sha256;
    double duration = 0; // as the probe reads it
    QList<PhoneAutoEditWord> words;

    static const Original& shared()
    {
        static const Original original = [] {
            static QTemporaryDir folder;
            Original made;
            const auto movie = testing::writeSpokenScriptMovie(
                folder.filePath(QStringLiteral("spoken.mp4")),
                {{QStringLiteral("Hello there and welcome"), 0.8}, {QStringLiteral("This is the second line"), 0.5}});
            made.path = movie.path;
            made.words = movie.words;
            made.sha256 = fileSHA256Hex(movie.path);
            made.duration = probePlayableMovie(movie.path).duration;
            return made;
        }();
        return original;
    }
};

// Waits until the model's choices file writes have finished.
inline bool reviewSaved(const KavroEditModel& model)
{
    return QTest::qWaitFor([&] { return !model.reviewSaving(); }, 60000);
}

// A review section of spoken material, kept or cut.
inline ReviewClip section(qint64 id, double start, double end, bool keep)
{
    ReviewClip made;
    made.id = id;
    made.start = start;
    made.end = end;
    made.keep = keep;
    made.reason = QStringLiteral("Speech");
    return made;
}

// The recognizer side of a real auto-edit run whose speech model is the
// program's pinned one, not installed, and cannot be downloaded: its address
// is a loopback port where nothing listens.
struct UnreachableSpeechModel {
    UnreachableSpeechModel()
    {
        QTcpServer closed;
        EXPECT_TRUE(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        manifest = kavroPinnedSpeechModel();
        manifest.files[0].url = QUrl(QStringLiteral("https://127.0.0.1:%1/%2")
                                         .arg(port)
                                         .arg(QLatin1String(kavroSpeechModelFileName)));
        engine = std::make_shared<testing::FakeSpeechEngine>(manifest);
        whisper = std::make_unique<KavroLocalWhisper>(engine, models.path());
    }

    void lendTo(KavroEditCollaborators& collaborators)
    {
        collaborators.whisper = whisper.get();
        collaborators.workFolders = &workFolders;
        collaborators.cacheWriter = &cacheWriter;
    }

    QTemporaryDir models;
    SpeechModelManifest manifest;
    std::shared_ptr<testing::FakeSpeechEngine> engine;
    std::unique_ptr<KavroLocalWhisper> whisper;
    TranscriptionWorkFolders workFolders;
    KavroRecordingTranscriber::AlternateCacheWriter cacheWriter;
};

class EditFixture {
public:
    EditFixture() : EditFixture(QString()) {}
    // On the stores kept in `root` (another process's) instead of a folder of its own.
    explicit EditFixture(const QString& root) : rootFolder(root.isEmpty() ? dir.path() : root)
    {
        store.setAccount(owner);
        // Screens shown here keep the window size their test gives them; the
        // workspace tests clear this to watch the window grow.
        settings->setValue(QString::fromLatin1(KavroDesktopEditorWorkspace::expandedKey), true);
    }

    // A project holding the shared movie as its original "original.mp4".
    QUuid makeProject(const std::function<void(KavroProject&)>& change = {})
    {
        const QUuid id = store.createProject(QStringLiteral("Pitch"), QStringLiteral("Hello there and welcome."));
        const QString folder = store.projectFolder(id);
        createFolder(folder);
        EXPECT_TRUE(QFile::copy(Original::shared().path, folder + QStringLiteral("/original.mp4")));
        store.update(id, [&](KavroProject& project) {
            project.originalFileName = QStringLiteral("original.mp4");
            project.originalSHA256 = Original::shared().sha256;
            project.stage = KavroProject::Stage::editing;
            if (change)
                change(project);
        });
        return id;
    }

    // What every model here is made with: the fixture's stores and account, a
    // fake player kept in `player`, and `preparation`.
    KavroEditCollaborators fixtureCollaborators()
    {
        KavroEditCollaborators collaborators;
        collaborators.projects = &store;
        collaborators.account = &account;
        collaborators.settings = settings.get();
        auto fakePlayer = std::make_unique<FakePreviewPlayer>();
        player = fakePlayer.get();
        collaborators.player = std::move(fakePlayer);
        collaborators.prepare = preparation;
        return collaborators;
    }

    std::unique_ptr<KavroEditModel> makeModel(const QUuid& projectID,
                                              KavroEditCollaborators::SavedWordTiming lookup = {},
                                              KavroEditCollaborators::AutoEditEngine autoEdit = {})
    {
        KavroEditCollaborators collaborators = fixtureCollaborators();
        collaborators.savedWordTiming = std::move(lookup);
        collaborators.autoEdit = std::move(autoEdit);
        return std::make_unique<KavroEditModel>(projectID, std::move(collaborators));
    }

    QTemporaryDir dir;
    // Where the settings and the projects are: `dir` unless given.
    QString rootFolder;
    std::shared_ptr<IniSettingsStore> settings =
        std::make_shared<IniSettingsStore>(rootFolder + QStringLiteral("/settings.ini"));
    ManualClock clock;
    InMemorySecretStore secrets;
    VrelV2Account account{secrets, *settings, clock};
    ProjectStore store{rootFolder + QStringLiteral("/Projects"), ProjectStore::Options{nullptr, settings, {}, {}, {}, {}}};
    FakePreviewPlayer* player = nullptr;
    // What the cut playback prepares for models made from now on. Mostly what
    // plays is not under test: the original whole. Empty: the real preparation.
    KavroCutPlayback::Prepare preparation = [](const KavroCutPlayback::Request& request, const CancellationToken&) {
        KavroCutPreparedPlayback prepared;
        prepared.source.file = request.owner.source;
        prepared.sourceDuration = Original::shared().duration;
        return prepared;
    };
    const QString owner = QStringLiteral("account-1");
};

} // namespace kavro::edittest
