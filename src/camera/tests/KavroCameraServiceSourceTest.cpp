// Switching the recording camera with the real capture controller on the
// scripted backend, and the Sony live view through the service's own session
// on the PTP/IP camera simulator, with pictures made here by JpegEncoder.

#include "camera/tests/SonyCameraServiceTestSupport.h"

#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "testing/WorkerPoolHold.h"

#include <QtCore/QElapsedTimer>
#include <QtTest/QSignalSpy>

namespace kavro::cameratest {
namespace {

using Sim = PtpIpCameraSimulator;

const KavroCameraPreviewInfo kMarker{7, 5, false, QStringLiteral("earlier description")};

KavroH264PreviewDiagnostics diagnostics()
{
    KavroH264PreviewDiagnostics value;
    value.encoded = 12;
    return value;
}

// A camera picture of `width` × `height`: diagonal bands that move with `t`.
QByteArray cameraJpeg(int width, int height, int t)
{
    PixelBuffer picture = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.mutableData(0) + y * picture.stride(0);
        for (int x = 0; x < width; ++x)
            row[x] = std::uint8_t(16 + ((x + y) / 8 + t * 40) % 200);
    }
    for (int y = 0; y < (height + 1) / 2; ++y)
        std::fill_n(picture.mutableData(1) + y * picture.stride(1), ((width + 1) / 2) * 2, std::uint8_t(128 + t));
    PixelBufferScaler scaler;
    I420Planes planes;
    if (!scaler.scaleToI420(picture, width, height, planes))
        return {};
    JpegEncoder encoder;
    return encoder.encodeI420(planes, 85);
}

class SourceTest : public CameraServiceTest {
protected:
    void SetUp() override
    {
        CameraServiceTest::SetUp();
        signIn(kAccount);
    }

    void startLocalCamera()
    {
        runTask(service->refresh());
        ASSERT_TRUE(spinUntil([&] { return service->local().previewAvailable(); }));
        settled();
        ASSERT_TRUE(fake->isCameraRunning());
    }

