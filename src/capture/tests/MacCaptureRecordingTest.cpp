// REC, STOP, finalization and recovery with the real controller and driver
// on the scripted camera backend: the synthetic live source feeds the real
// movie writer, movies are checked with ffprobe, and the account is the real
// client over in-memory stores.
#include "capture/MacCaptureController.h"

#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/UuidText.h"
#include "capture/tests/CaptureTestSupport.h"
#include "media/MediaProbe.h"
#include "platform/AccountKey.h"
#include "protocol/FileURL.h"
#include "protocol/VrelV2PeerFailure.h"
#include "testing/SyntheticLiveSource.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>

namespace kavro {
namespace {

using Record = MacCaptureController::CaptureRecord;
using namespace testing;

// The single scripted camera every test in this file records from.
const QString kCamera = QStringLiteral("usb-Acme_Desk_Cam_1111-video-index0");

// A task started now whose outcome the test collects later.
template <typename T>
struct Pending {
    // Shared with the driving coroutine, which stores done and any exception here when the task
    // ends.
    std::shared_ptr<testing::detail::TaskRun<T>> run = std::make_shared<testing::detail::TaskRun<T>>();
    // Holds the coroutine that drives the task; the test spins the event loop and polls done() to
    // see the task finish.
    std::optional<QCoro::Task<void>> driver;

    // The task is handed to its driver at construction, so REC or STOP is already under way when
    // the test's next line runs.
    explicit Pending(QCoro::Task<T> task) { driver.emplace(testing::detail::driveTask<T>(std::move(task), run)); }
    bool done() const { return run->done; }
    // The failure's sentence, or nothing after success.
    std::optional<QString> failure() const
    {
        // Success leaves no stored exception, which reads as no failure.
        if (!run->error)
            return std::nullopt;
        try {
            // Rethrowing the stored exception recovers its type: an Error gives its sentence, any
            // other standard exception its what() text, and other types propagate.
            std::rethrow_exception(run->error);
        } catch (const Error& error) {
            return error.message();
        } catch (const std::exception& error) {
            return QString::fromLocal8Bit(error.what());
        }
    }
};

// A synthetic movie without sound, which finalization accepts but recovery refuses.
testing::SyntheticMovie pictureOnly()
{
    testing::SyntheticMovie made;
    made.audio = false;
    return made;
}

// A synthetic movie without pictures, which finalization refuses as not playable.
testing::SyntheticMovie soundOnly()
{
    testing::SyntheticMovie made;
    made.video = false;
    return made;
}

// The sentence most refusals carry while something is under way.
QString transition()
{
    return MacCaptureController::CaptureError::transitionSentence();
}

// Lists the codec type of each stream in file order, one per line. With section names and keys
// suppressed, only words such as video and audio remain, and a missing or failing ffprobe gives an
// empty list.
QStringList ffprobeStreams(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("stream=codec_type"), QStringLiteral("-of"),
                                            QStringLiteral("default=nw=1:nk=1"), path});
    // Waits up to 30 seconds for ffprobe.
    probe.waitForFinished(30000);
    return QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class MacCaptureRecordingTest : public testing::CaptureControllerTest {
protected:
    // Accounts of their own, since tests run in parallel in one data folder.
    const QString kAccount = uuidUpperString(QUuid::createUuid());
    const QString kOtherAccount = uuidUpperString(QUuid::createUuid());

    // One 320 × 240 camera, both controller timeouts at six seconds, a signed-in account, and a
    // device refresh that must select that camera.
    void SetUp() override
    {
        fake->attached = {fakeCamera(kCamera, QStringLiteral("Desk Cam"), {{QSize(320, 240), 1, 30}})};
        makeController(MacCaptureTimeouts{std::chrono::milliseconds(6000), std::chrono::milliseconds(6000)});
        signIn(kAccount);
        // REC relies on this selection: without it, REC is refused with the input sentence.
        runTask(controller->refreshDevices());
        ASSERT_EQ(controller->selectedID(), kCamera);
    }

    // Only the account identifier varies between calls; the other session fields stay the same.
    void signIn(const QString& accountID)
    {
        account.publishSession(VrelV2Account::Session{accountID, QStringLiteral("0B7E5C2A-0000-4222-8333-944455556666"),
                                                      QStringLiteral("token"), 4102444800, QStringLiteral("kavrovrel")});
    }

    // The captures folder of an account, this test's own by default.
    QString folder(const std::optional<QString>& accountID = std::nullopt) const
    {
        return MacCaptureController::capturesDirectory(accountID.value_or(kAccount));
    }
    // Movie and record share the capture's upper-case identity as their stem, with .mov and .json.
    QString movie(const QUuid& id) const { return folder() + QLatin1Char('/') + uuidUpperString(id) + QStringLiteral(".mov"); }
    QString sidecar(const QUuid& id) const { return folder() + QLatin1Char('/') + uuidUpperString(id) + QStringLiteral(".json"); }
    // Reads at most 1 MiB of the record; read and decoding errors propagate to the test.
    Record readRecord(const QUuid& id) const { return JsonReader::decode<Record>(readSmallFile(sidecar(id), 1 << 20)); }
    nlohmann::json sidecarJson(const QUuid& id) const { return JsonReader::parse(readSmallFile(sidecar(id), 1 << 20)); }
    void writeRecord(const Record& record) const { writeFileAtomically(sidecar(record.captureID), JsonWriter::encode(record)); }

    // Feeds the camera and the microphone until `condition` holds.
    bool feedUntil(const std::function<bool()>& condition)
    {
        // Each spin delivers the next 1/30 s after m_fed, so pictures stay contiguous across calls
        // and arrive faster than real time.
        return spinUntil([&] {
            fake->deliver(source, m_fed, m_fed + 1.0 / 30);
            m_fed += 1.0 / 30;
            return condition();
        });
    }

    // Feeds the camera and the microphone at the pace of the wall clock until
    // `condition` holds.
    bool feedInRealTimeUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        const double start = m_fed;
        return spinUntil(
            [&] {
                // For example, 250 ms after a start at 1.0 s, pictures are delivered up to 1.25 s.
                const double now = start + double(elapsed.elapsed()) / 1000;
                if (m_fed < now) {
                    fake->deliver(source, m_fed, now);
                    m_fed = now;
                }
                return condition();
            },
            limit);
    }

