// The controller's mirror of the selected camera, written from its replies,
// and leaving a camera: the preview-off request sent once, its failure
// ignored, the received preview cleared after it.

#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "media/tests/H264TestSupport.h"
#include "preview/KavroLinkPreviewRelay.h"
#include "router/tests/ControllerTestSupport.h"
#include "testing/MemoryLinkConnection.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Orientation = KavroRecordingOrientation;

// Tests the controller side of KavroCameraRouter through ControllerFixture. applyRemoteState
// copies each camera reply into the router's mirror of the remote camera, and a change of source
// restarts the preview. leaveRemoteCamera stops the fast H.264 receiver and the watch route at
// once, sends one cameraPreview request with the preview disabled, and clears the received picture
// and the rate measurements only after the answer or a failure; a router destroyed during the wait
// is left alone. trackLeaving sets a shared flag when the leaving task ends, so a test can check
// state both before and after the camera's reply, and smallJpeg supplies a real 320×240 JPEG
// preview frame.
QCoro::Task<void> trackLeaving(QCoro::Task<void> leaving, std::shared_ptr<bool> done)
{
    co_await leaving;
    *done = true;
}

QByteArray smallJpeg()
{
    // A synthetic 320×240 picture is scaled to I420 planes and then encoded as JPEG at quality 80;
    // a failed scale is recorded as a test failure.
    PixelBufferScaler scaler;
    I420Planes planes;
    EXPECT_TRUE(scaler.scaleToI420(h264test::syntheticPicture(320, 240, 0), 320, 240, planes));
    JpegEncoder encoder;
    return encoder.encodeI420(planes, 80);
}

class CameraRouterRemoteState : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        // Selects the camera before the role and the relay are set up.
        selectCamera(false);
        coordinator->setRole(KavroDeviceRole::control);
        // The relay is authorized for this account and camera until 3600 seconds after the test's
        // start time.
        relay->authorize(kAccount, kCamera, QUuid::createUuid(), kCoordinatorTestNow + 3600, true);
        // The link engine's session for kCamera carries previews through this relay.
        linkEngine.sessions.insert(kCamera, {true, true, relay});
    }

    // A JPEG preview on show and an H.264 receiver registered.
    void showPreview()
    {
        // Two frames one clock second apart, so that both a preview and a measured frame rate
        // exist.
        clock.advance(1);
        coordinator->onCameraPreview(kProject, jpeg, kCamera);
        clock.advance(1);
        coordinator->onCameraPreview(kProject, jpeg, kCamera);
        ASSERT_TRUE(router->remotePreview());
        ASSERT_TRUE(router->measuredPreviewFPS());
        // An H.264 codec and an active watch route are set before startFastPreview is expected to
        // create a receiver.
        access().setNegotiatedCodec("h264");
        access().setWatchRouteActive(true);
        router->startFastPreview();
        ASSERT_TRUE(router->fastPreviewReceiver());
    }

    // Checks that the watch route, the receiver, the codec, the picture, the rate meter and the
    // received size are all reset and that a new generation has begun, while the selected project
    // stays unchanged.
    void expectPreviewLetGo(const QUuid& generationBefore)
    {
        EXPECT_FALSE(router->watchRouteActive());
        EXPECT_EQ(router->fastPreviewReceiver(), nullptr);
        EXPECT_EQ(router->negotiatedRemoteCodec(), QStringLiteral("jpeg"));
        EXPECT_EQ(router->remotePreview(), std::nullopt);
        EXPECT_NE(router->previewGeneration(), generationBefore);
        EXPECT_EQ(router->measuredPreviewFPS(), std::nullopt);
        EXPECT_EQ(router->previewRateMeter().windowStart, std::nullopt);
        EXPECT_EQ(router->previewRateMeter().frameCount, 0);
        EXPECT_EQ(router->receivedPreviewWidth(), std::nullopt);
        EXPECT_EQ(router->receivedPreviewHeight(), std::nullopt);
        // The caller chooses the next selection.
        EXPECT_EQ(router->selectedProject(), kProject);
    }

    const QByteArray jpeg = smallJpeg();
    // One queue is shared by the memory connection and the relay, so the relay sees what the
    // connection sends.
    std::shared_ptr<ManualLinkQueue> queue = std::make_shared<ManualLinkQueue>();
    // The relay's clock starts at the test's start time, the same base used for the authorization
    // expiry.
    std::shared_ptr<ManualClock> relayClock =
        std::make_shared<ManualClock>(Date::fromTimeIntervalSince1970(double(kCoordinatorTestNow)));
    std::shared_ptr<KavroLinkPreviewRelay> relay =
        KavroLinkPreviewRelay::create(std::make_shared<MemoryLinkConnection>(queue), queue, relayClock);
};

