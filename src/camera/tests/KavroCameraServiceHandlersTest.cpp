// What the service passes on from its cameras: the local camera's previews
// (through the real driver and tap on the scripted backend) and the
// collection progress, moved by its owner or by the Sony import.
#include "camera/tests/CameraServiceTestSupport.h"

#include "capture/MacLowBandwidthPreview.h"
#include "testing/SonyCameraSessionTestAccess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

namespace kavro::cameratest {
namespace {

class HandlersTest : public CameraServiceTest {
protected:
    void SetUp() override
    {
        CameraServiceTest::SetUp();
        signIn(kAccount);
        runTask(service->refresh());
        // Preview availability arrives asynchronously after the refresh, so the fixture spins
        // until it appears. The assertion stops a test whose camera never offers a preview before
        // any frame is fed.
        ASSERT_TRUE(spinUntil([&] { return service->local().previewAvailable(); }));
        // The driver must be bound to the account that signed in, not merely to some account.
        EXPECT_EQ(service->driverAccount(), kAccount);
    }

    // This is the tap that deliverOne waits on and that the H.264 test reports completed
    // transports to.
    MacLowBandwidthPreview& tap() { return service->local().driver().preview(); }

    // One picture (every 0.1 s of camera time), handled all the way to the
    // main thread.
    void deliverOne()
    {
        // Each picture gets two times, m_frame / 10 and 0.02 s later. For example, the fourth
        // picture (m_frame 3) carries 0.3 and 0.32, and the counter then moves to 4.
        fake->deliver(source, m_frame / 10.0, m_frame / 10.0 + 0.02);
        ++m_frame;
        // One round of waiting and event processing can queue further work. The second round lets
        // that work finish before the caller inspects what reached the receivers.
        for (int round = 0; round < 2; ++round) {
            tap().waitUntilIdle();
            QCoreApplication::processEvents();
        }
    }

    // Counts the pictures fed so far. It is also the test's clock, so the loops' 40-frame limits
    // are counted from its current value.
    int m_frame = 0;
};

TEST_F(HandlersTest, H264FramesNobodyTakesAreReleasedAndTheNextOneIsAKeyFrame)
{
    // Every H.264 frame the receiver is handed, in order of arrival.
    QList<VrelV2H264PreviewFrame> frames;
    const auto hook = [&](const VrelV2H264PreviewFrame& frame) { frames.append(frame); };
    // Reports a frame's transport as finished successfully to the tap. The later loop shows the
    // encoder stops passing frames on when one is never completed.
    const auto complete = [&](const VrelV2H264PreviewFrame& frame) {
        tap().completeTransport(frame.streamID, frame.sequence, true);
    };
    service->setOnH264Preview(hook);
    service->setRemotePreview(true, QStringLiteral("h264"));
    // Feeds at most 40 more pictures while waiting for the count to be reached. The ASSERT after
    // each call tells reaching the count from running out of pictures.
    const auto deliverUntil = [&](qsizetype count) {
        const int limit = m_frame + 40;
        while (frames.size() < count && m_frame < limit)
            deliverOne();
    };
    deliverUntil(1);
    ASSERT_EQ(frames.size(), 1);
    complete(frames[0]);
    deliverUntil(2);
    ASSERT_EQ(frames.size(), 2);
    // The first frame of a fresh stream must be a key frame.
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[1].keyframe) << "a delivered frame needs no key frame after it";
    complete(frames[1]);

    // Asked for: the next frame is a key frame.
    service->requestPreviewKeyframe();
    // After requestPreviewKeyframe, the next frame passed on must be a key frame even though the
    // previous one was delivered.
    deliverUntil(3);
    ASSERT_EQ(frames.size(), 3);
    EXPECT_TRUE(frames[2].keyframe);
    complete(frames[2]);