    // A take recorded and finalized through REC and STOP.
    void recordTake(const QUuid& id)
    {
        // REC completes only once the writer's start is acknowledged, which needs pictures, so the
        // camera is fed while waiting.
        Pending<void> rec(controller->startSectionRecording(id));
        ASSERT_TRUE(feedUntil([&] { return rec.done(); }));
        ASSERT_EQ(rec.failure(), std::nullopt);
        // The deadline is fixed when the lambda is made: half a second more, about 15 pictures.
        feedUntil([&, until = m_fed + 0.5] { return m_fed >= until; });
        // STOP completes after finalization and needs no more pictures.
        Pending<void> stop(controller->stopSectionRecording(id));
        ASSERT_TRUE(spinUntil([&] { return stop.done(); }));
        ASSERT_EQ(stop.failure(), std::nullopt);
    }

    // A capture of an earlier run: its record and a synthetic movie on disk.
    Record retained(const QUuid& id, const testing::SyntheticMovie& made = {})
    {
        // Writes a record as REC leaves it, with no receipt, beside a synthetic movie, as if an
        // earlier run had dispatched the capture.
        createFolder(folder());
        testing::writeSyntheticMovie(movie(id), made);
        Record record{kAccount, id, kCamera, uuidUpperString(id) + QStringLiteral(".mov"), std::nullopt};
        writeRecord(record);
        return record;
    }

    // One source for all deliveries, with m_fed counting the seconds already delivered.
    testing::SyntheticLiveSource source;
    double m_fed = 0;
};

