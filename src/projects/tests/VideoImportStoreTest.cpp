// Importing an existing movie as a project's original, with movies made at
// test time.
#include "projects/KavroVideoImportError.h"
#include "projects/tests/ProjectStoreTestSupport.h"

#include "base/CancellationToken.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "projects/ProjectFiles.h"
#include "base/UserFolderCall.h"
#include "media/MediaProbe.h"
#include "platform/ProcessEnd.h"
#include "testing/AsyncTest.h"
#include "testing/BuildSlowdown.h"
#include "testing/ChildTestProcess.h"
#include "testing/HungShare.h"
#include "testing/SyntheticMedia.h"
#include "testing/WaitUntil.h"
#include "testing/WorkerPoolHold.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

namespace kavro {
namespace {

using testing::runTask;
using testing::StoreFixture;
using testing::expectStoreError;
using Kind = ProjectStore::StoreError::Kind;
using namespace std::chrono_literals;
using kavro::testing::HungShare;
using kavro::testing::hungShare;
using kavro::testing::scaledForThisBuild;

constexpr char kStuckImportMarker[] = "KAVRO_PROJECTS_TEST_STUCK_IMPORT_MARKER";

class VideoImportStoreTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        sources = dir.filePath(QStringLiteral("chosen"));
        QDir().mkpath(sources);
    }

    // A playable H.264+AAC movie at sources/`name`.
    QString movie(const QString& name, const kavro::testing::SyntheticMovie& spec = {}) const
    {
        const QString path = sources + QLatin1Char('/') + name;
        kavro::testing::writeSyntheticMovie(path, spec);
        return path;
    }

    // A movie written in the container `extension` names and then renamed, so
    // that a file's name need not tell its container.
    QString movieNamed(const QString& name, const QString& containerExtension = QStringLiteral("mov")) const
    {
        const QString written = movie(QStringLiteral("written.") + containerExtension);
        const QString path = sources + QLatin1Char('/') + name;
        EXPECT_TRUE(QFile::rename(written, path));
        return path;
    }