    // The controller's preview preparation, queued from the event loop after
    // the device list, has run and ended.
    void settled() const
    {
        drainEventLoop();
        MacCaptureController& local = service->local();
        ASSERT_TRUE(spinUntil([&] { return !local.previewPreparing() && !local.controlsBusy() && !local.isTransitioning(); }));
    }
};

TEST_F(SourceTest, ABusyServiceKeepsItsSourceSilently)
{
    startLocalCamera();
    const struct {
        const char* name;
        Phase phase;
        std::array<bool, 4> flags; // orientation, controls, preferences, format
    } cases[] = {
        {"starting", Phase::starting, {}},
        {"recording", Phase::recording, {}},
        {"finishing", Phase::finishing, {}},
        {"awaiting collection", Phase::awaitingCollection, {}},
        {"uncertain", Phase::uncertain, {}},
        {"orientation changing", Phase::ready, {true, false, false, false}},
        {"controls applying", Phase::ready, {false, true, false, false}},
        {"preferences restoring", Phase::ready, {false, false, true, false}},
        {"format changing", Phase::ready, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Access::setPhase(*service, c.phase);
        Access::setBusyFlags(*service, c.flags[0], c.flags[1], c.flags[2], c.flags[3]);
        Access::setPreview(*service, kMarker, diagnostics());
        QSignalSpy changes(service.get(), &Service::changed);
        runTask(service->selectSource(Source::sony));
        EXPECT_EQ(service->source(), Source::local);
        EXPECT_EQ(service->previewInfo(), kMarker);
        EXPECT_EQ(service->h264PreviewDiagnostics(), diagnostics());
        EXPECT_TRUE(fake->isCameraRunning());
        EXPECT_EQ(changes.count(), 0);
        EXPECT_EQ(service->error(), std::nullopt);
    }
}

TEST_F(SourceTest, SonyPausesTheLocalPreviewAndLocalRefreshesAgain)
{
    startLocalCamera();
    Access::setPreview(*service, kMarker, diagnostics());
    // Another account signed in meanwhile: a refresh would load its state.
    signIn(kOtherAccount);

    runTask(service->selectSource(Source::sony));
    EXPECT_EQ(service->source(), Source::sony);
    EXPECT_EQ(service->previewInfo(), std::nullopt);
    EXPECT_EQ(service->h264PreviewDiagnostics(), std::nullopt);
    EXPECT_FALSE(fake->isCameraRunning());
    EXPECT_EQ(service->lastAccount(), kAccount); // no refresh ran

    // Back to the local camera: the preview starts again for the account
    // signed in now.
    Access::setPreview(*service, kMarker, diagnostics());
    runTask(service->selectSource(Source::local));
    EXPECT_EQ(service->source(), Source::local);
    EXPECT_NE(service->previewInfo(), kMarker);
    EXPECT_EQ(service->h264PreviewDiagnostics(), std::nullopt);
    EXPECT_EQ(service->lastAccount(), kOtherAccount);
    EXPECT_TRUE(spinUntil([&] { return fake->isCameraRunning(); }));
    settled();

    // Local again while local: still cleared, published and refreshed.
    Access::setPreview(*service, kMarker, diagnostics());
    signIn(kAccount);
    QSignalSpy changes(service.get(), &Service::changed);
    runTask(service->selectSource(Source::local));
    EXPECT_GE(changes.count(), 1);
    EXPECT_NE(service->previewInfo(), kMarker);
    EXPECT_EQ(service->h264PreviewDiagnostics(), std::nullopt);
    EXPECT_EQ(service->lastAccount(), kAccount);
}

// A refresh still turning the camera when the Sony is chosen must not list
// the cameras afterwards: that would start this computer's camera again
// behind the Sony's live view.
TEST_F(SourceTest, SonyChosenDuringARefreshKeepsTheLocalCameraStopped)
{
    startLocalCamera();
    // The switch is made the moment the refresh starts turning the camera,
    // however fast the camera then answers.
    std::shared_ptr<Outcome> switching;
    bool switched = false;
    QObject watcher; // ends the connection with the test's locals
    QObject::connect(service.get(), &Service::changed, &watcher, [&] {
        if (switched || !service->local().controlsBusy())
            return;
        switched = true; // the switch announces itself too
        switching = launch(service->selectSource(Source::sony));
    });
    const auto refreshing = launch(service->refresh());
    ASSERT_TRUE(spinUntil([&] { return refreshing->done && switching && switching->done; }));
    settled();
    EXPECT_EQ(service->source(), Source::sony);
    EXPECT_FALSE(fake->isCameraRunning());
}

class LiveViewTest : public CameraServiceTest {
protected:
    static constexpr std::chrono::seconds kSonyWait{20};

    void SetUp() override
    {
        ptpsim::PropertySpec ready;
        ready.code = SonyCameraSession::propertyLiveViewStatus;
        ready.dataType = 0x0002;
        ready.getSet = 0;
        ready.currentValue = ptpsim::u8Value(1);
        camera.setProperty(ready);
        ASSERT_TRUE(aimSonyAtSimulator(camera, sonyConfiguration, sleeper));
        CameraServiceTest::SetUp();
        signIn(kAccount);
        Access::setSource(*service, Source::sony);
        service->setOnPreview([this](const QByteArray& jpeg) { delivered.append(jpeg); });
        service->setOnPreviewInfo([this](const KavroCameraPreviewInfo& info) { described.append(info); });
    }

    // In its transfer mode the camera shows live view once the session
    // switches it on with its first read.
    void connectCamera()
    {
        connectSonySimulator(*service, camera);
        SonyCameraSession& session = service->sony();
        SonyCameraSessionTestAccess::setControls(session,
                                                 session.controls() + QSet<quint16>{SonyCameraSession::controlLiveView});
    }

    void show(const QByteArray& jpeg) { camera.setLiveViewObject(ptpsim::liveViewObject(jpeg)); }

    int pictureReads() const
    {
        int count = 0;
        for (const auto& request : camera.requests())
            count += request.operation == Sim::getObject ? 1 : 0;
        return count;
    }

    void refreshPreview() { runTask(service->refreshSonyPreview(), kSonyWait); }

    PtpIpCameraSimulator camera;
    QList<QByteArray> delivered;
    QList<KavroCameraPreviewInfo> described;
};

TEST_F(LiveViewTest, NothingWithoutAConnectedSonySource)
{
    show(cameraJpeg(64, 48, 0));
    // Not connected at all, then connecting or awaiting the camera's approval.
    refreshPreview();
    connectCamera();
    for (const SonyConnectionPhase phase :
         {SonyConnectionPhase::connecting, SonyConnectionPhase::awaitingCameraApproval}) {
        SCOPED_TRACE(rawValue(phase).toStdString());
        SonyCameraSessionTestAccess::setPhase(service->sony(), phase);
        refreshPreview();
    }
    SonyCameraSessionTestAccess::setPhase(service->sony(), SonyConnectionPhase::connected);
    // Connected, but the local camera is the source.
    Access::setSource(*service, Source::local);
    refreshPreview();

    EXPECT_EQ(pictureReads(), 0);
    EXPECT_TRUE(delivered.isEmpty());
    EXPECT_TRUE(described.isEmpty());
    EXPECT_EQ(service->previewInfo(), std::nullopt);
}

TEST_F(LiveViewTest, PicturesAreReEncodedAndChangedDescriptionsPublished)
{
    const QByteArray first = cameraJpeg(640, 480, 0);
    const QByteArray second = cameraJpeg(640, 480, 1);
    show(first);
    connectCamera();

    refreshPreview();
    ASSERT_EQ(delivered.size(), 1);
    EXPECT_NE(delivered[0], first); // never the camera's own bytes
    EXPECT_EQ(jpegPictureSize(delivered[0]), (JpegPictureSize{640, 480}));
    const KavroCameraPreviewInfo small{
        640, 480, false,
        QStringLiteral("Preview source limited to 640 × 480; this source does not supply Full HD pixels.")};
    EXPECT_EQ(service->previewInfo(), small);
    EXPECT_EQ(described, QList<KavroCameraPreviewInfo>{small});

    // Another picture with the same description: delivered, not described again.
    show(second);
    QSignalSpy changes(service.get(), &Service::changed);
    refreshPreview();
    ASSERT_EQ(delivered.size(), 2);
    EXPECT_NE(delivered[1], delivered[0]);
    EXPECT_EQ(described.size(), 1);

    // The read fails: the picture read before is delivered again.
    Sim::Reply refusal;
    refusal.code = 0x2009;
    camera.replyOnce(Sim::getObject, refusal);
    show(first);
    refreshPreview();
    EXPECT_EQ(service->sony().previewStatus(), QStringLiteral("The camera rejected the operation (PTP 2009)."));
    ASSERT_EQ(delivered.size(), 3);
    EXPECT_EQ(delivered[2], delivered[1]);
    EXPECT_EQ(described.size(), 1);

    // A larger picture is scaled to Full HD and described anew.
    show(cameraJpeg(2560, 1440, 2));
    refreshPreview();
    ASSERT_EQ(delivered.size(), 4);
    EXPECT_EQ(jpegPictureSize(delivered[3]), (JpegPictureSize{1920, 1080}));
    const KavroCameraPreviewInfo fullHD{1920, 1080, true, QStringLiteral("Full HD preview · 1920 × 1080")};
    EXPECT_EQ(service->previewInfo(), fullHD);
    EXPECT_EQ(described, (QList<KavroCameraPreviewInfo>{small, fullHD}));
    EXPECT_EQ(pictureReads(), 4);
}

TEST_F(LiveViewTest, PicturesAreConvertedOffTheWindowsThread)
{
    struct Case {
        const char* name;
        bool switchToLocal; // while the picture is converted
        int delivered;
    };
    const Case cases[] = {{"published on return", false, 1}, {"another camera chosen meanwhile", true, 0}};
    connectCamera();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delivered.clear();
        Access::setSource(*service, Source::sony);
        show(cameraJpeg(1280, 720, pictureReads()));
        const int reads = pictureReads();
        kavro::testing::WorkerPoolHold hold;
        const auto refreshing = launch(service->refreshSonyPreview());
        // The picture is read; its conversion waits for a worker while the
        // window's thread goes on.
        ASSERT_TRUE(spinUntil([&] { return pictureReads() == reads + 1 && !service->sony().isBusy(); }));
        QElapsedTimer waited;
        waited.start();
        spinUntil([&] { return waited.elapsed() >= 50; });
        EXPECT_FALSE(refreshing->done);
        EXPECT_TRUE(delivered.isEmpty());
        if (c.switchToLocal)
            Access::setSource(*service, Source::local);
        hold.release();
        ASSERT_TRUE(spinUntil([&] { return refreshing->done; }));
        EXPECT_EQ(delivered.size(), c.delivered);
    }
}

TEST_F(LiveViewTest, PicturesThatCannotBeShownPublishNothing)
{
    show(cameraJpeg(320, 240, 0));
    connectCamera();
    refreshPreview();
    ASSERT_EQ(delivered.size(), 1);
    const std::optional<KavroCameraPreviewInfo> shown = service->previewInfo();
    ASSERT_TRUE(shown);

    const QByteArray whole = cameraJpeg(320, 240, 1);
    const struct {
        const char* name;
        QByteArray jpeg;
    } cases[] = {
        {"wider than 8192", cameraJpeg(8193, 10, 0)},
        {"taller than 8192", cameraJpeg(10, 8193, 0)},
        {"not a picture", ptpsim::fakeJpeg(64)},
        {"cut short", whole.left(whole.size() / 2) + QByteArray("\xFF\xD9", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.jpeg.isEmpty());
        show(c.jpeg);
        refreshPreview();
        EXPECT_EQ(service->sony().previewJPEG(), c.jpeg); // the session has it
        EXPECT_EQ(delivered.size(), 1);
        EXPECT_EQ(described.size(), 1);
        EXPECT_EQ(service->previewInfo(), shown);
    }
}

} // namespace
} // namespace kavro::cameratest