TEST_F(MacCaptureRecordingTest, RecordsStopsAndFinalizesTheTakeWithItsReceipt)
{
    const QUuid id = QUuid::createUuid();
    const QString upper = uuidUpperString(id);
    // Captures live per account under the generic data location, in a folder named by accountKey.
    EXPECT_EQ(folder(), QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                        + QStringLiteral("/KavroVrel/Accounts/") + accountKey(kAccount)
                                        + QStringLiteral("/Captures")));

    // Every published state on the way, as (transitioning, recording, active).
    QList<std::tuple<bool, bool, bool>> states;
    // Appends each published state only when it differs from the last one, so the list reads as
    // the sequence of distinct states.
    QObject::connect(controller.get(), &MacCaptureController::changed, controller.get(), [&] {
        const std::tuple<bool, bool, bool> now{controller->isTransitioning(), controller->isRecording(),
                                               controller->active().has_value()};
        if (states.isEmpty() || states.last() != now)
            states.append(now);
    });
    Pending<void> rec(controller->startSectionRecording(id));
    // startWaits turns true once REC waits for the camera's start event, before any picture was
    // delivered.
    ASSERT_TRUE(spinUntil([&] { return Access::startWaits(*controller); }));
    // Write-ahead: the record is on disk, without a receipt, before any movie.
    EXPECT_EQ(sidecarJson(id), nlohmann::json::parse(QStringLiteral(R"({"accountID":"%1","captureID":"%2","deviceID":"%3","fileName":"%2.mov"})")
                                                          .arg(kAccount, upper, kCamera).toStdString()));
    // No picture has been fed yet, so the writer has created no movie.
    EXPECT_FALSE(QFileInfo::exists(movie(id)));
    // Feeding pictures lets the writer start, and that start acknowledges REC.
    ASSERT_TRUE(feedUntil([&] { return rec.done(); }));
    EXPECT_EQ(rec.failure(), std::nullopt);
    EXPECT_EQ(controller->status(), QStringLiteral("Recording acknowledged by the camera delegate."));
    // Half a second more of recording before STOP.
    feedUntil([&, until = m_fed + 0.5] { return m_fed >= until; });

    Pending<void> stop(controller->stopSectionRecording(id));
    // STOP puts the controller in transition at once.
    EXPECT_TRUE(controller->isTransitioning());
    // A STOP while another one waits is refused with the transition sentence.
    EXPECT_EQ(failureSentence(controller->stopSectionRecording(id)), transition()) << "a second STOP";
    ASSERT_TRUE(spinUntil([&] { return stop.done(); }));
    EXPECT_EQ(stop.failure(), std::nullopt);
    EXPECT_EQ(controller->status(), QStringLiteral("Original finalized, hashed and durably acknowledged."));
    EXPECT_FALSE(controller->active() || controller->isRecording() || controller->isTransitioning() || controller->error());
    using S = std::tuple<bool, bool, bool>;
    EXPECT_EQ(states, (QList<S>{S{true, false, false},   // preparing
                                S{true, false, true},    // dispatched
                                S{false, true, true},    // recording
                                S{true, true, true},     // stopping
                                S{true, false, true},    // finalizing
                                S{false, false, false}})); // idle

    // The finalized movie holds a video stream followed by an audio stream.
    EXPECT_EQ(ffprobeStreams(movie(id)), (QStringList{QStringLiteral("video"), QStringLiteral("audio")}));
    const qint64 bytes = QFileInfo(movie(id)).size();
    const QString digest = fileSHA256Hex(movie(id));
    // The receipt names the movie by file URL, carries its size and SHA-256, and gives the device
    // as mac-local- followed by the camera identifier. The REC-time fields stay as they were.
    EXPECT_EQ(sidecarJson(id), nlohmann::json::parse(QStringLiteral(
        R"({"accountID":"%1","captureID":"%2","deviceID":"%3","fileName":"%2.mov","receipt":{"captureID":"%2",
            "sourceDeviceID":"mac-local-%3","sourceObjectID":"%2","bytes":%4,"localURL":"%5","sha256":"%6",
            "evidence":"localCaptureDelegate"}})")
        .arg(kAccount, upper, kCamera).arg(bytes).arg(fileURLText(movie(id)), digest).toStdString()));

    const auto stored = controller->finalizedReceipt(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->evidence, VrelV2OriginalReceipt::Evidence::localCaptureDelegate);
    // Recovering a finalized capture returns the stored receipt, keeping its original evidence.
    EXPECT_EQ(runTask(controller->recoverOriginal(id)), *stored) << "a matching receipt is reused unchanged";
    EXPECT_EQ(controller->status(), QStringLiteral("Retained original verified and recovered."));

    // The identity's files exist: REC refuses, and since they may come from a
    // dispatch of another run, the identity is not called never dispatched.
    const QByteArray before = readSmallFile(sidecar(id), 1 << 20);
    // REC for an identity whose files already exist fails with the already-dispatched sentence.
    EXPECT_EQ(failureSentence(controller->startSectionRecording(id)),
              QStringLiteral("This capture was already dispatched. Recover it instead of repeating REC."));
    EXPECT_FALSE(controller->rejectedCaptureID());
    EXPECT_FALSE(controller->isTransitioning() || controller->active());
    EXPECT_EQ(readSmallFile(sidecar(id), 1 << 20), before);
}

TEST_F(MacCaptureRecordingTest, RefusalsAndWhenTheIdentityCountsAsNeverDispatched)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Whether the refused identity is then reported as rejected, meaning never dispatched.
        bool rejected;
        std::optional<QString> sentence;
    };
    const QUuid fixed = QUuid::createUuid();
    // Refusals made before anything about the identity could have left the controller mark it
    // rejected; an active capture, a running recording or existing files leave it unmarked.
    const QList<Case> cases{
        {"preview preparing", [&] { Access::setPreviewPreparing(*controller, true); }, true, transition()},
        {"controls busy", [&] { Access::setControlsBusy(*controller, true); }, true, transition()},
        {"capture active", [&] { Access::setActive(*controller, true); }, false, transition()},
        {"recording", [&] { Access::setRecording(*controller, true); }, false, transition()},
        {"signed out", [&] { account.publishSession(std::nullopt); }, true, transition()},
        // A computer without a camera: the user must choose one, nothing is under way.
        {"no camera", [&] { Access::clearSelection(*controller); }, true,
         MacCaptureController::CaptureError::inputSentence()},
        {"sidecar exists",
         [&] {
             createFolder(folder());
             writeFileAtomically(sidecar(fixed), "{}");
         },
         false, MacCaptureController::alreadyDispatchedSentence()},
        {"movie exists",
         [&] {
             createFolder(folder());
             writeFileAtomically(movie(fixed), "x");
         },
         false, MacCaptureController::alreadyDispatchedSentence()},
        {"camera refused",
         [&] { permissions->camera = false; }, true, MacCaptureController::CaptureError::inputSentence()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for a fresh controller; the fixed identity is reused, so its folder is
        // emptied before each case.
        SetUp();
        removeTree(folder());
        c.arrange();
        EXPECT_EQ(failureSentence(controller->startSectionRecording(fixed)), c.sentence);
        EXPECT_EQ(controller->rejectedCaptureID().has_value(), c.rejected);
        // A record of up to two bytes is the {} a case wrote itself; anything larger would be a
        // REC-time record written by the controller.
        EXPECT_FALSE(QFileInfo::exists(sidecar(fixed)) && QFileInfo(sidecar(fixed)).size() > 2) << "a record was written";
        // Camera permission is restored so the following cases are not refused for it.
        permissions->camera = true;
    }
}

