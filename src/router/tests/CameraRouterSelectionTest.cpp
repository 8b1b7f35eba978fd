// Choosing a remote camera: the two refusals, leaving the camera before,
// re-selection keeping a capture, the capture taken up from disk only for
// its own camera, project and route, the claim, capabilities and preview in
// order with the codec the route carries, and a claim failing midway.

#include "base/UuidText.h"
#include "router/tests/ControllerTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

VrelLinkPeer linkPeer(const QString& id, bool verified, bool h264)
{
    VrelLinkPeer peer;
    peer.id = id;
    peer.isConnected = true;
    peer.isAccountVerified = verified;
    peer.supportsSessionControl = true;
    peer.supportsH264Preview = h264;
    return peer;
}

class CameraRouterSelection : public ControllerFixture {
protected:
    void SetUp() override
    {
        ControllerFixture::SetUp();
        signIn(kAccount);
        runTask(router->activate());
        coordinator->setRole(KavroDeviceRole::control);
        camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            reply.cameraSourceName = QStringLiteral("Studio phone");
            reply.supportsTakeReview = true;
            reply.previewDetail = QStringLiteral("Camera detail");
            return std::optional<VrelV2PeerMessage>(reply);
        };
        camera[Kind::cameraPreview] = [](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
            reply.previewCodec = request.previewCodec;
            return std::optional<VrelV2PeerMessage>(reply);
        };
        scriptCamera();
    }

    void select(const QString& peer, const QUuid& project, bool wired)
    {
        runTask(router->selectCamera(peer, project, wired));
    }

    QList<Kind> sentKinds() const
    {
        QList<Kind> kinds;
        for (const VrelV2PeerMessage& message : wiredMessages())
            kinds.append(message.kind);
        return kinds;
    }

    void writeRecord(const QMap<QString, QString>& record) { writeFile("remote-capture.json", JsonWriter::encode(record)); }

    QMap<QString, QString> recordOf(const QString& peer, const QUuid& project, bool wired) const
    {
        return {{"account", kAccount},      {"capture", uuidUpperString(kCapture)},
                {"project", uuidUpperString(project)}, {"peer", peer},
                {"wired", wired ? "yes" : "no"}, {"stopped", "yes"}, {"object", "object-7"}};
    }
};

TEST_F(CameraRouterSelection, ANewCameraIsClaimedReadAndPreviewed)
{
    select(kCamera, kProject, true);
    EXPECT_EQ(sentKinds(), (QList<Kind>{Kind::claimCamera, Kind::cameraCapabilities, Kind::cameraPreview}));
    for (const FakeRouterWiredLink::SentRequest& request : wire.requests) {
        EXPECT_EQ(request.message.captureID, std::nullopt);
        EXPECT_EQ(request.timeoutSeconds, 20);
    }
    const VrelV2PeerMessage& preview = wire.requests.last().message;
    EXPECT_EQ(preview.previewEnabled, true);
    EXPECT_EQ(preview.previewCodec, QStringLiteral("jpeg"));
    EXPECT_EQ(router->selectedPeer(), kCamera);
    EXPECT_EQ(router->selectedProject(), kProject);
    EXPECT_TRUE(router->selectedWired());
    EXPECT_EQ(router->status(), QStringLiteral("Studio phone connected."));
    EXPECT_EQ(router->previewDetail(), QStringLiteral("Camera detail"));
    EXPECT_TRUE(router->remoteSupportsTakeReview());
    EXPECT_EQ(router->negotiatedRemoteCodec(), QStringLiteral("jpeg"));
    EXPECT_TRUE(router->watchRouteActive());
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->error(), std::nullopt);

    // Another camera: the first one's preview goes off first, then the
    // mirror starts empty until the new camera's state arrives.
    wire.requests.clear();
    camera.remove(Kind::cameraCapabilities);
    bool clearedBeforeClaim = false;
    camera[Kind::claimCamera] = [&](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        clearedBeforeClaim = !router->remoteSupportsTakeReview() && !router->previewDetail() && router->busy()
                             && !router->watchRouteActive();
        return std::optional<VrelV2PeerMessage>(reply);
    };
    select(QStringLiteral("second-camera"), kProject, true);
    ASSERT_EQ(wire.requests.size(), 4);
    EXPECT_EQ(wire.requests[0].message.kind, Kind::cameraPreview);
    EXPECT_EQ(wire.requests[0].message.previewEnabled, false);
    EXPECT_TRUE(clearedBeforeClaim);
    EXPECT_EQ(router->status(), QStringLiteral("Remote camera connected."));
    EXPECT_EQ(router->selectedPeer(), QStringLiteral("second-camera"));
}