    // leave cuts the route to the receiver one way, and back restores it. The same checks then run
    // for each way.
    struct Case {
        const char* name;
        std::function<void()> leave;
        std::function<void()> back;
    };
    const QList<Case> cases{
        {"the Sony camera is the source", [&] { Access::setSource(*service, Source::sony); },
         [&] { Access::setSource(*service, Source::local); }},
        {"no receiver installed", [&] { service->setOnH264Preview(nullptr); }, [&] { service->setOnH264Preview(hook); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = frames.size();
        // Remembered so the test can see that sequence numbers went on advancing while nothing was
        // passed on.
        const quint64 lastSequence = frames.last().sequence;
        c.leave();
        // Five pictures are fed with the route cut; none may reach the receiver.
        for (int i = 0; i < 5; ++i)
            deliverOne();
        EXPECT_EQ(frames.size(), before) << "not passed on";
        c.back();
        const int limit = m_frame + 40;
        while (frames.size() == before && m_frame < limit)
            deliverOne();
        // Once the route is restored, exactly one new frame must arrive within 40 pictures.
        ASSERT_EQ(frames.size(), before + 1) << "the encoder stopped: a frame was never completed";
        // Frames were encoded and dropped while the route was cut. For example, if the last
        // sequence was 10, the next one passed on must be at least 13.
        EXPECT_GE(frames.last().sequence, lastSequence + 3) << "frames were made and released meanwhile";
        // After frames were dropped, the receiver cannot decode from a delta frame, so the first
        // frame back must be a key frame.
        EXPECT_TRUE(frames.last().keyframe);
        complete(frames.last());
    }
    // The encoder's diagnostics (sampled once a second) are published.
    service->setOnH264Preview([&](const VrelV2H264PreviewFrame& frame) { complete(frame); });
    // Diagnostics are sampled once a second, so this waits up to 5 s of wall time. Meanwhile the
    // new receiver completes every frame so the encoder keeps running.
    QElapsedTimer waited;
    waited.start();
    while (!service->h264PreviewDiagnostics() && waited.elapsed() < 5000)
        deliverOne();
    EXPECT_TRUE(service->h264PreviewDiagnostics());
    // Switches the remote preview off so the tap is idle when the fixture tears down.
    service->setRemotePreview(false, QStringLiteral("h264"));
}

TEST_F(HandlersTest, JpegFramesAndDescriptionsArePassedOnEachTime)
{
    QList<QByteArray> jpegs;
    QList<KavroCameraPreviewInfo> infos;
    int announcements = 0;
    // Counts every change announcement. The restart check compares this count before and after.
    QObject::connect(service.get(), &Service::changed, [&] { ++announcements; });
    service->setOnPreview([&](const QByteArray& jpeg) { jpegs.append(jpeg); });
    service->setOnPreviewInfo([&](const KavroCameraPreviewInfo& info) { infos.append(info); });

    service->setRemotePreview(true, QStringLiteral("jpeg"));
    deliverOne();
    deliverOne();
    ASSERT_FALSE(jpegs.isEmpty());
    // A JPEG starts with the bytes FF D8 (start of image).
    EXPECT_TRUE(jpegs.first().startsWith("\xFF\xD8"));
    // Two pictures yield a single description: it is passed on when the preview starts, not with
    // every frame.
    ASSERT_EQ(infos.size(), 1);
    ASSERT_TRUE(service->previewInfo());
    EXPECT_EQ(*service->previewInfo(), infos.first());

    // The tap describes its preview again after a restart: the same
    // description is published and passed on a second time.
    const int announcedBefore = announcements;
    // Enabling again while already enabled restarts the tap, which describes its preview once
    // more.
    service->setRemotePreview(true, QStringLiteral("jpeg"));
    deliverOne();
    ASSERT_EQ(infos.size(), 2);
    EXPECT_EQ(infos[1], infos[0]);
    // The description is unchanged, yet the service still announces a change.
    EXPECT_GT(announcements, announcedBefore);

    // JPEG frames reach the receiver whatever the source.
    Access::setSource(*service, Source::sony);
    // Even with the Sony camera as the source, the JPEG route still reaches the receiver.
    const qsizetype before = jpegs.size();
    deliverOne();
    EXPECT_GT(jpegs.size(), before);

    // Enabling while the Sony camera is the source turns the tap off.
    service->setRemotePreview(true, QStringLiteral("jpeg"));
    // Enabling while the Sony source is active switches the tap off, so the two pictures fed next
    // must add nothing.
    const qsizetype off = jpegs.size();
    deliverOne();
    deliverOne();
    EXPECT_EQ(jpegs.size(), off);
}

// Each test gets fresh project, capture and operation IDs and starts signed in.
class ProgressTest : public CameraServiceTest {
protected:
    const QUuid project = QUuid::createUuid();
    const QUuid capture = QUuid::createUuid();
    const QUuid operation = QUuid::createUuid();

    void SetUp() override
    {
        CameraServiceTest::SetUp();
        signIn(kAccount);
    }

    // A pending take of this fixture's capture and project, marked as coming from the Sony camera,
    // as the import mapping requires.
    Pending sonyPending() const
    {
        Pending record = pendingRecord(capture, project, true);
        record.source = Source::sony;
        return record;
    }

    // Builds a progress value tied to this fixture's operation, account, project and capture. Its
    // total of 5000 and its detail differ from what the mapping writes, so a test can see which
    // fields were replaced.
    KavroOriginalCollectionProgress progress(CollectionPhase phase, qint64 bytes = 0) const
    {
        KavroOriginalCollectionProgress value;
        value.operationID = operation;
        value.accountID = kAccount;
        value.projectID = project;
        value.captureID = capture;
        // A fixed transfer ID, so the equality checks show that the mapping keeps it.
        value.transferID = QUuid(QStringLiteral("{0A0B0C0D-1111-4222-8333-944455556666}"));
        value.phase = phase;
        value.receivedBytes = bytes;
        value.totalBytes = 5000;
        value.detail = QStringLiteral("earlier detail");
        return value;
    }
};

TEST_F(ProgressTest, SonyImportProgressMovesOnlyForwardForThePendingSonyTake)
{
    using P = CollectionPhase;
    // current is the progress before mapping, and arrange alters the state after the default
    // setup. sony is the import value handed in, and phase is the expected result, or nothing when
    // the progress must stay exactly as it was.
    struct Case {
        const char* name;
        std::optional<KavroOriginalCollectionProgress> current;
        std::function<void()> arrange;
        std::optional<SonyOriginalTransferProgress> sony;
        std::optional<P> phase; // nothing: ignored
    };
    // Every Sony value totals 9000 bytes, unlike the fixture's 5000, so a mapped result can be
    // told apart.
    const auto sony = [](qint64 bytes, const char* text) {
        return SonyOriginalTransferProgress{bytes, 9000, QString::fromUtf8(text)};
    };
    // Receiving text moves preparing to transferring, checking text keeps preparing, and any other
    // text means verifying. A phase never moves back and the byte count never drops (499 after 500
    // is ignored). Later phases, missing values and a take that is not the signed-in account's
    // pending Sony take with a project are all ignored.
    const QList<Case> cases{
        {"receiving moves preparing on", progress(P::preparingTransfer), [] {}, sony(100, "Receiving camera original… 3 MB/s"),
         P::transferring},
        {"checking stays preparing", progress(P::preparingTransfer), [] {}, sony(0, "Checking camera original…"),
         P::preparingTransfer},
        {"any other text verifies", progress(P::transferring, 10), [] {}, sony(9000, "Verifying saved bytes…"), P::verifying},
        {"checking after transferring", progress(P::transferring, 10), [] {}, sony(20, "Checking camera original…"),
         std::nullopt},
        {"receiving after verifying", progress(P::verifying, 10), [] {}, sony(20, "Receiving camera original…"),
         std::nullopt},
        {"verifying again", progress(P::verifying, 10), [] {}, sony(20, "Rechecking camera source…"), P::verifying},
        {"fewer bytes", progress(P::transferring, 500), [] {}, sony(499, "Receiving camera original…"), std::nullopt},
        {"stopping", progress(P::stopping), [] {}, sony(1, "Receiving camera original…"), std::nullopt},
        {"finalizing", progress(P::finalizing), [] {}, sony(1, "Receiving camera original…"), std::nullopt},
        {"saving", progress(P::saving), [] {}, sony(1, "Receiving camera original…"), std::nullopt},
        {"awaiting commit", progress(P::awaitingCommit), [] {}, sony(1, "Receiving camera original…"), std::nullopt},
        {"failed", progress(P::failed), [] {}, sony(1, "Receiving camera original…"), std::nullopt},
        {"no progress published", std::nullopt, [] {}, sony(1, "Receiving camera original…"), std::nullopt},
        {"no Sony value", progress(P::preparingTransfer), [] {}, std::nullopt, std::nullopt},
        {"a local take", progress(P::preparingTransfer),
         [&] {
             Pending record = sonyPending();
             record.source = Source::local;
             Access::setPending(*service, record);
         },
         sony(1, "Receiving camera original…"), std::nullopt},
        {"no pending take", progress(P::preparingTransfer), [&] { Access::setPending(*service, std::nullopt); },
         sony(1, "Receiving camera original…"), std::nullopt},
        {"signed out", progress(P::preparingTransfer), [&] { account.publishSession(std::nullopt); },
         sony(1, "Receiving camera original…"), std::nullopt},
        {"another account signed in", progress(P::preparingTransfer), [&] { signIn(kOtherAccount); },
         sony(1, "Receiving camera original…"), std::nullopt},
        {"a take without project", progress(P::preparingTransfer),
         [&] {
             Pending record = sonyPending();
             record.projectID.reset();
             Access::setPending(*service, record);
         },
         sony(1, "Receiving camera original…"), std::nullopt},
        {"a progress without capture",
         [&] {
             // The progress is otherwise valid but names no capture, so it cannot be matched to
             // the pending take.
             auto value = progress(P::preparingTransfer);
             value.captureID.reset();
             return value;
         }(),
         [] {}, sony(1, "Receiving camera original…"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the signed-in account, the Sony take and its own progress,
        // because an earlier case's arrange may have changed any of them.
        signIn(kAccount);
        Access::setPending(*service, sonyPending());
        Access::setProgress(*service, c.current);
        c.arrange();
        service->mapSonyTransferProgress(c.sony);
        // Ignored cases must leave the progress exactly as it was, including having none.
        if (!c.phase) {
            EXPECT_EQ(service->originalCollectionProgress(), c.current);
            continue;
        }
        // Applied cases keep every identifier and take the phase, both byte counts from the Sony
        // value, and clear the detail. For example, the first case expects transferring, 100 of
        // 9000, and no detail.
        KavroOriginalCollectionProgress expected = *c.current;
        expected.phase = *c.phase;
        expected.receivedBytes = c.sony->bytes;
        expected.totalBytes = c.sony->totalBytes;
        expected.detail.reset();
        EXPECT_EQ(service->originalCollectionProgress(), expected);
    }
}

TEST_F(ProgressTest, PublishingKeepsTheOperationAndAppliesOnlyToItsCapture)
{
    using P = CollectionPhase;
    Pending local = pendingRecord(capture, project, true);
    // The current progress is in verifying with 1200 bytes. Publishing must keep its operation,
    // identifiers and byte counts.
    Access::setProgress(*service, progress(P::verifying, 1200));

    // Only the phase and the detail change; the received 1200 and total 5000 bytes stay.
    service->publishCollectionProgress(P::failed, local, QStringLiteral("The camera original is empty."));
    KavroOriginalCollectionProgress expected = progress(P::verifying, 1200);
    expected.phase = P::failed;
    expected.detail = QStringLiteral("The camera original is empty.");
    EXPECT_EQ(service->originalCollectionProgress(), expected);
    // Publishing without a detail clears the earlier detail rather than keeping it.
    service->publishCollectionProgress(P::verifying, local, std::nullopt);
    expected.phase = P::verifying;
    expected.detail.reset();
    EXPECT_EQ(service->originalCollectionProgress(), expected) << "a later call without detail clears it";

    // change alters the take record passed in, and arrange alters the service's state.
    struct Case {
        const char* name;
        std::function<void(Pending&)> change;
        std::function<void()> arrange;
    };
    // In every case the publish below must leave the progress exactly as it was.
    const QList<Case> cases{
        {"another capture", [](Pending& p) { p.captureID = QUuid::createUuid(); }, [] {}},
        {"another project", [](Pending& p) { p.projectID = QUuid::createUuid(); }, [] {}},
        {"no project", [](Pending& p) { p.projectID.reset(); }, [] {}},
        {"another account's record", [&](Pending& p) { p.accountID = kOtherAccount; }, [] {}},
        {"signed out", [](Pending&) {}, [&] { account.publishSession(std::nullopt); }},
        {"no progress", [](Pending&) {}, [&] { Access::setProgress(*service, std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(kAccount);
        // The progress is reset for each case, because the published one from the first steps
        // would otherwise be needed again.
        Access::setProgress(*service, expected);
        Pending record = local;
        c.change(record);
        c.arrange();
        const auto before = service->originalCollectionProgress();
        // awaitingCommit with the detail "x" would be visible at once if it were applied.
        service->publishCollectionProgress(P::awaitingCommit, record, QStringLiteral("x"));
        EXPECT_EQ(service->originalCollectionProgress(), before);
    }
}

TEST_F(ProgressTest, TheSessionsPublishedImportProgressReachesTheService)
{
    Access::setPending(*service, sonyPending());
    Access::setProgress(*service, progress(CollectionPhase::preparingTransfer));
    // Puts an import value into the Sony session directly; the second argument is left empty.
    SonyCameraSessionTestAccess::setOriginalTransfer(
        service->sony(), SonyOriginalTransferProgress{4096, 9000, QStringLiteral("Receiving camera original… 1 MB/s")},
        std::nullopt);
    // The service reacts to the session's change signal by mapping its transfer progress. No
    // explicit call is needed.
    emit service->sony().changed();
    ASSERT_TRUE(service->originalCollectionProgress());
    // Receiving text moves the preparing progress on to transferring and copies 4096 of 9000
    // bytes.
    EXPECT_EQ(service->originalCollectionProgress()->phase, CollectionPhase::transferring);
    EXPECT_EQ(service->originalCollectionProgress()->receivedBytes, 4096);
    EXPECT_EQ(service->originalCollectionProgress()->totalBytes, 9000);
}

} // namespace
} // namespace kavro::cameratest