TEST_F(MacCaptureRecordingTest, AccountChangedDuringPreparationAndTwoRecsInQuickSuccession)
{
    const QUuid id = QUuid::createUuid();
    // With permissions->open false, REC does not get past preparation.
    permissions->open = false;
    Pending<void> rec(controller->startSectionRecording(id));
    // The second REC finds the first in transition: refused, not rejected.
    EXPECT_EQ(failureSentence(controller->startSectionRecording(id)), transition());
    EXPECT_FALSE(controller->rejectedCaptureID());
    // The account changes while REC is still preparing.
    signIn(kOtherAccount);
    permissions->open = true;
    // Once released, REC notices the other account and fails with the transition sentence, marking
    // the identity rejected.
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_EQ(rec.failure(), transition());
    EXPECT_EQ(controller->rejectedCaptureID(), id);
    EXPECT_FALSE(controller->isTransitioning() || controller->active());
    EXPECT_EQ(controller->error(), transition());
    EXPECT_FALSE(QFileInfo::exists(sidecar(id)));
    // No record was written in either account's folder.
    EXPECT_FALSE(QFileInfo::exists(folder(kOtherAccount) + QLatin1Char('/') + uuidUpperString(id) + QStringLiteral(".json")));
}

TEST_F(MacCaptureRecordingTest, StartedEventsAndStopsThatDoNotMatchAreIgnored)
{
    const QUuid id = QUuid::createUuid();
    Pending<void> rec(controller->startSectionRecording(id));
    ASSERT_TRUE(spinUntil([&] { return Access::startWaits(*controller); }));
    const QString name = uuidUpperString(id) + QStringLiteral(".mov");
    // A started event for another file, and one for this file in another account's folder, are
    // both ignored.
    controller->acknowledgeStart(folder() + QStringLiteral("/OTHER.mov"));
    controller->acknowledgeStart(folder(kOtherAccount) + QLatin1Char('/') + name);
    // Lets any queued handling of those events run before the checks.
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller->isRecording());
    EXPECT_FALSE(rec.done());

    // A STOP for an identity that is not active is refused without starting a wait.
    EXPECT_EQ(failureSentence(controller->stopSectionRecording(QUuid::createUuid())), transition());
    EXPECT_FALSE(Access::stopWaits(*controller));
    // STOP for the active identity waits, because its start was not yet acknowledged.
    Pending<void> stop(controller->stopSectionRecording(id));
    ASSERT_TRUE(Access::stopWaits(*controller));
    // A started event while a STOP waits: recording, still in transition.
    controller->acknowledgeStart(folder() + QStringLiteral("/./") + name);
    EXPECT_TRUE(controller->isRecording());
    EXPECT_TRUE(controller->isTransitioning());
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_EQ(rec.failure(), std::nullopt);
    // REC has finished but the STOP still waits, so another STOP is refused.
    EXPECT_EQ(failureSentence(controller->stopSectionRecording(id)), transition());
    // The writer never got a picture, so its end comes as a failure.
    ASSERT_TRUE(spinUntil([&] { return stop.done(); }));
    EXPECT_TRUE(stop.failure());
    // A failed STOP keeps the capture active and in transition, waiting for recovery.
    EXPECT_TRUE(controller->active() && controller->isTransitioning());
}

TEST_F(MacCaptureRecordingTest, RecTimeoutLeavesTheTakeUncertainUntilItIsRecovered)
{
    const QUuid id = QUuid::createUuid();
    // No pictures are fed, so REC fails after the six-second timeout.
    Pending<void> rec(controller->startSectionRecording(id));
    // No picture comes: the writer never starts and REC times out.
    ASSERT_TRUE(spinUntil([&] { return rec.done(); }));
    EXPECT_EQ(rec.failure(), MacCaptureController::recTimeoutSentence());
    EXPECT_EQ(controller->error(), MacCaptureController::recTimeoutSentence());
    // The take stays active and in transition: REC reached the driver, so its outcome is uncertain
    // and the identity is not rejected.
    EXPECT_TRUE(controller->active() && controller->isTransitioning());
    EXPECT_FALSE(controller->rejectedCaptureID());
    const QUuid next = QUuid::createUuid();
    // Another REC is refused while that capture is active.
    EXPECT_EQ(failureSentence(controller->startSectionRecording(next)), transition());
    EXPECT_FALSE(controller->rejectedCaptureID()) << "a capture is active";

    // STOP ends the writer, which never had a picture: what it leaves is no
    // playable movie, and recovery refuses it without changing anything.
    Pending<void> stop(controller->stopSectionRecording(id));
    ASSERT_TRUE(spinUntil([&] { return stop.done(); }));
    EXPECT_TRUE(stop.failure());
    EXPECT_TRUE(controller->active() && controller->isTransitioning());
    // Whether the writer left a file is not fixed; when it did, recovery must fail and keep the
    // record unchanged.
    if (QFileInfo::exists(movie(id))) {
        const QByteArray record = readSmallFile(sidecar(id), 1 << 20);
        EXPECT_TRUE(failureSentence(controller->recoverOriginal(id)));
        EXPECT_TRUE(controller->active() && controller->isTransitioning());
        EXPECT_EQ(readSmallFile(sidecar(id), 1 << 20), record);
    }
}

