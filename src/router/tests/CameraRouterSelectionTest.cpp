// Choosing a remote camera: the two refusals, leaving the camera before,
// re-selection keeping a capture, the capture taken up from disk only for
// its own camera, project and route, the claim, capabilities and preview in
// order with the codec the route carries, and a claim failing midway.

#include "base/UuidText.h"
#include "router/tests/ControllerTestSupport.h"

#include <stdexcept>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// This builds a connected nearby-link row that supports session control. Only account verification
// and H.264 preview vary.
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
        // The router starts with a signed-in account, is activated and has the control role. The
        // scripted camera answers capabilities with a name, take review and a preview detail, and
        // answers preview by echoing the codec it was asked for.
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
        // Tests later change entries in camera after this call, and those changes take effect, so
        // entries are looked up as each request arrives.
        scriptCamera();
    }

    void select(const QString& peer, const QUuid& project, bool wired)
    {
        // runTask waits for the whole selection to finish before returning.
        runTask(router->selectCamera(peer, project, wired));
    }

    // These are the kinds of the wired messages, in the order they were sent.
    QList<Kind> sentKinds() const
    {
        QList<Kind> kinds;
        for (const VrelV2PeerMessage& message : wiredMessages())
            kinds.append(message.kind);
        return kinds;
    }

    // The record goes to remote-capture.json in the fixture folder, the file a selection reads
    // back from.
    void writeRecord(const QMap<QString, QString>& record) { writeFile("remote-capture.json", JsonWriter::encode(record)); }

    // This is a record that can be taken up. The capture and project are upper-case UUID text,
    // stopped is "yes" and the object is "object-7", which is why a restored record makes
    // remoteTakeStopped true.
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
    // A fresh selection sends three requests over USB: claim, then capabilities, then preview.
    EXPECT_EQ(sentKinds(), (QList<Kind>{Kind::claimCamera, Kind::cameraCapabilities, Kind::cameraPreview}));
    for (const FakeRouterWiredLink::SentRequest& request : wire.requests) {
        EXPECT_EQ(request.message.captureID, std::nullopt);
        // None of the selection's requests carries a capture, and each has a timeout of 20
        // seconds.
        EXPECT_EQ(request.timeoutSeconds, 20);
    }
    const VrelV2PeerMessage& preview = wire.requests.last().message;
    EXPECT_EQ(preview.previewEnabled, true);
    // The codec is "jpeg" because the USB link does not report H.264 in this test.
    EXPECT_EQ(preview.previewCodec, QStringLiteral("jpeg"));
    EXPECT_EQ(router->selectedPeer(), kCamera);
    EXPECT_EQ(router->selectedProject(), kProject);
    EXPECT_TRUE(router->selectedWired());
    // The status is built from the capabilities' cameraSourceName.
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
    // Without the capabilities entry, the second camera sends no source name or take review, so
    // the status below falls back to "Remote camera connected."
    camera.remove(Kind::cameraCapabilities);
    bool clearedBeforeClaim = false;
    // The claim hook samples the router while the new claim is in flight. The old camera's state
    // must already be cleared, the router busy and the watch route off.
    camera[Kind::claimCamera] = [&](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        clearedBeforeClaim = !router->remoteSupportsTakeReview() && !router->previewDetail() && router->busy()
                             && !router->watchRouteActive();
        return std::optional<VrelV2PeerMessage>(reply);
    };
    select(QStringLiteral("second-camera"), kProject, true);
    // There are four requests: preview-off to the old camera first, then claim, capabilities and
    // preview to the new one.
    ASSERT_EQ(wire.requests.size(), 4);
    EXPECT_EQ(wire.requests[0].message.kind, Kind::cameraPreview);
    EXPECT_EQ(wire.requests[0].message.previewEnabled, false);
    EXPECT_TRUE(clearedBeforeClaim);
    EXPECT_EQ(router->status(), QStringLiteral("Remote camera connected."));
    EXPECT_EQ(router->selectedPeer(), QStringLiteral("second-camera"));
}