    QStringList folderEntries(const QUuid& projectID) const
    {
        return QDir(store->projectFolder(projectID))
            .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    static QStringList stagedCopies(const QStringList& entries)
    {
        return entries.filter(QRegularExpression(QStringLiteral("^\\.import-source-")));
    }

    // Expects the import to fail with `invalidVideo`.
    void expectInvalidVideo(const QString& source, const QUuid& projectID)
    {
        try {
            runTask(store->importVideo(source, projectID, store->accountID()));
            ADD_FAILURE() << "the import succeeded";
        } catch (const ProjectStore::VideoImportError& e) {
            EXPECT_EQ(e.kind(), ProjectStore::VideoImportError::Kind::invalidVideo);
            EXPECT_EQ(e.message(), QStringLiteral("Choose a playable video with a video track. The selected file has not been changed."));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
    }

    QString sources;
};

TEST_F(VideoImportStoreTest, movieBecomesTheOriginalUnderItsCopyExtension)
{
    struct Case {
        QString name;
        QString containerExtension;
        QString originalFileName;
    };
    const QList<Case> cases = {
        {QStringLiteral("Clip.MP4"), QStringLiteral("mp4"), QStringLiteral("original.mp4")},
        {QStringLiteral("take.m4v"), QStringLiteral("mp4"), QStringLiteral("original.m4v")},
        {QStringLiteral("talk.avi"), QStringLiteral("mov"), QStringLiteral("original.mov")},
        {QStringLiteral("no-extension"), QStringLiteral("mp4"), QStringLiteral("original.mov")},
    };
    store->setAccount(QStringLiteral("account-1"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QUuid projectID = store->createProject(QStringLiteral("Title"), QStringLiteral("Script"));
        const QString source = movieNamed(c.name, c.containerExtension);
        const QByteArray before = readAll(source);
        const QString digest = fileSHA256Hex(source);

        runTask(store->importVideo(source, projectID, store->accountID()));

        const std::optional<KavroProject> project = store->project(projectID);
        ASSERT_TRUE(project);
        EXPECT_EQ(project->originalFileName, c.originalFileName);
        EXPECT_EQ(project->originalSHA256, digest);
        EXPECT_EQ(project->stage, KavroProject::Stage::editing);
        EXPECT_FALSE(project->originalCaptureID);
        EXPECT_EQ(fileSHA256Hex(store->originalURL(projectID)), digest);
        // Only the original is left: no staged copy, no pending record.
        EXPECT_EQ(folderEntries(projectID), QStringList{c.originalFileName});
        EXPECT_TRUE(store->videoImports().isEmpty());
        EXPECT_TRUE(store->recordingAttachments().isEmpty());
        EXPECT_EQ(readAll(source), before);
    }
    // The index on disk holds the originals too.
    auto reloaded = makeStore();
    reloaded->setAccount(QStringLiteral("account-1"));
    ASSERT_EQ(reloaded->projects().size(), cases.size());
    for (const KavroProject& project : reloaded->projects())
        EXPECT_TRUE(project.originalFileName);
}

TEST_F(VideoImportStoreTest, copyExtensionKeepsOnlyTheThreeMovieExtensions)
{
    const QList<std::pair<QString, QString>> cases = {
        {QStringLiteral("/a/Clip.MP4"), QStringLiteral("mp4")},   {QStringLiteral("/a/b.MOV"), QStringLiteral("mov")},
        {QStringLiteral("/a/b.m4V"), QStringLiteral("m4v")},      {QStringLiteral("/a/talk.avi"), QStringLiteral("mov")},
        {QStringLiteral("/a/no-extension"), QStringLiteral("mov")}, {QStringLiteral("/a.mp4/clip"), QStringLiteral("mov")},
        {QStringLiteral("/a/clip.mp4.mkv"), QStringLiteral("mov")}, {QStringLiteral("/a/clip.tar.mp4"), QStringLiteral("mp4")},
        {QStringLiteral("/a/clip."), QStringLiteral("mov")},
    };
    for (const auto& [path, extension] : cases)
        EXPECT_EQ(videoImportCopyExtension(path), extension) << path.toStdString();
}

TEST_F(VideoImportStoreTest, filesThatAreNoPlayableVideoAreRefusedAndLeaveNothingBehind)
{
    const QUuid projectID = signInWithProject();
    kavro::testing::SyntheticMovie audioOnly;
    audioOnly.video = false;
    const QString good = movie(QStringLiteral("good.mp4"));

    struct Case {
        const char* what;
        std::function<QString()> make;
    };
    const QList<Case> cases = {
        {"audio only", [&] { return movie(QStringLiteral("voice.mp4"), audioOnly); }},
        {"zero length",
         [&] {
             const QString path = sources + QStringLiteral("/empty.mp4");
             writeAll(path, {});
             return path;
         }},
        {"random bytes",
         [&] {
             const QString path = sources + QStringLiteral("/noise.mov");
             kavro::testing::writeRandomFile(path, 64 * 1024, 7);
             return path;
         }},
        {"media data overwritten",
         [&] {
             const QString path = sources + QStringLiteral("/corrupt.mp4");
             const kavro::testing::ByteRange data = kavro::testing::mediaDataRange(good);
             kavro::testing::writeCorruptCopy(good, path, data.offset, data.length, 3);
             return path;
         }},
        {"header cut off",
         [&] {
             const QString path = sources + QStringLiteral("/truncated.mp4");
             kavro::testing::writeTruncatedCopy(good, path, 16);
             return path;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString source = c.make();
        const QByteArray before = readAll(source);
        expectInvalidVideo(source, projectID);
        EXPECT_TRUE(store->videoImports().isEmpty());
        EXPECT_TRUE(folderEntries(projectID).isEmpty());
        EXPECT_FALSE(store->project(projectID)->originalFileName);
        EXPECT_TRUE(QFileInfo::exists(source));
        EXPECT_EQ(readAll(source), before);
    }
}

TEST_F(VideoImportStoreTest, refusalsComeBeforeAnyWorkInTheirOrder)
{
    const QString source = movie(QStringLiteral("clip.mp4"));
    const QUuid projectID = signInWithProject();
    const QUuid otherID = store->createProject(QStringLiteral("Other"), QStringLiteral("Script"));
    const QString otherSource = movie(QStringLiteral("other.mp4"));

    struct Case {
        const char* what;
        std::function<QUuid()> arrange; // returns the project to import into
    };
    const QList<Case> cases = {
        {"no account", [&] {
             store->setAccount(std::nullopt);
             return projectID;
         }},
        {"unknown project", [&] { return QUuid::createUuid(); }},
        {"project with an original", [&] {
             store->update(projectID, [](KavroProject& p) { p.originalFileName = QStringLiteral("original.mov"); });
             return projectID;
         }},
        {"project recording", [&] {
             store->beginRecording(projectID, QUuid::createUuid());
             return projectID;
         }},
        {"pending original", [&] {
             writeAll(store->projectFolder(projectID) + QStringLiteral("/.pending-original.json"), "{}");
             return projectID;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store = makeStore();
        store->setAccount(QStringLiteral("account-1"));
        const QUuid target = c.arrange();
        const QStringList before = folderEntries(projectID);
        expectStoreError(Kind::pendingRecordingExists,
                         [&] { runTask(store->importVideo(source, target, std::nullopt)); });
        EXPECT_TRUE(store->videoImports().isEmpty());
        EXPECT_EQ(folderEntries(projectID), before);
        // Put the project back as it was for the next case.
        QFile::remove(store->projectFolder(projectID) + QStringLiteral("/.pending-original.json"));
        if (store->accountID())
            store->update(projectID, [](KavroProject& p) {
                p.originalFileName.reset();
                p.activeRecordingCaptureID.reset();
                p.stage = KavroProject::Stage::setup;
            });
    }

    // An attachment in flight for another project.
    store = makeStore();
    store->setAccount(QStringLiteral("account-1"));
    QCoro::Task<void> attaching = store->attachImportedOriginal(otherSource, otherID);
    ASSERT_FALSE(store->recordingAttachments().isEmpty());
    expectStoreError(Kind::pendingRecordingExists,
                     [&] { runTask(store->importVideo(source, projectID, std::nullopt)); });
    EXPECT_TRUE(store->videoImports().isEmpty());
    runTask(std::move(attaching));

    // An import in flight for another project; it goes on unaffected.
    const QUuid thirdID = store->createProject(QStringLiteral("Third"), QStringLiteral("Script"));
    QCoro::Task<void> importing = store->importVideo(source, thirdID, std::nullopt);
    EXPECT_EQ(store->videoImports(), (QSet<ProjectStore::AttachmentKey>{{QStringLiteral("account-1"), thirdID}}));
    expectStoreError(Kind::pendingRecordingExists,
                     [&] { runTask(store->importVideo(otherSource, projectID, std::nullopt)); });
    runTask(std::move(importing));
    EXPECT_TRUE(store->project(thirdID)->originalFileName);
    EXPECT_FALSE(store->project(projectID)->originalFileName);
    EXPECT_TRUE(store->videoImports().isEmpty());
}

TEST_F(VideoImportStoreTest, accountAndPathAreCheckedBeforeTheImportBegins)
{
    const QUuid projectID = signInWithProject();
    const QString source = movie(QStringLiteral("clip.mp4"));
    int changes = 0;
    QObject::connect(store.get(), &ProjectStore::changed, [&] { ++changes; });

    // The expected account wins over every other refusal.
    expectStoreError(Kind::accountChanged,
                     [&] { runTask(store->importVideo(source, projectID, QStringLiteral("account-2"))); });
    expectStoreError(Kind::accountChanged,
                     [&] { runTask(store->importVideo(source, QUuid::createUuid(), QStringLiteral("account-2"))); });
    for (const QString& notAFile : {QString(), QStringLiteral("clip.mp4"), QStringLiteral("file:///tmp/clip.mp4")}) {
        SCOPED_TRACE(notAFile.toStdString());
        expectInvalidVideo(notAFile, projectID);
    }
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(store->videoImports().isEmpty());
    EXPECT_TRUE(folderEntries(projectID).isEmpty());
}

TEST_F(VideoImportStoreTest, changesWhileTheMovieIsCheckedEndTheImport)
{
    const QString source = movie(QStringLiteral("clip.mp4"));
    struct Case {
        const char* what;
        std::function<void(ProjectStore&, const QUuid&)> meanwhile;
        std::function<void(const QString& error)> check;
    };
    const QList<Case> cases = {
        {"account switched",
         [](ProjectStore& s, const QUuid&) { s.setAccount(QStringLiteral("account-2")); },
         [](const QString& error) { EXPECT_EQ(error, ProjectStore::StoreError::text(Kind::accountChanged)); }},
        {"signed out",
         [](ProjectStore& s, const QUuid&) { s.setAccount(std::nullopt); },
         [](const QString& error) { EXPECT_EQ(error, ProjectStore::StoreError::text(Kind::accountChanged)); }},
        {"recording restored",
         [](ProjectStore& s, const QUuid& id) {
             s.restoreActiveRecording(id, QUuid::createUuid(), QStringLiteral("account-1"));
         },
         [](const QString& error) { EXPECT_EQ(error, ProjectStore::StoreError::text(Kind::accountChanged)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store = makeStore();
        const QUuid projectID = signInWithProject();
        const QString folder = store->projectFolder(projectID);
        // The import is held waiting for the movie's check.
        kavro::testing::WorkerPoolHold hold;
        QCoro::Task<void> importing = store->importVideo(source, projectID, QStringLiteral("account-1"));
        ASSERT_FALSE(store->videoImports().isEmpty());
        c.meanwhile(*store, projectID);
        hold.release();
        QString error;
        try {
            runTask(std::move(importing));
        } catch (const Error& e) {
            error = e.message();
        }
        c.check(error);
        EXPECT_TRUE(store->videoImports().isEmpty());
        EXPECT_TRUE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
        EXPECT_TRUE(QFileInfo::exists(source));
    }
}

TEST_F(VideoImportStoreTest, cancellationStopsBeforeAnythingIsCopied)
{
    const QUuid projectID = signInWithProject();
    const QString source = movie(QStringLiteral("clip.mp4"));
    CancellationToken cancellation;
    QCoro::Task<void> importing = store->importVideo(source, projectID, std::nullopt, cancellation);
    cancellation.cancel();
    EXPECT_THROW(runTask(std::move(importing)), CancellationError);
    EXPECT_TRUE(store->videoImports().isEmpty());
    EXPECT_TRUE(folderEntries(projectID).isEmpty());
    EXPECT_FALSE(store->project(projectID)->originalFileName);
}

TEST_F(VideoImportStoreTest, stagedCopyStaysOnlyAsThePendingRecordsSource)
{
    const QUuid projectID = signInWithProject();
    const QString source = movie(QStringLiteral("Clip.mp4"));

    // The copy itself fails: its error comes through and nothing is left.
    {
        FileSystemFaults faults([](FileOperation operation, const QString& path) {
            return operation == FileOperation::write && path.contains(QLatin1String("/.import-source-")) ? EIO : 0;
        });
        testing::expectErrorMessage(QStringLiteral("The video \u201CClip.mp4\u201D could not be copied into the project: "
                                                   "Input/output error."),
                                    [&] { runTask(store->importVideo(source, projectID, std::nullopt)); });
        EXPECT_EQ(faults.failures(), 1);
    }
    EXPECT_TRUE(store->videoImports().isEmpty());
    EXPECT_TRUE(folderEntries(projectID).isEmpty());

    // The attachment fails after writing its record: the copy stays as the
    // record's source, and a retry of the record adopts it.
    {
        FileSystemFaults faults(FileOperation::write, QStringLiteral("projects.json"));
        testing::expectErrorMessage(testing::kIndexWriteFailure,
                                    [&] { runTask(store->importVideo(source, projectID, std::nullopt)); });
    }
    EXPECT_TRUE(store->videoImports().isEmpty());
    EXPECT_TRUE(store->recordingAttachments().isEmpty());
    EXPECT_FALSE(store->project(projectID)->originalFileName);
    EXPECT_TRUE(store->hasPendingOriginal(projectID));
    const QStringList staged = stagedCopies(folderEntries(projectID));
    ASSERT_EQ(staged.size(), 1);
    EXPECT_TRUE(staged.first().endsWith(QLatin1String(".mp4")));
    EXPECT_EQ(readAll(store->projectFolder(projectID) + QLatin1Char('/') + staged.first()), readAll(source));

    // While the record waits, another import is refused.
    expectStoreError(Kind::pendingRecordingExists,
                     [&] { runTask(store->importVideo(source, projectID, std::nullopt)); });
    EXPECT_EQ(stagedCopies(folderEntries(projectID)), staged);

    runTask(store->retryPendingOriginal(projectID));
    EXPECT_EQ(store->project(projectID)->originalSHA256, fileSHA256Hex(source));
    // Once committed, the staged copy and the record are gone: the folder
    // holds the original alone.
    EXPECT_EQ(folderEntries(projectID), QStringList{QStringLiteral("original.mp4")});
    EXPECT_EQ(readAll(store->originalURL(projectID)), readAll(source));
}

// A project whose folder went missing (removed by hand, or by a cleanup
// outside the application), before the import or while the movie is checked,
// imports into a folder made again.
TEST_F(VideoImportStoreTest, aProjectWhoseFolderWentMissingStillImports)
{
    const QString source = movie(QStringLiteral("clip.mov"));
    for (const bool whileChecking : {false, true}) {
        SCOPED_TRACE(whileChecking ? "removed while the movie is checked" : "removed before the import");
        store = makeStore();
        const QUuid projectID = signInWithProject();
        const auto removeFolder = [&] { ASSERT_TRUE(QDir(store->projectFolder(projectID)).removeRecursively()); };
        if (!whileChecking)
            removeFolder();
        // The check runs on the global pool: held, it cannot finish before
        // the folder is removed and let the import go on to the copy.
        std::optional<kavro::testing::WorkerPoolHold> hold;
        if (whileChecking)
            hold.emplace();
        QCoro::Task<void> importing = store->importVideo(source, projectID, std::nullopt);
        if (whileChecking) {
            removeFolder();
            hold->release();
        }
        runTask(std::move(importing));
        EXPECT_EQ(folderEntries(projectID), QStringList{QStringLiteral("original.mov")});
        EXPECT_EQ(store->project(projectID)->originalSHA256, fileSHA256Hex(source));
        EXPECT_TRUE(store->videoImports().isEmpty());
    }
}

// The chosen movie is on a share that stops answering at its first read
// (the movie's check). The import ends by its limit with the folder's
// sentence and frees the store at once; tries while the read is still stuck are told at once and
// reach the share no more; the shared workers stay free (there is only one
// here); another project imports from another folder meanwhile. When the
// share answers again, the abandoned copy stops and takes its staged copy
// with it, and the movie imports.
TEST_F(VideoImportStoreTest, anImportWhoseMovieStopsAnsweringEndsByItsLimitAndHoldsNothing)
{
    // Long enough that the healthy imports below (a check and a copy on
    // threads of their own, on a loaded machine) are never taken for stalls.
    const auto limit = scaledForThisBuild(std::chrono::milliseconds(2000));
    userFolderStallLimit = limit;
    store = makeStore();
    const QUuid projectID = signInWithProject();
    const QUuid other = store->createProject(QStringLiteral("Other"), QStringLiteral("Script"));
    const QString source = movie(QStringLiteral("clip.mp4"));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    const QString otherMovie = elsewhere + QStringLiteral("/other.mp4");
    ASSERT_TRUE(QFile::copy(source, otherMovie));
    // A share that stopped answering in the middle of reading the movie.
    const auto held = hungShare(source, FileOperation::read);
    FileSystemFaults faults(HungShare::hang(held));
    QThreadPool* const pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    const auto restore = qScopeGuard([&] {
        held->answerAgain();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !userfolder::isStuck(sources); }, 10000));
        pool->setMaxThreadCount(threads);
    });

    QElapsedTimer elapsed;
    elapsed.start();
    try {
        runTask(store->importVideo(source, projectID, store->accountID()));
        ADD_FAILURE() << "the import succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), videoImportNotAnsweringSentence(source));
    }
    std::cout << "[ figures  ] an import stuck reading its movie ended after " << elapsed.elapsed()
              << " ms with a limit of " << limit.count() << " ms\n";
    EXPECT_GE(elapsed.elapsed(), limit.count());
    EXPECT_EQ(held->calls, 1);
    EXPECT_TRUE(store->videoImports().isEmpty());
    EXPECT_FALSE(store->project(projectID)->originalFileName);

    for (int again = 0; again < 10; ++again) {
        SCOPED_TRACE(again);
        try {
            runTask(store->importVideo(source, projectID, store->accountID()));
            ADD_FAILURE() << "the import succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), videoImportNotAnsweringSentence(source));
        }
        EXPECT_TRUE(store->videoImports().isEmpty());
    }
    EXPECT_EQ(held->calls, 1);
    // The one shared worker is free: a read stuck on it would hold it until
    // the share answers, below.
    std::atomic<bool> ran = false;
    pool->start([&ran] { ran = true; });
    WAIT_UNTIL(ran);

    runTask(store->importVideo(otherMovie, other, store->accountID()));
    EXPECT_TRUE(store->project(other)->originalFileName);

    held->answerAgain();
    WAIT_UNTIL(!userfolder::isStuck(sources));
    EXPECT_EQ(stagedCopies(folderEntries(projectID)), QStringList());
    runTask(store->importVideo(source, projectID, store->accountID()));
    EXPECT_TRUE(store->project(projectID)->originalFileName);
}

// The share holding the chosen movie pauses at the first read of it (a NAS
// waking its disks) for longer than a probe of the project's own files may
// take, though shorter than the limit: the movie's check waits for it like
// the copy does, and the import succeeds.
TEST_F(VideoImportStoreTest, anImportWhoseMoviePausesAtItsFirstReadSucceeds)
{
    userFolderStallLimit = scaledForThisBuild(kUserFolderStallLimit);
    store = makeStore();
    const QUuid projectID = signInWithProject();
    const QString source = movie(QStringLiteral("clip.mp4"));
    const auto pause = kMediaProbeDefaultDeadline + 1s;
    ASSERT_LT(pause, userFolderStallLimit);
    auto paused = std::make_shared<std::atomic<int>>(0);
    FileSystemFaults waking([source, pause, paused](FileOperation operation, const QString& path) {
        if (operation == FileOperation::read && path == source && paused->fetch_add(1) == 0)
            std::this_thread::sleep_for(pause);
        return 0;
    });
    runTask(store->importVideo(source, projectID, store->accountID()), 60s + 2 * userFolderStallLimit);
    EXPECT_GE(paused->load(), 1);
    EXPECT_EQ(store->project(projectID)->originalSHA256, fileSHA256Hex(source));
    EXPECT_TRUE(store->videoImports().isEmpty());
}

// Cancel ends an import stuck reading its movie at once, long before any
// limit, and frees the store; the read, abandoned, leaves nothing once it
// returns.
TEST_F(VideoImportStoreTest, cancelEndsAnImportStuckReadingItsMovieAtOnce)
{
    userFolderStallLimit = std::chrono::hours(1);
    store = makeStore();
    const QUuid projectID = signInWithProject();
    const QString source = movie(QStringLiteral("clip.mp4"));
    // A share that stopped answering in the middle of reading the movie.
    const auto held = hungShare(source, FileOperation::read);
    FileSystemFaults faults(HungShare::hang(held));
    const auto restore = qScopeGuard([&] {
        held->answerAgain();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !userfolder::isStuck(sources); }, 10000));
    });

    const CancellationToken cancellation;
    QCoro::Task<void> importing = store->importVideo(source, projectID, store->accountID(), cancellation);
    WAIT_UNTIL(held->calls == 1);
    QElapsedTimer elapsed;
    elapsed.start();
    cancellation.cancel();
    // The share still holds the read and the limit is an hour: ending at all
    // is ending without waiting for either.
    EXPECT_THROW(runTask(std::move(importing), scaledForThisBuild(std::chrono::milliseconds(10000))), CancellationError);
    std::cout << "[ figures  ] Cancel ended an import stuck reading its movie after " << elapsed.elapsed() << " ms\n";
    EXPECT_EQ(held->calls, 1);
    EXPECT_TRUE(store->videoImports().isEmpty());

    held->answerAgain();
    WAIT_UNTIL(!userfolder::isStuck(sources));
    EXPECT_EQ(stagedCopies(folderEntries(projectID)), QStringList());
}

// A real process quits (its store destroyed, then the process's end) while
// its import is stuck reading the movie in user space: it ends, never
// waiting for the read.
TEST_F(VideoImportStoreTest, quittingWithAnImportStuckReadingItsMovieEndsAtOnce)
{
    if (qEnvironmentVariableIsSet(kStuckImportMarker)) {
        // Killed with the test, should it be stopped waiting for this end.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const QUuid projectID = signInWithProject();
        const QString source = movie(QStringLiteral("clip.mp4"));
        const auto held = hungShare(source, FileOperation::read);
        FileSystemFaults faults(HungShare::hang(held));
        QCoro::Task<void> importing = store->importVideo(source, projectID, store->accountID());
        WAIT_UNTIL(held->calls == 1);
        QFile marker(qEnvironmentVariable(kStuckImportMarker));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        store.reset();
        endProcessWithoutLibraryTeardown(0);
        // Only under the address sanitizer, whose leak check runs at exit.
        return;
    }
    const QString marker = dir.filePath(QStringLiteral("stuck"));
    pid_t child = 0;
    ASSERT_EQ(kavro::testing::startCurrentTestInChild({{kStuckImportMarker, QFile::encodeName(marker)}}, child), 0);
    int status = 0;
    const auto reap = qScopeGuard([&] {
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker) || ::waitpid(child, &status, WNOHANG) != 0; },
                                int(scaledForThisBuild(60000ms).count())));
    ASSERT_TRUE(QFile::exists(marker)) << "the child ended before its import was stuck";
    // The child's read stays stuck for good: a child that waited for it would
    // never end, and the test runner's limit would stop this test (and the
    // child with it). So the end itself is what is waited for.
    QElapsedTimer quitting;
    quitting.start();
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::cout << "[ figures  ] the child quit " << quitting.elapsed() << " ms after its import was stuck\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

} // namespace
} // namespace kavro