TEST_F(MacCaptureRecordingTest, ATakeThatWroteNoMovieEndsInRecoveryAndRecordingGoesOn)
{
    // The camera fails between dispatch and the writer's start: the REC
    // reached the driver, so the take is uncertain, but no movie exists.
    const QUuid id = QUuid::createUuid();
    // The backend fails while broken is set, and it is reset right after REC so that the later
    // take can record.
    backend->broken = true;
    EXPECT_EQ(failureSentence(controller->startSectionRecording(id)), MacCaptureController::CaptureError::inputSentence());
    backend->broken = false;
    // Not rejected: REC reached the driver, so the take counts as dispatched.
    EXPECT_FALSE(controller->rejectedCaptureID());
    EXPECT_TRUE(controller->active() && controller->isTransitioning());
    ASSERT_FALSE(QFileInfo::exists(movie(id)));
    const QUuid next = QUuid::createUuid();
    EXPECT_EQ(failureSentence(controller->startSectionRecording(next)), transition());

    // The record's bytes before recovery, compared afterwards.
    const QByteArray record = readSmallFile(sidecar(id), 1 << 20);
    try {
        // Recovering a take with no movie throws the noMovie kind and ends the take.
        runTask(controller->recoverOriginal(id));
        ADD_FAILURE() << "recovered a take without movie";
    } catch (const MacCaptureController::CaptureError& error) {
        EXPECT_EQ(error.kind(), Kind::noMovie);
        EXPECT_EQ(error.message(), QStringLiteral("This take recorded no movie. Choose Start Over to record again."));
    }
    // Ending the take frees the controller, which publishes the no-movie sentence as its error.
    EXPECT_FALSE(controller->active() || controller->isTransitioning() || controller->isRecording());
    EXPECT_EQ(controller->error(), MacCaptureController::CaptureError::noMovieSentence());
    EXPECT_EQ(readSmallFile(sidecar(id), 1 << 20), record) << "the record stays";

    // Local recording goes on.
    recordTake(next);
    EXPECT_TRUE(controller->finalizedReceipt(next));
}