TEST_F(CameraRouterRemoteState, EveryFieldFollowsEachReply)
{
    VrelV2CaptureControls controls;
    controls.iso = 400;
    VrelV2CameraCapabilities capabilities;
    capabilities.lens = QStringLiteral("wide");
    KavroSonySettingSnapshot iso;
    iso.label = QStringLiteral("ISO");
    iso.current = QStringLiteral("800");

    VrelV2PeerMessage sony = VrelV2PeerMessage::make(kProject, deviceID, Kind::response);
    sony.supportsTakeReview = true;
    sony.cameraSource = QStringLiteral("sony");
    sony.controls = controls;
    sony.camera = capabilities;
    sony.sonySettings = QList<KavroSonySettingSnapshot>{iso};
    sony.cameraSourceName = QStringLiteral("Studio <b>A7</b>");
    sony.recordingOrientation = QStringLiteral("portrait");
    // sideways is not in the expected mirror, so unrecognized orientation texts are dropped from
    // the supported list.
    sony.supportedRecordingOrientations = QStringList{"landscape", "sideways", "portrait"};
    sony.previewDetail = QStringLiteral("Full HD preview \u00B7 1920 \u00D7 1080");

    VrelV2PeerMessage bare = VrelV2PeerMessage::make(kProject, deviceID, Kind::response);
    VrelV2PeerMessage unknownOrientation = sony;
    // Portrait with a capital letter does not match, so the mirror's orientation becomes
    // std::nullopt while the source stays sony.
    unknownOrientation.recordingOrientation = QStringLiteral("Portrait");
    unknownOrientation.supportsTakeReview = false;

    struct Mirror {
        bool takeReview;
        QString source;
        std::optional<VrelV2CaptureControls> controls;
        std::optional<VrelV2CameraCapabilities> capabilities;
        QList<KavroSonySettingSnapshot> sony;
        QString name;
        std::optional<Orientation> orientation;
        QList<Orientation> supported;
        std::optional<QString> detail;
    };
    struct Step {
        const char* name;
        VrelV2PeerMessage reply;
        Mirror mirror;
        bool sourceChanged;
    };
    const Mirror sonyMirror{true, "sony", controls, capabilities, {iso}, "Studio <b>A7</b>", Orientation::portrait,
                            {Orientation::landscape, Orientation::portrait}, sony.previewDetail};
    Mirror unknownMirror = sonyMirror;
    unknownMirror.takeReview = false;
    unknownMirror.orientation.reset();
    // A reply without camera state resets the mirror to the local source, the name Remote camera
    // and empty or absent fields.
    const Mirror bareMirror{false, "local", std::nullopt, std::nullopt, {}, "Remote camera", std::nullopt, {},
                            std::nullopt};
    const QList<Step> steps = {
        {"a Sony camera", sony, sonyMirror, true},
        {"the same source again", unknownOrientation, unknownMirror, false},
        {"a reply without camera state", bare, bareMirror, true},
        {"still nothing", bare, bareMirror, false},
    };

    showPreview();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // A fresh frame before each step, so a step that keeps the source must still show this
        // picture afterwards.
        coordinator->onCameraPreview(kProject, jpeg, kCamera);
        const QUuid generation = router->previewGeneration();
        const std::shared_ptr<KavroH264PreviewReceiver> receiver = router->fastPreviewReceiver();
        ASSERT_TRUE(receiver);
        router->applyRemoteState(step.reply);

        const Mirror& m = step.mirror;
        EXPECT_EQ(router->remoteSupportsTakeReview(), m.takeReview);
        EXPECT_EQ(router->remoteSource(), m.source);
        EXPECT_EQ(router->remoteControls(), m.controls);
        EXPECT_EQ(router->remoteCapabilities(), m.capabilities);
        EXPECT_EQ(router->remoteSonySettings(), m.sony);
        EXPECT_EQ(router->remoteName(), m.name);
        EXPECT_EQ(router->remoteOrientation(), m.orientation);
        EXPECT_EQ(router->supportedRemoteOrientations(), m.supported);
        EXPECT_EQ(router->previewDetail(), m.detail);
        if (step.sourceChanged) {
            // Another stream: the old preview is gone and the fast preview starts again.
            EXPECT_NE(router->previewGeneration(), generation);
            EXPECT_EQ(router->remotePreview(), std::nullopt);
            EXPECT_FALSE(receiver->isActive());
            ASSERT_TRUE(router->fastPreviewReceiver());
            EXPECT_NE(router->fastPreviewReceiver(), receiver);
            EXPECT_TRUE(router->fastPreviewReceiver()->isActive());
        } else {
            EXPECT_EQ(router->previewGeneration(), generation);
            EXPECT_EQ(router->remotePreview(), jpeg);
            EXPECT_EQ(router->fastPreviewReceiver(), receiver);
        }
    }
}

