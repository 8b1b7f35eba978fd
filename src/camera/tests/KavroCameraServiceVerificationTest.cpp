// Verification of originals (movies made at test time, checked against
// ffprobe's view), the receipt file, Next and the finishing it runs.
#include "camera/tests/CameraServiceTestSupport.h"

#include "base/FileDigest.h"
#include "model/PlayableOriginal.h"
#include "protocol/FileURL.h"
#include "testing/SyntheticMedia.h"
#include "testing/WorkerPoolHold.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

namespace kavro::cameratest {
namespace {

using Evidence = VrelV2OriginalReceipt::Evidence;

// ffprobe's count of the movie's streams of each kind.
QStringList ffprobeStreams(const QString& path)
{
    // ffprobe's "-show_entries stream=codec_type" with "default=nw=1:nk=1" prints one bare codec
    // type per line, so a movie with picture and sound gives "video\naudio\n". Splitting with
    // SkipEmptyParts drops the empty piece after the final newline and leaves {"video","audio"}.
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("stream=codec_type"), QStringLiteral("-of"),
                                            QStringLiteral("default=nw=1:nk=1"), path});
    // The outcome of the wait is not checked. A probe that cannot start or does not finish in 30 s
    // raises no error here; the caller's comparison against the expected stream list is what
    // fails.
    probe.waitForFinished(30000);
    return QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Each test starts signed in with its take folder created, so originals and the pending record can
// be written into it.
class VerificationTest : public SignedInTakeTest {
protected:
    void SetUp() override
    {
        SignedInTakeTest::SetUp();
        createFolder(folder());
    }

    // Writes a synthetic movie called `name` into the folder's "Sony Originals" subfolder and
    // returns its path. The subfolder is created on every call, so any test can make originals in
    // any order. A default `made` gives a movie with video and audio, as the first test's ffprobe
    // check shows.
    QString original(const QString& name, const kavro::testing::SyntheticMovie& made = {}) const
    {
        const QString path = folder() + QStringLiteral("/Sony Originals/") + name;
        createFolder(folder() + QStringLiteral("/Sony Originals"));
        kavro::testing::writeSyntheticMovie(path, made);
        return path;
    }

    // A stopped take held as Stop / Recover leaves it, with its progress.
    Pending holdStopped()
    {
        // The third argument marks the take as stopped; the "not stopped" case of the Next test
        // passes false. The record goes to disk before it is loaded into the service, so file and
        // memory agree as they would after a restart.
        const Pending record = pendingRecord(capture, project, true);
        writeRecordFile(pendingPath(kAccount), JsonWriter::encode(record));
        Access::setPending(*service, record);
        Access::setPhase(*service, Phase::awaitingCollection);
        KavroOriginalCollectionProgress progress;
        // A new operation ID on each call, so every held take has a progress record of its own.
        progress.operationID = QUuid::createUuid();
        progress.accountID = kAccount;
        progress.projectID = project;
        progress.captureID = capture;
        // Progress starts at finalizing. The tests then expect awaitingCommit after a
        // verification, and failed after Next finds a changed file.
        progress.phase = CollectionPhase::finalizing;
        Access::setProgress(*service, progress);
        return record;
    }
};

TEST_F(VerificationTest, AVerifiedOriginalLeavesItsReceiptBesideTheRecord)
{
    const QString movie = original(QStringLiteral("take.mp4"));
    ASSERT_EQ(ffprobeStreams(movie), (QStringList{QStringLiteral("video"), QStringLiteral("audio")}));
    const Pending record = holdStopped();
    // Verification runs from the finishing phase. On success the service returns to
    // awaitingCollection, as checked below.
    Access::setPhase(*service, Phase::finishing);

    const VrelV2OriginalReceipt receipt = runTask(
        service->verifyOriginal(movie, record, QStringLiteral("sony:1:AQ==:Ag==:Aw==:4:5"), Evidence::userReviewedSonyObject));
    // The digest is computed independently of the service so the receipt's sha256 is checked
    // against the file itself.
    const QString digest = fileSHA256Hex(movie);
    EXPECT_EQ(receipt.captureID, capture);
    EXPECT_EQ(receipt.sourceDeviceID, kDevice);
    EXPECT_EQ(receipt.bytes, QFileInfo(movie).size());
    EXPECT_EQ(receipt.sha256, digest);
    EXPECT_EQ(receipt.localURL, movie);
    // sonyQueryTime and sonySlot stay unset even though the object ID passed in starts with
    // "sony:".
    EXPECT_FALSE(receipt.sonyQueryTime || receipt.sonySlot) << "no Sony fields, even for a Sony movie";
    // The file is compared as parsed JSON, so key order and spacing do not matter. In the file,
    // captureID is the upper-case UUID text and localURL is the file-URL form of the path. In
    // memory, receipt.localURL is the plain path.
    EXPECT_EQ(nlohmann::json::parse(readSmallFile(receiptPath(capture), 1 << 20).toStdString()),
              nlohmann::json::parse(QStringLiteral(
                  R"({"captureID":"%1","sourceDeviceID":"%2","sourceObjectID":"sony:1:AQ==:Ag==:Aw==:4:5","bytes":%3,)"
                  R"("localURL":"%4","sha256":"%5","evidence":"userReviewedSonyObject"})")
                                        .arg(uuidUpperString(capture), kDevice)
                                        .arg(receipt.bytes)
                                        .arg(fileURLText(movie), digest)
                                        .toStdString()));
    // The service also keeps the receipt in its retained map, keyed by capture.
    EXPECT_EQ(service->retained().value(capture), receipt);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_EQ(service->status(), QStringLiteral("Original verified and ready for editing."));
    EXPECT_FALSE(service->error());
    ASSERT_TRUE(service->originalCollectionProgress());
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::awaitingCommit);