TEST_F(MacCaptureRecordingTest, FinalizationOutcomes)
{
    struct Case {
        const char* name;
        // Writes the case's file at the movie path.
        std::function<void(const QString&)> make;
        // A failure the writer reports together with the finished movie.
        std::optional<QString> errorText;
        bool finalizes;
        std::optional<QString> sentence; // the published error, when known
    };
    // A writer's error fails finalization even with a valid movie; sound-only, empty, random and
    // truncated files fail on their own.
    const QList<Case> cases{
        {"movie with sound", [](const QString& p) { testing::writeSyntheticMovie(p); }, std::nullopt, true, std::nullopt},
        {"picture only", [](const QString& p) { testing::writeSyntheticMovie(p, pictureOnly()); }, std::nullopt, true,
         std::nullopt},
        {"writer's error", [](const QString& p) { testing::writeSyntheticMovie(p); }, QStringLiteral("The disk is full."),
         false, QStringLiteral("The disk is full.")},
        {"sound only", [](const QString& p) { testing::writeSyntheticMovie(p, soundOnly()); }, std::nullopt, false,
         MacCaptureController::notPlayableSentence()},
        {"empty", [](const QString& p) { writeFileAtomically(p, {}); }, std::nullopt, false, std::nullopt},
        {"garbage", [](const QString& p) { testing::writeRandomFile(p, 65536); }, std::nullopt, false, std::nullopt},
        {"cut short",
         [](const QString& p) {
             // The cut-short file is the first half of a whole synthetic movie written beside it.
             testing::writeSyntheticMovie(p + QStringLiteral(".whole.mov"));
             testing::writeTruncatedCopy(p + QStringLiteral(".whole.mov"), p, QFileInfo(p + QStringLiteral(".whole.mov")).size() / 2);
         },
         std::nullopt, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        const Record record = retained(id);
        // Removes the synthetic movie that retained wrote, so the case's file takes its place.
        QFile::remove(movie(id));
        c.make(movie(id));
        // Makes the record the active capture, as REC would.
        Access::setActive(*controller, record);
        // finalize is called directly with the movie path and the case's error, in place of the
        // driver's finished event.
        runTask(controller->finalize(movie(id), c.errorText));
        EXPECT_FALSE(controller->finalizing());
        if (c.finalizes) {
            EXPECT_FALSE(controller->active());
            EXPECT_EQ(controller->status(), MacCaptureController::finalizedStatus());
            const auto receipt = readRecord(id).receipt;
            ASSERT_TRUE(receipt);
            // The receipt's size and digest are those of the movie on disk.
            EXPECT_EQ(receipt->bytes, QFileInfo(movie(id)).size());
            EXPECT_EQ(receipt->sha256, fileSHA256Hex(movie(id)));
            EXPECT_EQ(receipt->sourceDeviceID, QStringLiteral("mac-local-") + kCamera);
            EXPECT_FALSE(receipt->sonyQueryTime || receipt->sonySlot);
        } else {
            // A failed finalization keeps the capture active and in transition, and leaves the
            // record as REC wrote it.
            EXPECT_EQ(controller->active(), record);
            EXPECT_TRUE(controller->isTransitioning());
            EXPECT_EQ(controller->status(), MacCaptureController::finalizationFailedStatus());
            ASSERT_TRUE(controller->error());
            if (c.sentence) {
                EXPECT_EQ(controller->error(), c.sentence);
            }
            EXPECT_EQ(readRecord(id), record) << "the record keeps its REC-time content";
            // Clears the failed capture so the next case starts idle.
            Access::setActive(*controller, false);
            Access::setTransitioning(*controller, false);
        }
    }
    // The picture-only movie finalized, but recovery needs sound; a file too
    // damaged to be opened as a movie fails recovery with the same sentence.
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
    } unplayable[] = {
        {"picture only", [](const QString& p) { testing::writeSyntheticMovie(p, pictureOnly()); }},
        {"garbage", [](const QString& p) { testing::writeRandomFile(p, 65536); }},
    };
    for (const auto& c : unplayable) {
        SCOPED_TRACE(c.name);
        const QUuid id = QUuid::createUuid();
        const Record record = retained(id);
        QFile::remove(movie(id));
        c.make(movie(id));
        // Recovery refuses both with the same sentence and writes nothing.
        EXPECT_EQ(failureSentence(controller->recoverOriginal(id)),
                  QStringLiteral("The original must contain playable video and recorded audio."));
        EXPECT_EQ(readRecord(id), record);
    }
}

TEST_F(MacCaptureRecordingTest, FinalizationAfterTheStopTimeoutStillStoresTheReceipt)
{
    const QUuid id = QUuid::createUuid();
    const Record record = retained(id);
    // The record is active but the driver records nothing, so no finished event arrives and STOP
    // times out.
    Access::setActive(*controller, record);
    Pending<void> stop(controller->stopSectionRecording(id));
    ASSERT_TRUE(spinUntil([&] { return stop.done(); }));
    EXPECT_EQ(stop.failure(), MacCaptureController::stopTimeoutSentence());
    // After the timeout the take stays active and in transition, with no receipt.
    EXPECT_TRUE(controller->active() && controller->isTransitioning());
    EXPECT_FALSE(controller->finalizedReceipt(id));
    // The late finished event.
    runTask(controller->finalize(movie(id), std::nullopt));
    // The late finalization still stores the receipt and ends the take.
    EXPECT_FALSE(controller->active() || controller->isTransitioning());
    const auto receipt = controller->finalizedReceipt(id);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->evidence, VrelV2OriginalReceipt::Evidence::localCaptureDelegate);
}