TEST_F(CameraRouterSelection, RefusalsChangeNothingButTheError)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString peer;
        QUuid project;
        bool wired;
        const char* error;
    };
    const QUuid otherProject = QUuid::createUuid();
    const auto withCapture = [&] {
        access().select(kCamera, kProject, false);
        access().setCapture(kCapture);
    };
    const QList<Case> cases = {
        {"busy", [&] { access().setBusy(true); }, kCamera, kProject, false, KavroCameraRouter::kWaitBeforeSelectingText},
        {"controls applying", [&] { access().setControlsApplying(true); }, kCamera, kProject, false,
         KavroCameraRouter::kWaitBeforeSelectingText},
        {"another camera while a capture is out", withCapture, "other", kProject, false,
         KavroCameraRouter::kRecoverBeforeSelectingText},
        {"another project while a capture is out", withCapture, kCamera, otherProject, false,
         KavroCameraRouter::kRecoverBeforeSelectingText},
        {"the same device over USB while a capture is out", withCapture, kCamera, kProject, true,
         KavroCameraRouter::kRecoverBeforeSelectingText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access().select(std::nullopt, std::nullopt, false);
        access().setCapture(std::nullopt);
        access().setBusy(false);
        access().setControlsApplying(false);
        c.arrange();
        const std::optional<QString> peer = router->selectedPeer();
        const std::optional<QUuid> project = router->selectedProject();
        const bool busy = router->busy();
        wire.requests.clear();
        engine->sent.clear();
        select(c.peer, c.project, c.wired);
        EXPECT_EQ(router->error(), QString::fromUtf8(c.error));
        EXPECT_TRUE(wire.requests.isEmpty());
        EXPECT_TRUE(engine->sent.isEmpty());
        EXPECT_EQ(router->selectedPeer(), peer);
        EXPECT_EQ(router->selectedProject(), project);
        EXPECT_EQ(router->busy(), busy);
    }
}

TEST_F(CameraRouterSelection, ReselectingKeepsTheCaptureAndTheCameraState)
{
    select(kCamera, kProject, true);
    access().setCapture(kCapture);
    wire.requests.clear();
    // The camera's state stays until its new capabilities replace it.
    bool keptDuringClaim = false;
    camera[Kind::claimCamera] = [&](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        keptDuringClaim = router->remoteSupportsTakeReview() && router->previewDetail() == QStringLiteral("Camera detail");
        return std::optional<VrelV2PeerMessage>(reply);
    };
    select(kCamera, kProject, true);
    EXPECT_EQ(sentKinds(), (QList<Kind>{Kind::claimCamera, Kind::cameraCapabilities, Kind::cameraPreview}));
    EXPECT_TRUE(keptDuringClaim);
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_EQ(router->error(), std::nullopt);
}