    // Verified again: the file is replaced.
    const VrelV2OriginalReceipt again =
        runTask(service->verifyOriginal(movie, record, QStringLiteral("local-capture:x"), Evidence::recoveredPlayableLocalFile));
    // The second verification rewrites the receipt file: decoding it gives the new receipt with
    // its new evidence, not the first one.
    EXPECT_EQ(JsonReader::decode<VrelV2OriginalReceipt>(readSmallFile(receiptPath(capture), 1 << 20)), again);
    EXPECT_EQ(again.evidence, Evidence::recoveredPlayableLocalFile);
}

TEST_F(VerificationTest, FailuresLeaveNoReceiptAndTheStateAsItWas)
{
    const Pending record = holdStopped();
    const QString empty = folder() + QStringLiteral("/Sony Originals/empty.mp4");
    // A zero-byte file, so the "empty" case fails before any stream check.
    writeBytes(empty, 0);
    kavro::testing::SyntheticMovie silent;
    // Without an audio track the movie fails the picture-and-sound requirement.
    silent.audio = false;

    // `path` is a function so each movie is made inside the loop, after the account has been
    // signed in again.
    struct Case {
        const char* name;
        std::function<QString()> path;
        std::function<void()> during; // right after the task starts, before its first answer
        QString failure;
    };
    // The last two cases change who is signed in while the hash is held. Both fail with the same
    // device/session message, so the account is checked after hashing and not only before it.
    const QList<Case> cases{
        {"an empty file", [&] { return empty; }, [] {}, QStringLiteral("The camera original is empty.")},
        {"no sound", [&] { return original(QStringLiteral("silent.mp4"), silent); }, [] {},
         QStringLiteral("The original must contain playable video and recorded audio.")},
        {"signed out while hashing", [&] { return original(QStringLiteral("take.mp4")); },
         [&] { account.publishSession(std::nullopt); },
         QStringLiteral("Connect a same-account verified Kavro Vrel device with session support.")},
        {"another account while hashing", [&] { return original(QStringLiteral("take2.mp4")); },
         [&] { signIn(kOtherAccount); },
         QStringLiteral("Connect a same-account verified Kavro Vrel device with session support.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Signing in again each time undoes the sign-out or account change made by the previous
        // case.
        signIn(kAccount);
        const QString path = c.path();
        Access::setPhase(*service, Phase::finishing);
        // The hashing is held so that what happens "during" it really does.
        kavro::testing::WorkerPoolHold hold;
        // The task starts and then waits on the held worker pool. `during` therefore runs while
        // the hash is still outstanding.
        QCoro::Task<VrelV2OriginalReceipt> verifying =
            service->verifyOriginal(path, record, QStringLiteral("x"), Evidence::localCaptureDelegate);
        c.during();
        hold.release();
        // `taskFailure` runs the task to its end and returns its failure text, which is compared
        // with the case's expected message.
        EXPECT_EQ(taskFailure(std::move(verifying)), c.failure);
        EXPECT_FALSE(QFileInfo::exists(receiptPath(capture)));
        EXPECT_FALSE(service->retained().contains(capture));
        EXPECT_EQ(service->phase(), Phase::finishing);
        // The status after every failure is the camera-choice prompt, not the "verified" text.
        EXPECT_EQ(service->status(), QStringLiteral("Choose your recording camera."));
    }
}

TEST_F(VerificationTest, NextHandsOnTheVerifiedTakeOfThisProject)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QUuid askedProject;
        std::function<QUuid()> askedCapture;
    };
    // One movie serves every case; each case fails before the file matters.
    const QString movie = original(QStringLiteral("next.mp4"));
    // Each case breaks one part of the take's identity: no pending record, a take not stopped, the
    // wrong capture, the wrong project, a take with no project, or the wrong account.
    const QList<Case> cases{
        {"no pending take", [&] { Access::setPending(*service, std::nullopt); }, project, [&] { return capture; }},
        {"not stopped",
         [&] { Access::setPending(*service, pendingRecord(capture, project, false)); }, project,
         [&] { return capture; }},
        {"another capture", [] {}, project, [] { return QUuid::createUuid(); }},
        {"another project", [] {}, QUuid::createUuid(), [&] { return capture; }},
        {"a take without project", [&] { Access::setPending(*service, pendingRecord(capture, std::nullopt, true)); },
         project, [&] { return capture; }},
        {"another account", [&] { signIn(kOtherAccount); }, project, [&] { return capture; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(kAccount);
        // Each case starts from a fresh stopped take of this account, with its progress, before
        // `arrange` breaks it.
        holdStopped();
        c.arrange();
        // Snapshots taken so the checks after the call show that a refused Next changes neither
        // the progress nor the pending take.
        const auto before = service->originalCollectionProgress();
        const auto pendingBefore = service->pending();
        EXPECT_EQ(taskFailure(service->useTake(c.askedProject, c.askedCapture())), identityText());
        EXPECT_EQ(service->originalCollectionProgress(), before);
        EXPECT_EQ(service->pending(), pendingBefore);
        EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    }

    // A verified take: Next checks its file again and hands it on.
    signIn(kAccount);
    const Pending record = holdStopped();
    // The take must be verified first; Next hands on only a take with a receipt.
    const VrelV2OriginalReceipt receipt =
        runTask(service->verifyOriginal(movie, record, QStringLiteral("x"), Evidence::soleNewSonyObject));
    const KavroCollectedOriginal collected = runTask(service->useTake(project, capture));
    EXPECT_EQ(collected.accountID, kAccount);
    EXPECT_EQ(collected.projectID, project);
    EXPECT_EQ(collected.captureID, capture);
    EXPECT_EQ(collected.sourceURL, movie);
    EXPECT_EQ(collected.bytes, receipt.bytes);
    EXPECT_EQ(collected.sha256, receipt.sha256);
    // `matches` is expected not to throw for the account, project and capture the original was
    // collected for.
    EXPECT_NO_THROW(collected.matches(kAccount, project, capture));
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::awaitingCommit);
    // Next leaves the pending file and the in-memory pending record as they were.
    EXPECT_TRUE(QFileInfo::exists(pendingPath(kAccount))) << "Next removes nothing";
    EXPECT_EQ(service->pending(), record);

    // The same size with other bytes: the take becomes uncertain.
    QFile file(movie);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // Overwriting the last 8 bytes keeps the size unchanged, so only the digest check can see the
    // change.
    file.seek(file.size() - 8);
    file.write("XXXXXXXX");
    file.close();
    // Next measures the file again. The digest no longer matches, so the take becomes uncertain,
    // the error is set, and progress moves to failed with the same text as its detail.
    EXPECT_EQ(taskFailure(service->useTake(project, capture)), identityText());
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_EQ(service->error(), identityText());
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::failed);
    EXPECT_EQ(service->originalCollectionProgress()->detail, identityText());
}

