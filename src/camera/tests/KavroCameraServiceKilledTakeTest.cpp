// A take of this computer's camera whose process is killed (SIGKILL) at each
// step that writes its records or its movie, then taken up by a new process:
// the real controller and movie writer on the scripted backend in both.
// No step leaves a dead end: Stop / Recover records the stop, then Next hands
// out the capture's own movie with its SHA-256, or Start Over sets the take
// aside; either way the identity never records again and a new one does.
#include "camera/tests/CameraServiceTestSupport.h"
#include "camera/tests/KilledChildProcess.h"

#include "base/FileDigest.h"
#include "media/MediaProbe.h"

#include <nlohmann/json.hpp>

namespace kavro::cameratest {
namespace {

enum class KillPoint {
    waitingForTheCamera, // pending.json written, REC not yet dispatched
    firstSecond,         // REC acknowledged, a fraction of a second recorded
    recording,           // seconds of movie written
    stopped,             // Stop / Recover wrote the stop time and the receipt
    collected,           // Next handed the original out, not yet released
};

struct Row {
    const char* name;
    KillPoint point;
    Phase found;
    // Whether Stop / Recover then establishes the original; either when it
    // depends on how much of the movie's fragments the kill left whole.
    std::optional<bool> recovers;
};

const Row kRows[] = {
    {"WaitingForTheCamera", KillPoint::waitingForTheCamera, Phase::uncertain, false},
    {"FirstSecond", KillPoint::firstSecond, Phase::uncertain, std::nullopt},
    {"Recording", KillPoint::recording, Phase::uncertain, true},
    {"Stopped", KillPoint::stopped, Phase::awaitingCollection, true},
    {"Collected", KillPoint::collected, Phase::awaitingCollection, true},
};

class KilledTakeTest : public CameraServiceTest, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override
    {
        CameraServiceTest::SetUp();
        if (isKilledChild()) {
            accountID = qEnvironmentVariable("KAVRO_CAMERA_TEST_ACCOUNT");
            project = QUuid(qEnvironmentVariable("KAVRO_CAMERA_TEST_PROJECT"));
            capture = QUuid(qEnvironmentVariable("KAVRO_CAMERA_TEST_CAPTURE"));
        }
        signIn(accountID);
    }

    // The child's part: the take up to the kill point, then the kill.
    void recordUntilKilled(KillPoint point)
    {
        prepareLocalCamera();
        if (point == KillPoint::waitingForTheCamera) {
            QObject::connect(service.get(), &Service::changed, [this] {
                if (service->status() == Service::awaitingAcknowledgementStatus())
                    killThisProcess();
            });
        }
        const auto rec = launch(service->startRecording(project, capture));
        ASSERT_TRUE(feedUntil([&] { return rec->done; }));
        ASSERT_EQ(rec->sentence(), std::nullopt);
        if (point == KillPoint::firstSecond) {
            feedFor(0.3);
            killThisProcess();
        }
        feedFor(3.0);
        if (point == KillPoint::recording) {
            // Seconds of movie on disk, however far the writer lags behind
            // the frames fed on a busy machine: then the kill.
            ASSERT_TRUE(feedUntil([this] { return secondsOnDisk() >= 2.0; }));
            killThisProcess();
        }
        const auto stop = launch(service->stopOrRecover(project, capture));
        ASSERT_TRUE(feedUntil([&] { return stop->done; }));
        ASSERT_EQ(stop->sentence(), std::nullopt);
        if (point == KillPoint::stopped)
            killThisProcess();
        runTask(service->useTake(project, capture));
        killThisProcess();
    }

    // What of the movie plays from disk now (0 while nothing does).
    double secondsOnDisk() const
    {
        try {
            return probePlayableMovie(moviePath()).duration;
        } catch (const MediaProbeError&) {
            return 0;
        }
    }

    QString moviePath() const
    {
        return MacCaptureController::capturesDirectory(accountID) + QLatin1Char('/')
            + MacCaptureController::movieFileName(capture);
    }
    nlohmann::json pendingJson() const
    {
        return nlohmann::json::parse(readSmallFile(pendingPath(accountID), 1 << 20).toStdString());
    }

    QString accountID = kAccount;
    QUuid project = QUuid::createUuid();
    QUuid capture = QUuid::createUuid();
};

TEST_P(KilledTakeTest, ANewProcessEndsTheTakeWithoutADeadEnd)
{
    const Row& row = GetParam();
    if (isKilledChild()) {
        recordUntilKilled(row.point);
        FAIL() << "the child was not killed";
    }
    ASSERT_TRUE(runKilledChild({{"KAVRO_CAMERA_TEST_ACCOUNT", accountID.toUtf8()},
                                {"KAVRO_CAMERA_TEST_PROJECT", uuidUpperString(project).toUtf8()},
                                {"KAVRO_CAMERA_TEST_CAPTURE", uuidUpperString(capture).toUtf8()}}));

    // This process never held the take: it finds it on disk.
    service->reloadState();
    ASSERT_EQ(service->pendingCaptureID(), capture);
    EXPECT_EQ(service->phase(), row.found);
    EXPECT_EQ(service->status(), row.found == Phase::uncertain ? Service::uncertainStatus() : Service::stoppedStatus());

    prepareLocalCamera();
    const auto stop = launch(service->stopOrRecover(project, capture));
    ASSERT_TRUE(feedUntil([&] { return stop->done; }));
    if (row.recovers) {
        EXPECT_EQ(!stop->error, *row.recovers) << stop->sentence().value_or(QString()).toStdString();
    }
    EXPECT_TRUE(pendingJson().contains("stoppedAt")) << "the stop is recorded either way";

    if (!stop->error) {
        const KavroCollectedOriginal original = runTask(service->useTake(project, capture));
        EXPECT_EQ(original.sourceURL, moviePath());
        EXPECT_EQ(original.bytes, QFileInfo(moviePath()).size());
        EXPECT_EQ(original.sha256, fileSHA256Hex(moviePath()));
        EXPECT_EQ(failureOf([&] { service->releaseSavedCapture(project); }), std::nullopt);
    } else {
        EXPECT_EQ(service->phase(), Phase::uncertain);
        EXPECT_EQ(service->error(), stop->sentence());
        EXPECT_EQ(failureOf([&] { service->startOver(project, capture); }), std::nullopt);
    }
    EXPECT_EQ(service->phase(), Phase::ready);
    EXPECT_FALSE(QFileInfo::exists(pendingPath(accountID)));

    // The identity never records again; a new one does.
    EXPECT_EQ(taskFailure(service->startRecording(project, capture)), Service::retiredIdentitySentence());
    const QUuid next = QUuid::createUuid();
    // As a user waits for Record to come back: the camera settles after the
    // recovery or the use of the take (on a busy machine not at once).
    const auto& local = service->local();
    ASSERT_TRUE(feedUntil([&] {
        return !local.active() && !local.isRecording() && !local.isTransitioning() && !local.previewPreparing()
            && !local.controlsBusy();
    }));
    const auto rec = launch(service->startRecording(project, next));
    ASSERT_TRUE(feedUntil([&] { return rec->done; }));
    EXPECT_EQ(rec->sentence(), std::nullopt);
    EXPECT_EQ(service->phase(), Phase::recording);
    const auto end = launch(service->local().stopSectionRecording(next));
    ASSERT_TRUE(feedUntil([&] { return end->done; }));
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledTakeTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavro::cameratest