TEST_F(CameraRouterSelection, TheCaptureOnDiskIsTakenUpOnlyForItsCameraProjectAndRoute)
{
    struct Case {
        const char* name;
        std::optional<QMap<QString, QString>> record; // none: no file
        QByteArray raw;                               // written instead when set
        bool restored;
    };
    QMap<QString, QString> lowerCaseProject = recordOf(kCamera, kProject, true);
    lowerCaseProject["project"] = uuidUpperString(kProject).toLower();
    QMap<QString, QString> notAUuid = recordOf(kCamera, kProject, true);
    notAUuid["capture"] = "capture-7";
    const QList<Case> cases = {
        {"this camera, project and route", recordOf(kCamera, kProject, true), {}, true},
        {"no record", std::nullopt, {}, false},
        {"another camera", recordOf("other", kProject, true), {}, false},
        {"another project", recordOf(kCamera, QUuid::createUuid(), true), {}, false},
        {"the nearby route", recordOf(kCamera, kProject, false), {}, false},
        {"the project in lower case", lowerCaseProject, {}, false},
        {"a capture that is no UUID", notAUuid, {}, false},
        {"an empty record", QMap<QString, QString>(), {}, false},
        {"not a record", std::nullopt, "[1, 2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access().select(std::nullopt, std::nullopt, false);
        access().setCapture(std::nullopt);
        access().setStopped(false, std::nullopt, std::nullopt);
        QFile::remove(router->remoteCaptureURL());
        if (c.record)
            writeRecord(*c.record);
        else if (!c.raw.isEmpty())
            writeFile("remote-capture.json", c.raw);
        wire.requests.clear();
        select(kCamera, kProject, true);
        // The claim goes out either way.
        EXPECT_EQ(sentKinds().value(0), Kind::claimCamera);
        EXPECT_EQ(router->remoteCaptureID(), c.restored ? std::optional<QUuid>(kCapture) : std::nullopt);
        EXPECT_EQ(router->remoteTakeStopped(), c.restored);
        EXPECT_EQ(router->remoteStoppedObjectID(), c.restored ? std::optional<QString>("object-7") : std::nullopt);
    }
}

TEST_F(CameraRouterSelection, ThePreviewCodecIsTheBestTheRouteCarries)
{
    struct Case {
        const char* name;
        bool wired;
        std::function<void()> arrange;
        std::optional<QString> answered; // the camera's codec; none: it names none
        QString asked;
        QString negotiated;
        bool notice;
    };
    const auto usbH264 = [&] { wire.h264Preview = true; };
    const QList<Case> cases = {
        {"USB with H.264", true, usbH264, "h264", "h264", "h264", false},
        {"USB without H.264", true, [] {}, "jpeg", "jpeg", "jpeg", false},
        {"USB with H.264, camera answers JPEG", true, usbH264, "jpeg", "h264", "jpeg", true},
        {"USB with H.264, camera names no codec", true, usbH264, std::nullopt, "h264", "jpeg", false},
        {"nearby verified with H.264", false,
         [&] { linkEngine.rows = {linkPeer(kCamera, true, true)}; }, "h264", "h264", "h264", false},
        {"nearby not verified but advertising H.264", false,
         [&] { linkEngine.rows = {linkPeer(kCamera, false, true), linkPeer(kCamera, true, false)}; }, "jpeg",
         "jpeg", "jpeg", false},
        {"nearby without a peer row", false, [] {}, "jpeg", "jpeg", "jpeg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access().select(std::nullopt, std::nullopt, false);
        wire.h264Preview = false;
        linkEngine.rows.clear();
        c.arrange();
        QString asked;
        const auto answer = [&](const VrelV2PeerMessage& request) {
            VrelV2PeerMessage reply = okReply(request);
            if (request.kind == Kind::cameraCapabilities)
                reply.previewDetail = QStringLiteral("Camera detail");
            if (request.kind == Kind::cameraPreview) {
                asked = request.previewCodec.value_or(QString());
                reply.previewCodec = c.answered;
            }
            return reply;
        };
        if (c.wired) {
            wire.respond = [&](const VrelV2PeerMessage& request) -> std::optional<VrelV2PeerMessage> {
                return answer(request);
            };
            select(kCamera, kProject, true);
        } else {
            // The camera answers each request over the nearby link as it is sent.
            engine->sent.clear();
            auto done = std::make_shared<bool>(false);
            [](QCoro::Task<void> task, std::shared_ptr<bool> finished) -> QCoro::Task<void> {
                co_await task;
                *finished = true;
            }(router->selectCamera(kCamera, kProject, false), done);
            for (qsizetype i = 0; i < engine->sent.size() && !*done; ++i) {
                engine->onSessionMessage(answer(engine->sent[i].first), kCamera);
                drainEvents();
            }
            ASSERT_TRUE(*done);
        }
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(router->negotiatedRemoteCodec(), c.negotiated);
        EXPECT_EQ(router->previewDetail(), c.notice ? QString::fromUtf8(KavroCameraRouter::kJpegPreviewNoticeText)
                                                    : QStringLiteral("Camera detail"));
        EXPECT_EQ(router->error(), std::nullopt);
    }
}

TEST_F(CameraRouterSelection, AClaimFailingMidwayIsPublishedAndNothingUndone)
{
    writeRecord(recordOf(kCamera, kProject, true));
    camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::timeout();
    };
    select(kCamera, kProject, true);
    EXPECT_EQ(sentKinds(), (QList<Kind>{Kind::claimCamera, Kind::cameraCapabilities}));
    EXPECT_EQ(router->error(), VrelV2PeerFailure::timeout().message());
    EXPECT_FALSE(router->busy());
    EXPECT_FALSE(router->watchRouteActive());
    EXPECT_EQ(router->selectedPeer(), kCamera);
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_EQ(router->status(), QString());

    // A refusal's sentence from the camera reaches the error as it is.
    camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::rejected("<b>Camera</b> is busy.");
    };
    select(kCamera, kProject, true);
    EXPECT_EQ(router->error(), QStringLiteral("<b>Camera</b> is busy."));
}

TEST_F(CameraRouterSelection, AReturningNearbyCameraIsSelectedAgain)
{
    access().select(kCamera, kProject, false);
    access().setCapture(kCapture);
    engine->sent.clear();
    coordinator->onCameraPeerConnected(kCamera);
    drainEvents();
    ASSERT_FALSE(engine->sent.isEmpty());
    EXPECT_EQ(engine->sent.first().first.kind, Kind::claimCamera);
    EXPECT_TRUE(router->busy());
    engine->onSessionPeerDisconnected(kCamera);
    drainEvents();
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
}

} // namespace
} // namespace kavro::testing