TEST_F(MacCaptureRecordingTest, StoredReceiptIsGivenOnlyWhenItNamesThisCaptureAndItsMovie)
{
    const QUuid id = QUuid::createUuid();
    const Record record = retained(id);
    // A retained movie with no receipt is recovered from the file, with the recovered-file
    // evidence.
    const VrelV2OriginalReceipt receipt = runTask(controller->recoverOriginal(id));
    EXPECT_EQ(receipt.evidence, VrelV2OriginalReceipt::Evidence::recoveredPlayableLocalFile);
    EXPECT_EQ(receipt.localURL, movie(id));
    EXPECT_EQ(controller->finalizedReceipt(id), receipt);
    const Record good = readRecord(id);

    struct Case {
        const char* name;
        std::function<void(Record&)> change;
    };
    // Each case breaks one tie between record, receipt, account and movie, and any of them makes
    // finalizedReceipt return nothing.
    const QList<Case> cases{
        {"file name changed", [](Record& r) { r.fileName = QStringLiteral("other.mov"); }},
        {"movie elsewhere", [&](Record& r) { r.receipt->localURL = folder(kOtherAccount) + QLatin1Char('/') + r.fileName; }},
        {"movie climbing out", [&](Record& r) { r.receipt->localURL = folder() + QStringLiteral("/../Captures2/") + r.fileName; }},
        {"no movie named", [](Record& r) { r.receipt->localURL.reset(); }},
        {"other capture in the receipt", [](Record& r) { r.receipt->captureID = QUuid::createUuid(); }},
        {"other object in the receipt", [](Record& r) { r.receipt->sourceObjectID = r.receipt->sourceObjectID.toLower(); }},
        {"other account", [&](Record& r) { r.accountID = kOtherAccount; }},
        {"no receipt", [](Record& r) { r.receipt.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record changed = good;
        c.change(changed);
        writeRecord(changed);
        EXPECT_FALSE(controller->finalizedReceipt(id));
    }
    // An undecodable record yields no receipt, while recovery lets the decoding error through.
    writeFileAtomically(sidecar(id), "{\"accountID\":");
    EXPECT_FALSE(controller->finalizedReceipt(id)) << "undecodable";
    EXPECT_THROW(runTask(controller->recoverOriginal(id)), DecodingError);
    writeRecord(good);
    // Signed out, even the intact record gives no receipt, and recovery is refused.
    account.publishSession(std::nullopt);
    EXPECT_FALSE(controller->finalizedReceipt(id)) << "signed out";
    EXPECT_EQ(failureSentence(controller->recoverOriginal(id)), transition());
}

TEST_F(MacCaptureRecordingTest, RecoveryRefusesWhatDoesNotMatchAndChangesNothing)
{
    const QUuid id = QUuid::createUuid();
    retained(id);
    const VrelV2OriginalReceipt receipt = runTask(controller->recoverOriginal(id));
    const Record good = readRecord(id);
    struct Case {
        const char* name;
        std::function<void(Record&)> change;
    };
    // A digest or size that no longer matches the movie, a movie path outside the folder, or a
    // record of another capture: each is refused as a transition.
    const QList<Case> cases{
        {"digest", [](Record& r) { r.receipt->sha256 = QString(64, QLatin1Char('0')); }},
        {"size", [](Record& r) { r.receipt->bytes += 1; }},
        {"movie elsewhere", [&](Record& r) { r.receipt->localURL = folder() + QStringLiteral("/x/") + r.fileName; }},
        {"record of another capture", [](Record& r) { r.captureID = QUuid::createUuid(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record changed = good;
        c.change(changed);
        writeRecord(changed);
        // Recovery must leave the record's bytes, the status and the error as they were.
        const QByteArray before = readSmallFile(sidecar(id), 1 << 20);
        const QString status = controller->status();
        EXPECT_EQ(failureSentence(controller->recoverOriginal(id)), transition());
        EXPECT_EQ(readSmallFile(sidecar(id), 1 << 20), before);
        EXPECT_EQ(controller->status(), status);
        EXPECT_FALSE(controller->error());
    }
    writeRecord(good);
    // A finalization in progress also blocks recovery.
    Access::setFinalizing(*controller, true);
    EXPECT_EQ(failureSentence(controller->recoverOriginal(id)), transition()) << "during a finalization";
    Access::setFinalizing(*controller, false);
    // With the intact record back, recovery gives the same receipt.
    EXPECT_EQ(runTask(controller->recoverOriginal(id)), receipt);

    // A sidecar that is missing while the movie exists: its reading error.
    const QUuid lost = QUuid::createUuid();
    retained(lost);
    QFile::remove(sidecar(lost));
    // The missing record surfaces as the file error from reading it.
    EXPECT_THROW(runTask(controller->recoverOriginal(lost)), FileError);
}

TEST_F(MacCaptureRecordingTest, RecoveryWaitsForTheWriterAndEndsAnUncertainTake)
{
    const QUuid id = QUuid::createUuid();
    Pending<void> rec(controller->startSectionRecording(id));
    ASSERT_TRUE(feedUntil([&] { return rec.done(); }));
    ASSERT_EQ(rec.failure(), std::nullopt);
    // While the writer still writes, recovery of the active take is refused.
    EXPECT_EQ(failureSentence(controller->recoverOriginal(id)), transition()) << "the writer still writes";
    EXPECT_TRUE(controller->isRecording() && controller->active());
    EXPECT_EQ(failureSentence(controller->recoverOriginal(QUuid::createUuid())), transition()) << "another capture is active";

    // The writer stops, but its finished event is not handled before recovery.
    feedUntil([&, until = m_fed + 0.5] { return m_fed >= until; });
    // Removing the finished callback keeps the controller from learning that the writer has ended,
    // so only recovery can end the take.
    controller->driver().setOnFinished({});
    controller->driver().stopRecording();
    // Waits until the driver itself reports no recording.
    ASSERT_TRUE(spinUntil([&] { return !runTask(controller->driver().isRecording()); }));
    // This STOP waits for a finished event that never comes.
    Pending<void> stop(controller->stopSectionRecording(id));
    // Recovery finds a playable movie and ends the take with the recovered-file evidence, which
    // also lets the waiting STOP finish.
    const VrelV2OriginalReceipt receipt = runTask(controller->recoverOriginal(id));
    EXPECT_EQ(receipt.evidence, VrelV2OriginalReceipt::Evidence::recoveredPlayableLocalFile);
    EXPECT_EQ(receipt.bytes, QFileInfo(movie(id)).size());
    EXPECT_FALSE(controller->active() || controller->isRecording() || controller->isTransitioning());
    EXPECT_EQ(controller->status(), QStringLiteral("Retained original verified and recovered."));
    ASSERT_TRUE(spinUntil([&] { return stop.done(); }));
    EXPECT_EQ(stop.failure(), std::nullopt) << "a waiting STOP succeeds";
    EXPECT_EQ(ffprobeStreams(movie(id)), (QStringList{QStringLiteral("video"), QStringLiteral("audio")}));
}

// The process recording a take is killed moments after REC was acknowledged;
// another process recovers the take. The child is this test in a process of
// its own, told the account and the identity through the environment.
TEST_F(MacCaptureRecordingTest, ATakeKilledJustAfterItsAcknowledgementIsRecoveredWithVideo)
{
    // The environment variable marks the child run and carries the account and the identity,
    // separated by a space.
    static const char kChildTake[] = "KAVRO_TEST_KILLED_TAKE";
    if (qEnvironmentVariableIsSet(kChildTake)) {
        const QStringList take = qEnvironmentVariable(kChildTake).split(QLatin1Char(' '));
        ASSERT_EQ(take.size(), 2);
        signIn(take[0]);
        Pending<void> rec(controller->startSectionRecording(QUuid(take[1])));
        // Real-time feeding gives the writer live pacing until REC is acknowledged.
        ASSERT_TRUE(feedInRealTimeUntil([&] { return rec.done(); }, std::chrono::seconds(30)));
        ASSERT_EQ(rec.failure(), std::nullopt);
        // The marker on its own line tells the parent the take is acknowledged; flushing makes it
        // visible at once.
        std::fputs("\nacknowledged\n", stdout);
        std::fflush(stdout);
        // Keeps feeding until killed, since the condition never holds.
        feedInRealTimeUntil([] { return false; }, std::chrono::seconds(60));
        // Reached only when the parent did not kill the child within the 60 seconds.
        ADD_FAILURE() << "never killed";
        return;
    }

    const QUuid id = QUuid::createUuid();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildTake), kAccount + QLatin1Char(' ') + uuidUpperString(id));
    child.setProcessEnvironment(environment);
    // The child's standard error goes to this test's, while its standard output is read for the
    // marker.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Runs this same test binary, filtered to this test only.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2").arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()))});
    QByteArray output;
    QElapsedTimer waited;
    waited.start();
    // Reads the child's output until the marker, the child's exit or 60 seconds.
    while (!output.contains("\nacknowledged\n") && child.state() != QProcess::NotRunning && waited.elapsed() < 60000) {
        child.waitForReadyRead(100);
        output += child.readAllStandardOutput();
    }
    ASSERT_TRUE(output.contains("\nacknowledged\n")) << output.toStdString();
    // About 0.7 seconds of further real-time recording before the kill.
    QThread::msleep(700);
    ::kill(pid_t(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    // SIGKILL ends the child without any cleanup, which is reported as a crash exit.
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    // This process recovers the take the killed child left behind.
    const VrelV2OriginalReceipt receipt = runTask(controller->recoverOriginal(id));
    EXPECT_EQ(receipt.evidence, VrelV2OriginalReceipt::Evidence::recoveredPlayableLocalFile);
    EXPECT_EQ(ffprobeStreams(movie(id)), (QStringList{QStringLiteral("video"), QStringLiteral("audio")}));
    const MediaProbeResult playable = probePlayableMovie(movie(id));
    // More than 0.2 seconds of playable video survived the kill.
    EXPECT_GT(playable.duration, 0.2);
    QProcess decode;
    // Decoding the whole movie to a null output must succeed and print no error text.
    decode.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), movie(id),
                                            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    ASSERT_TRUE(decode.waitForFinished(60000));
    EXPECT_EQ(decode.exitCode(), 0);
    EXPECT_EQ(decode.readAllStandardError(), QByteArray());
}

TEST_F(MacCaptureRecordingTest, AnAccountChangeDuringTheFileCheckRefusesRecovery)
{
    const QUuid id = QUuid::createUuid();
    const Record record = retained(id);
    // An active take of this account, in transition as after an uncertain STOP.
    Access::setActive(*controller, record);
    Access::setTransitioning(*controller, true);
    // An uncertain take of another account's session: refused, nothing written.
    const QByteArray before = readSmallFile(sidecar(id), 1 << 20);
    Pending<VrelV2OriginalReceipt> recovery(controller->recoverOriginal(id));
    // The account switches while recovery checks the file.
    signIn(kOtherAccount);
    ASSERT_TRUE(spinUntil([&] { return recovery.done(); }));
    // Recovery fails with the unverified-peer message, the record keeps its bytes, and the take
    // stays active.
    EXPECT_EQ(recovery.failure(), VrelV2PeerFailure::unverifiedPeer().message());
    EXPECT_EQ(readSmallFile(sidecar(id), 1 << 20), before);
    EXPECT_TRUE(controller->active());
}

} // namespace
} // namespace kavro