TEST_F(CameraRouterRemoteState, LeavingAsksThePreviewOffOnceAndClearsAfterTheAnswer)
{
    showPreview();
    const QUuid generation = router->previewGeneration();
    const std::shared_ptr<KavroH264PreviewReceiver> receiver = router->fastPreviewReceiver();
    auto done = std::make_shared<bool>(false);
    // Not awaited: the task runs until it waits for the camera's answer, so the state below is the
    // state during the wait.
    trackLeaving(router->leaveRemoteCamera(), done);

    // The receiver goes at once; the picture stays until the camera answers.
    EXPECT_FALSE(receiver->isActive());
    EXPECT_EQ(router->fastPreviewReceiver(), nullptr);
    EXPECT_EQ(router->negotiatedRemoteCodec(), QStringLiteral("jpeg"));
    EXPECT_FALSE(router->watchRouteActive());
    EXPECT_FALSE(*done);
    EXPECT_EQ(router->remotePreview(), jpeg);

    // Exactly one message is sent to kCamera: a cameraPreview for the selected project with
    // previewEnabled set to false.
    ASSERT_EQ(engine->sent.size(), 1);
    const VrelV2PeerMessage& sent = engine->sent.first().first;
    VrelV2PeerMessage expected = VrelV2PeerMessage::make(kProject, deviceID, Kind::cameraPreview);
    // make creates a new id, so the sent id is copied into the expected message before comparing.
    expected.id = sent.id;
    expected.previewEnabled = false;
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(engine->sent.first().second, kCamera);

    // An ok reply followed by a drain of the event queue lets the leaving task finish.
    engine->onSessionMessage(okReply(sent), kCamera);
    drainEvents();
    EXPECT_TRUE(*done);
    expectPreviewLetGo(generation);
    // Nothing further is sent, and the camera stays selected.
    EXPECT_EQ(engine->sent.size(), 1);
    EXPECT_EQ(router->selectedPeer(), kCamera);
}

TEST_F(CameraRouterRemoteState, LeavingIgnoresTheCamerasFailureAndNeedsNoCamera)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        qsizetype sent;
    };
    const QList<Case> cases = {
        {"refused over USB",
         [&] {
             access().select(kCamera, kProject, true);
             wire.respond = [](const VrelV2PeerMessage&) -> std::optional<VrelV2PeerMessage> {
                 throw VrelV2PeerFailure::rejected("USB camera rejected the action.");
             };
         },
         1},
        {"timed out over USB",
         [&] {
             access().select(kCamera, kProject, true);
             wire.respond = [](const VrelV2PeerMessage&) -> std::optional<VrelV2PeerMessage> {
                 throw VrelV2PeerFailure::timeout();
             };
         },
         1},
        {"signed out", [&] { access().select(kCamera, kProject, true); signOut(); }, 0},
        {"no camera selected", [&] { access().select(std::nullopt, kProject, true); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(kAccount);
        access().select(kCamera, kProject, false);
        showPreview();
        // Drops the wire requests of earlier cases, so the count checked below belongs to this
        // case alone.
        wire.requests.clear();
        c.arrange();
        const QUuid generation = router->previewGeneration();
        runTask(router->leaveRemoteCamera());
        EXPECT_EQ(wire.requests.size(), c.sent);
        expectPreviewLetGo(generation);
        EXPECT_EQ(router->error(), std::nullopt);
    }
}

TEST_F(CameraRouterRemoteState, ARouterGoneDuringTheWaitIsLeftAlone)
{
    // The camera is selected over the wire, so the preview-off request waits in wire.requests
    // until it is resolved by hand.
    access().select(kCamera, kProject, true);
    auto done = std::make_shared<bool>(false);
    trackLeaving(router->leaveRemoteCamera(), done);
    ASSERT_EQ(wire.requests.size(), 1);
    // The router is destroyed while the request is pending; resolving the request afterwards must
    // still let the leaving task finish.
    router.reset();
    wire.requests.first().waiter->resolve(okReply(wire.requests.first().message));
    EXPECT_TRUE(*done);
}

} // namespace
} // namespace kavro::testing