TEST_F(VerificationTest, NextFinishesATakeOfThisComputersCameraFromItsMovie)
{
    // The take recorded by the local camera: REC and STOP through the real
    // controller and movie writer, fed by the synthetic camera.
    runTask(service->refresh());
    ASSERT_TRUE(spinUntil([&] { return service->local().previewAvailable(); }));
    // Seconds of synthetic media delivered so far; each delivery continues from where the previous
    // one ended.
    double fed = 0;
    // Each spin delivers the next 1/30 s of media (one frame at 30 fps) and then tests
    // `condition`. Frames keep flowing for as long as the wait lasts.
    const auto feedUntil = [&](const std::function<bool()>& condition) {
        return spinUntil([&] {
            fake->deliver(source, fed, fed + 1.0 / 30);
            fed += 1.0 / 30;
            return condition();
        });
    };
    bool started = false;
    // A lambda coroutine invoked at once. It sets `started` when startSectionRecording completes,
    // so the feed loop can tell when recording has begun.
    auto recording = [](MacCaptureController& local, QUuid id, bool& done) -> QCoro::Task<void> {
        co_await local.startSectionRecording(id);
        done = true;
    }(service->local(), capture, started);
    ASSERT_TRUE(feedUntil([&] { return started; }));
    // `until` is captured when the lambda is made. About 15 more frames (0.5 s) are fed, so the
    // movie has content before stop.
    feedUntil([&, until = fed + 0.5] { return fed >= until; });
    runTask(service->local().stopSectionRecording(capture));
    // The local camera's movie is in the account's captures directory, named with the capture's
    // upper-case UUID and ".mov".
    const QString movie = MacCaptureController::capturesDirectory(kAccount) + QLatin1Char('/') + uuidUpperString(capture)
        + QStringLiteral(".mov");
    ASSERT_EQ(ffprobeStreams(movie), (QStringList{QStringLiteral("video"), QStringLiteral("audio")}));

    // No verifyOriginal call here: Next finds the local movie for a take of this computer's camera
    // and verifies it itself.
    holdStopped();
    const KavroCollectedOriginal collected = runTask(service->useTake(project, capture));
    EXPECT_EQ(collected.sourceURL, movie);
    EXPECT_EQ(collected.sha256, fileSHA256Hex(movie));
    const auto receipt = service->storedReceipt(capture);
    ASSERT_TRUE(receipt);
    // The receipt made by Next names the local capture by its upper-case UUID and records the
    // localCaptureDelegate evidence.
    EXPECT_EQ(receipt->sourceObjectID, QStringLiteral("local-capture:") + uuidUpperString(capture));
    EXPECT_EQ(receipt->evidence, Evidence::localCaptureDelegate);
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
    EXPECT_EQ(service->status(), QStringLiteral("Original verified and ready for editing."));

    // Finished again: the stored receipt, its file measured anew, the phase kept.
    Access::setPhase(*service, Phase::uncertain);
    // A second finish returns the stored receipt unchanged after measuring its file again.
    EXPECT_EQ(runTask(service->finishOriginal(project)), *receipt);
    EXPECT_EQ(service->phase(), Phase::uncertain);
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::awaitingCommit);
}

TEST_F(VerificationTest, FinishingChecksItsTakeBeforeStartingAnOperation)
{
    // With no take held yet there is nothing retained, and finishing fails at once.
    EXPECT_EQ(taskFailure(service->finishOriginal(project)), QStringLiteral("No capture is retained for this account."));
    holdStopped();
    // Progress is cleared so the checks below can show that a refused finish does not start an
    // operation.
    Access::setProgress(*service, std::nullopt);
    EXPECT_EQ(taskFailure(service->finishOriginal(QUuid::createUuid())),
              QStringLiteral("This recording belongs to another project. Open its project to Stop / Recover."));
    EXPECT_FALSE(service->originalCollectionProgress());
    // Another account's view: the take held for kAccount is not retained for it.
    signIn(kOtherAccount);
    EXPECT_EQ(taskFailure(service->finishOriginal(project)), QStringLiteral("No capture is retained for this account."));
    EXPECT_FALSE(service->originalCollectionProgress());
    EXPECT_EQ(service->phase(), Phase::awaitingCollection);
}

} // namespace
} // namespace kavro::cameratest