// A camera calls its own camera "This device" when it knows no better; the
// Control names that camera by the device it is, as the nearby link knows
// it once verified, and leaves every other name as the camera gives it.
TEST_F(CameraRouterSelection, ACamerasOwnCameraIsNamedByItsDevice)
{
    // named gives kCamera's row a name and no H.264. verified decides whether the router may use
    // that name.
    const auto named = [](const QString& name, bool verified) {
        VrelLinkPeer peer = linkPeer(kCamera, verified, false);
        peer.name = name;
        return peer;
    };
    struct Case {
        const char* name;
        QString source;
        QString sourceName;
        QList<VrelLinkPeer> peers;
        QString status;
    };
    // Only "local" with the name "This device" and a verified, named row for that camera gives the
    // device's name. A maker's name, a "sony" source, an unverified or unnamed row, or no row
    // leaves the camera's own name.
    const QList<Case> cases = {
        {"its own camera, the device known", "local", "This device", {named("studio-camera", true)},
         "studio-camera connected."},
        {"its own camera, the device not verified", "local", "This device", {named("studio-camera", false)},
         "This device connected."},
        {"its own camera, no such device nearby", "local", "This device", {}, "This device connected."},
        {"its own camera, the device without a name", "local", "This device", {named("", true)},
         "This device connected."},
        {"its own camera named by its maker", "local", "Desk Camera", {named("studio-camera", true)},
         "Desk Camera connected."},
        {"a Sony camera on it", "sony", "This device", {named("studio-camera", true)}, "This device connected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows are set before selecting, because the name is resolved when the capabilities
        // arrive.
        linkEngine.rows = c.peers;
        camera[Kind::cameraCapabilities] = [&c](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            reply.cameraSource = c.source;
            reply.cameraSourceName = c.sourceName;
            reply.supportsTakeReview = true;
            return std::optional<VrelV2PeerMessage>(reply);
        };
        select(kCamera, kProject, true);
        EXPECT_EQ(router->status(), c.status);
        EXPECT_EQ(router->error(), std::nullopt);
    }
}

// Operations that run while a selection gives the thread up. REC while the
// old camera is being left: the capture stays with that camera, which stays
// selected (before, the switch went ahead and left it recording out of
// reach). An orientation change started then and ending during the new
// camera's claim: the router stays busy until the claim ends (before, the
// change cleared the shared flag and reopened REC and selection mid-claim).
TEST_F(CameraRouterSelection, OperationsDuringASwitchNeitherStrandACaptureNorReopenTheRouter)
{
    struct Running {
        bool done = false;
        std::exception_ptr failure;
    };
    // The wrapper coroutine runs until the task first suspends and then returns, so the test keeps
    // going while the operation waits. done and any exception are recorded when it finishes.
    const auto launch = [](QCoro::Task<void> task) {
        auto running = std::make_shared<Running>();
        [](QCoro::Task<void> t, std::shared_ptr<Running> r) -> QCoro::Task<void> {
            try {
                co_await t;
            } catch (...) {
                r->failure = std::current_exception();
            }
            r->done = true;
        }(std::move(task), running);
        return running;
    };
    // This returns the first unanswered request of a kind, and when preview is given it must also
    // match previewEnabled. The pointer goes into wire.requests.
    const auto openRequest = [&](Kind kind, std::optional<bool> preview = std::nullopt) -> FakeRouterWiredLink::SentRequest* {
        for (FakeRouterWiredLink::SentRequest& request : wire.requests) {
            if (request.message.kind == kind && !request.waiter->isDone()
                && (!preview || request.message.previewEnabled == preview))
                return &request;
        }
        return nullptr;
    };
    const QString next = QStringLiteral("second-camera");

    struct Case {
        const char* name;
        // Runs while the old camera's preview-off waits; returns the operation.
        std::function<std::shared_ptr<Running>()> during;
        // Runs after the preview-off was answered; checks the state.
        std::function<void(const std::shared_ptr<Running>& operation, const std::shared_ptr<Running>& selecting)> then;
    };
    // Each case starts an operation while the switch waits on the old camera's preview-off, then
    // answers that request and checks where everything ends up.
    const QList<Case> cases = {
        {"REC during a switch",
         [&] { return launch(router->startRemoteRecording(kCapture)); },
         [&](const std::shared_ptr<Running>& rec, const std::shared_ptr<Running>& selecting) {
             // Both tasks must end. REC succeeds on the old camera, while the switch is refused
             // with the recover text and never claims the next camera.
             ASSERT_TRUE(spinUntil([&] { return rec->done && selecting->done; }));
             EXPECT_FALSE(rec->failure);
             EXPECT_EQ(router->remoteCaptureID(), kCapture);
             EXPECT_EQ(router->selectedPeer(), kCamera);
             EXPECT_EQ(router->error(), QString::fromUtf8(KavroCameraRouter::kRecoverBeforeSelectingText));
             EXPECT_EQ(openRequest(Kind::claimCamera), nullptr) << "the other camera was never claimed";
             EXPECT_FALSE(router->busy());
         }},
        {"orientation during a claim",
         [&] {
             // Returning nullopt leaves a request unanswered, so the orientation request and the
             // new claim stay open until the test resolves them.
             camera[Kind::cameraOrientation] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) {
                 return std::optional<VrelV2PeerMessage>();
             };
             camera[Kind::claimCamera] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) {
                 return std::optional<VrelV2PeerMessage>();
             };
             return launch(router->setRemoteOrientation(KavroRecordingOrientation::landscape));
         },
         [&](const std::shared_ptr<Running>& orientation, const std::shared_ptr<Running>& selecting) {
             // The test waits for the new camera's claim to open, then answers the old camera's
             // orientation while that claim is still in flight.
             ASSERT_TRUE(spinUntil([&] { return openRequest(Kind::claimCamera) != nullptr; }));
             // The old camera's answer arrives during the new camera's claim.
             FakeRouterWiredLink::SentRequest* turning = openRequest(Kind::cameraOrientation);
             ASSERT_NE(turning, nullptr);
             VrelV2PeerMessage turned = okReply(turning->message);
             turned.recordingOrientation = QStringLiteral("landscape");
             turning->waiter->resolve(turned);
             ASSERT_TRUE(spinUntil([&] { return orientation->done; }));
             // The orientation change has finished, but the router stays busy because the claim
             // owns it.
             EXPECT_TRUE(router->busy()) << "the claim still runs";
             EXPECT_FALSE(selecting->done);
             // Once the hook is removed, the open claim is answered by hand so that the selection
             // can finish.
             camera.remove(Kind::claimCamera);
             openRequest(Kind::claimCamera)->waiter->resolve(okReply(openRequest(Kind::claimCamera)->message));
             ASSERT_TRUE(spinUntil([&] { return selecting->done; }));
             EXPECT_EQ(router->selectedPeer(), next);
             EXPECT_FALSE(router->busy());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.remove(Kind::cameraOrientation);
        camera.remove(Kind::claimCamera);
        // Each pass resets the hooks: REC reports recording, and the capabilities offer both
        // orientations so that landscape is allowed.
        camera[Kind::cameraStart] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            reply.recording = true;
            return std::optional<VrelV2PeerMessage>(reply);
        };
        camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
            reply.supportsTakeReview = true;
            reply.recordingOrientation = QStringLiteral("portrait");
            reply.supportedRecordingOrientations = QStringList{QStringLiteral("portrait"), QStringLiteral("landscape")};
            return std::optional<VrelV2PeerMessage>(reply);
        };
        // A record left by the earlier case is deleted so that this selection takes up no capture
        // from disk.
        if (captureRecord())
            removeFile(folder() + QStringLiteral("/remote-capture.json"));
        access().setCapture(std::nullopt);
        // The capture and selection are cleared directly, without requests, so select() makes a
        // fresh claim of kCamera.
        access().select(std::nullopt, std::nullopt, false);
        select(kCamera, kProject, true);
        ASSERT_FALSE(router->busy());
        ASSERT_EQ(router->selectedPeer(), kCamera);

        // The old camera's preview-off stays open until the operation is under way.
        camera[Kind::cameraPreview] = [](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
            // Only preview-off is left unanswered, which keeps the switch suspended while leaving
            // the old camera.
            if (request.previewEnabled == false)
                return std::optional<VrelV2PeerMessage>();
            reply.previewCodec = request.previewCodec;
            return std::optional<VrelV2PeerMessage>(reply);
        };
        wire.requests.clear();
        // wire.requests was cleared just before, so the open preview-off found next belongs to
        // this switch.
        const std::shared_ptr<Running> selecting = launch(router->selectCamera(next, kProject, true));
        FakeRouterWiredLink::SentRequest* leaving = openRequest(Kind::cameraPreview, false);
        ASSERT_NE(leaving, nullptr);
        const std::shared_ptr<Running> operation = c.during();
        // The request is looked up again because during() may add requests, and appending to a
        // QList can move its elements.
        leaving = openRequest(Kind::cameraPreview, false);
        leaving->waiter->resolve(okReply(leaving->message));
        c.then(operation, selecting);
    }
}

// A route may fail with any exception, not only the link's own errors: the
// selection and the STOP still end, let the router go and say why, and the
// take's STOP is marked failed so it can be pressed again.
TEST_F(CameraRouterSelection, AFailureOfAnyKindEndsTheOperationAndReleasesTheRouter)
{
    camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.supportsTakeReview = true;
        reply.recordingOrientation = QStringLiteral("portrait");
        reply.supportedRecordingOrientations = QStringList{QStringLiteral("portrait")};
        return std::optional<VrelV2PeerMessage>(reply);
    };
    camera[Kind::cameraStart] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.recording = true;
        return std::optional<VrelV2PeerMessage>(reply);
    };
    // broken throws a plain std::runtime_error rather than a VrelV2PeerFailure.
    const auto broken = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw std::runtime_error("The route broke.");
    };

    // Selecting: the claim's route breaks.
    camera[Kind::claimCamera] = broken;
    // The selection's task ends without an exception, and the exception's message goes to error().
    EXPECT_FALSE(failureOf(router->selectCamera(kCamera, kProject, true)));
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->error(), QStringLiteral("The route broke."));

    // STOP of a take: the finalize's route breaks.
    camera.remove(Kind::claimCamera);
    select(kCamera, kProject, true);
    ASSERT_FALSE(failureOf(router->startRemoteRecording(kCapture)));
    camera[Kind::cameraFinalize] = broken;
    // The STOP task does end with the failure, yet the router is released, the capture kept and
    // the collection progress marked failed with the same text.
    EXPECT_TRUE(failureOf(router->stopRemoteRecording(kProject)));
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    ASSERT_TRUE(router->originalCollectionProgress());
    EXPECT_EQ(router->originalCollectionProgress()->phase, KavroOriginalCollectionProgress::Phase::failed);
    EXPECT_EQ(router->originalCollectionProgress()->detail, QStringLiteral("The route broke."));
}

// A failure's sentence does not outlive the next operation: it goes when
// an operation starts (its request already leaves without it) and stays
// gone when it succeeds. One take, step by step.
TEST_F(CameraRouterSelection, EachOperationClearsAnEarlierFailure)
{
    camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.supportsTakeReview = true;
        reply.recordingOrientation = QStringLiteral("portrait");
        reply.supportedRecordingOrientations = QStringList{QStringLiteral("portrait"), QStringLiteral("landscape")};
        return std::optional<VrelV2PeerMessage>(reply);
    };
    camera[Kind::cameraOrientation] = [](const VrelV2PeerMessage& request, VrelV2PeerMessage reply) {
        reply.supportsTakeReview = true;
        reply.recordingOrientation = request.recordingOrientation;
        reply.supportedRecordingOrientations = QStringList{QStringLiteral("portrait"), QStringLiteral("landscape")};
        return std::optional<VrelV2PeerMessage>(reply);
    };
    camera[Kind::cameraStart] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.recording = true;
        return std::optional<VrelV2PeerMessage>(reply);
    };
    camera[Kind::cameraFinalize] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.recording = false;
        reply.captureFinalized = true;
        reply.originalObjectID = QStringLiteral("object-7");
        return std::optional<VrelV2PeerMessage>(reply);
    };
    camera[Kind::cameraRetake] = [](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        reply.recording = false;
        reply.captureRetired = true;
        return std::optional<VrelV2PeerMessage>(reply);
    };
    // The hooks above let the cases run as one take in order: orientation, REC, STOP (finalize
    // with object-7) and Start Over (retake).
    select(kCamera, kProject, true);
    ASSERT_EQ(router->error(), std::nullopt);

    struct Case {
        const char* name;
        std::function<QCoro::Task<void>()> operation;
    };
    const QList<Case> cases = {
        {"selecting again", [&] { return router->selectCamera(kCamera, kProject, true); }},
        {"orientation", [&] { return router->setRemoteOrientation(KavroRecordingOrientation::landscape); }},
        {"REC", [&] { return router->startRemoteRecording(kCapture); }},
        {"STOP", [&] { return router->stopRemoteRecording(kProject); }},
        {"Start Over", [&] { return router->startOverRemote(kProject); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An error is set before each operation, so each case starts from an earlier failure.
        router->setError(QStringLiteral("An earlier failure."));
        wire.requests.clear();
        // "not sent" marks that no request has gone out yet. The first request to leave records
        // the router's error at that moment.
        std::optional<QString> errorWhenSent = QStringLiteral("not sent");
        // The wrapper calls the current responder and is swapped back out after the operation.
        const auto respond = wire.respond;
        wire.respond = [&, respond](const VrelV2PeerMessage& request) {
            if (errorWhenSent == QStringLiteral("not sent"))
                errorWhenSent = router->error();
            return respond(request);
        };
        runTask(c.operation());
        wire.respond = respond;
        // The error was already gone when the first request left, and no later step brought it
        // back.
        EXPECT_EQ(errorWhenSent, std::nullopt);
        EXPECT_EQ(router->error(), std::nullopt);
    }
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
    // withCapture leaves a capture out on kCamera over the nearby route for kProject.
    const auto withCapture = [&] {
        access().select(kCamera, kProject, false);
        access().setCapture(kCapture);
    };
    // A busy router or applying controls gives the wait text. With a capture out, any change of
    // camera, project or route, even the same device over USB, gives the recover text.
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
        // The state is reset directly through access(), so no request is counted against the case.
        access().select(std::nullopt, std::nullopt, false);
        access().setCapture(std::nullopt);
        access().setBusy(false);
        access().setControlsApplying(false);
        c.arrange();
        // These are snapshots taken after arranging, so the checks below prove that the refusal
        // changed nothing but the error.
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
    // Selecting the same camera again still claims it and reads it again.
    select(kCamera, kProject, true);
    access().setCapture(kCapture);
    wire.requests.clear();
    // The camera's state stays until its new capabilities replace it.
    bool keptDuringClaim = false;
    // The hook checks that the first selection's take review and detail are still there while the
    // new claim runs.
    camera[Kind::claimCamera] = [&](const VrelV2PeerMessage&, VrelV2PeerMessage reply) {
        keptDuringClaim = router->remoteSupportsTakeReview() && router->previewDetail() == QStringLiteral("Camera detail");
        return std::optional<VrelV2PeerMessage>(reply);
    };
    select(kCamera, kProject, true);
    EXPECT_EQ(sentKinds(), (QList<Kind>{Kind::claimCamera, Kind::cameraCapabilities, Kind::cameraPreview}));
    EXPECT_TRUE(keptDuringClaim);
    // The capture set before reselecting stays with the camera.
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
    // The same record with lower-case project text is not taken up, so only the exact upper-case
    // text matches.
    QMap<QString, QString> lowerCaseProject = recordOf(kCamera, kProject, true);
    lowerCaseProject["project"] = uuidUpperString(kProject).toLower();
    QMap<QString, QString> notAUuid = recordOf(kCamera, kProject, true);
    // A capture value that is not UUID text makes the record unusable.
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
        // remoteCaptureURL is the file writeRecord writes to, so removing it leaves no record from
        // the earlier case.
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
        // Only a restored record brings back the stopped state and its object, from the record's
        // "stopped" and "object" values.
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
        // answered is the codec the camera replies with, asked the codec the router requests, and
        // negotiated the codec it settles on. notice means the JPEG notice replaces the camera's
        // detail.
        std::optional<QString> answered; // the camera's codec; none: it names none
        QString asked;
        QString negotiated;
        bool notice;
    };
    const auto usbH264 = [&] { wire.h264Preview = true; };
    // The router asks for H.264 only when the route reports it: the USB link's flag, or a verified
    // nearby row. When the camera answers JPEG to an H.264 request, the notice is shown, but when
    // it names no codec, the result is JPEG without the notice.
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
        // The USB H.264 flag and the nearby rows are reset so that only this case's arrangement
        // counts.
        wire.h264Preview = false;
        linkEngine.rows.clear();
        c.arrange();
        QString asked;
        const auto answer = [&](const VrelV2PeerMessage& request) {
            VrelV2PeerMessage reply = okReply(request);
            if (request.kind == Kind::cameraCapabilities)
                reply.previewDetail = QStringLiteral("Camera detail");
            if (request.kind == Kind::cameraPreview) {
                // asked records what the router requested, whatever the camera then answers.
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
            // Over the nearby link, each sent request is answered in turn. The loop reads the size
            // again because every answer lets the selection send its next request.
            auto done = std::make_shared<bool>(false);
            [](QCoro::Task<void> task, std::shared_ptr<bool> finished) -> QCoro::Task<void> {
                co_await task;
                *finished = true;
            }(router->selectCamera(kCamera, kProject, false), done);
            for (qsizetype i = 0; i < engine->sent.size() && !*done; ++i) {
                engine->onSessionMessage(answer(engine->sent[i].first), kCamera);
                drainEvents();
            }
            // The selection must finish within the answered requests.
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
    // The record matches this camera, project and route, so the capture is taken up before the
    // claim fails.
    writeRecord(recordOf(kCamera, kProject, true));
    camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::timeout();
    };
    select(kCamera, kProject, true);
    // The failure at capabilities means the preview is never sent.
    EXPECT_EQ(sentKinds(), (QList<Kind>{Kind::claimCamera, Kind::cameraCapabilities}));
    EXPECT_EQ(router->error(), VrelV2PeerFailure::timeout().message());
    EXPECT_FALSE(router->busy());
    EXPECT_FALSE(router->watchRouteActive());
    EXPECT_EQ(router->selectedPeer(), kCamera);
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    // The failed claim sets no connected status, but the selection and the restored capture stay.
    EXPECT_EQ(router->status(), QString());

    // A refusal's sentence from the camera reaches the error as it is.
    camera[Kind::cameraCapabilities] = [](const VrelV2PeerMessage&, VrelV2PeerMessage) -> std::optional<VrelV2PeerMessage> {
        // The camera's text is passed on as it is, markup included.
        throw VrelV2PeerFailure::rejected("<b>Camera</b> is busy.");
    };
    select(kCamera, kProject, true);
    EXPECT_EQ(router->error(), QStringLiteral("<b>Camera</b> is busy."));
}

TEST_F(CameraRouterSelection, AReturningNearbyCameraIsSelectedAgain)
{
    // A nearby selection with a capture out is set directly before the camera reconnects.
    access().select(kCamera, kProject, false);
    access().setCapture(kCapture);
    engine->sent.clear();
    // Reconnection of the selected camera starts a new claim over the nearby link, and the router
    // stays busy while it runs.
    coordinator->onCameraPeerConnected(kCamera);
    drainEvents();
    ASSERT_FALSE(engine->sent.isEmpty());
    EXPECT_EQ(engine->sent.first().first.kind, Kind::claimCamera);
    EXPECT_TRUE(router->busy());
    // The camera leaving mid-claim ends the claim, which releases the router and keeps the
    // capture.
    engine->onSessionPeerDisconnected(kCamera);
    drainEvents();
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
}

} // namespace
} // namespace kavro::testing
