// The router itself: its first state, activation and the hooks it installs,
// peers leaving and returning, the Watch route and the progress of an
// original arriving on either transport.

#include "base/UuidText.h"
#include "router/tests/RouterTestSupport.h"

namespace kavro::testing {
namespace {

// Each test signs in, activates or reloads the router, then sets its private state through
// access() and the fakes for the service, wire, link engine and clock. It then drives the router
// through the closures the router installed on the coordinator, the service and the wire, and
// checks both the router's getters and those closures' answers. The table-driven tests share one
// router across cases. Each loop resets the inputs it knows about before a case's arrange step
// runs, so a case sees only its own setup plus any selection left over from earlier cases.
const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
const QString kCamera = QStringLiteral("camera-device");
const QString kController = QStringLiteral("controller-device");
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));

// Builds a peer that is connected, account-verified and able to do session control. Watch route
// cases start from this peer and clear one flag, or swap the role, to show that the route
// disappears.
VrelLinkPeer sessionPeer(const QString& id, VrelLinkRole role)
{
    VrelLinkPeer peer;
    peer.id = id;
    peer.role = role;
    peer.isConnected = true;
    peer.isAccountVerified = true;
    peer.supportsSessionControl = true;
    return peer;
}

// Adds nothing to RouterFixture; it only names the group these tests belong to.
class CameraRouterCore : public RouterFixture {};

TEST_F(CameraRouterCore, StartsIdleAndUnconnected)
{
    // These are the defaults before any sign-in or activation: no status, no error, no capture,
    // and "jpeg" as both the negotiated and the subscribed codec.
    EXPECT_EQ(router->status(), QString());
    EXPECT_EQ(router->error(), std::nullopt);
    EXPECT_FALSE(router->busy());
    EXPECT_EQ(router->remoteCaptureID(), std::nullopt);
    EXPECT_EQ(router->remoteName(), QStringLiteral("Remote camera"));
    EXPECT_EQ(router->remoteSource(), QStringLiteral("local"));
    EXPECT_EQ(router->negotiatedRemoteCodec(), QStringLiteral("jpeg"));
    EXPECT_EQ(router->subscribedPreviewCodec(), QStringLiteral("jpeg"));
    // The preview frame store already carries the router's current generation, so frames from its
    // first preview are accepted.
    EXPECT_EQ(router->previewFrames()->generation(), router->previewGeneration());
    // Nothing is installed before activation.
    EXPECT_FALSE(coordinator->onCameraMessage);
    EXPECT_FALSE(coordinator->cameraIsBusy);
    EXPECT_EQ(wire.hookInstallations, 0);
    EXPECT_FALSE(service.onH264Preview);
}

TEST_F(CameraRouterCore, ActivationReloadsInstallsRefreshesThenStartsTheWire)
{
    signIn(kAccount);
    runTask(router->activate());
    // The journal records the calls in order: the state reload, then the refresh, then the wire
    // start. Hook installation is not journaled and is checked below instead.
    EXPECT_EQ(journal, (QStringList{"service.reloadState", "service.refresh", "wire.start"}));
    EXPECT_TRUE(coordinator->onCameraMessage && coordinator->onCameraPreview && coordinator->onCameraH264Preview
                && coordinator->onCameraH264KeyframeNeeded && coordinator->onCameraPeerConnected
                && coordinator->onCameraPeerDisconnected);
    EXPECT_TRUE(coordinator->cameraIsBusy && coordinator->cameraActiveProjectID && coordinator->watchCameraRoute);
    EXPECT_TRUE(wire.hooks.onPacket && wire.hooks.onPreview && wire.hooks.onH264Preview);
    EXPECT_TRUE(service.onPreview && service.onPreviewInfo && service.onH264Preview);

    // Again: the same hooks replace the first ones and still reach this router.
    runTask(router->activate());
    // A second activation installs the hooks and starts the wire again rather than skipping, so
    // both counters read 2.
    EXPECT_EQ(wire.hookInstallations, 2);
    EXPECT_EQ(wire.starts, 2);
    // Selecting kCamera lets the disconnect below reach the router through the hooks from the
    // second installation and set the disconnected status.
    access().select(kCamera, kProject, false);
    coordinator->onCameraPeerDisconnected(kCamera);
    EXPECT_EQ(router->status(), QString::fromUtf8(KavroCameraRouter::kCameraDisconnectedText));

    // A local H.264 frame no route takes is released at once.
    VrelV2H264PreviewFrame frame;
    // Sequence 7 identifies the frame. The service records its completion as the pair {7, false}
    // as soon as the router sees the frame and no route takes it.
    frame.sequence = 7;
    service.onH264Preview(frame);
    EXPECT_EQ(service.completions(), (QList<std::pair<quint64, bool>>{{7, false}}));
}

TEST_F(CameraRouterCore, HooksAndQuestionsOutliveTheRouterHarmlessly)
{
    signIn(kAccount);
    runTask(router->activate());
    // A capture makes cameraIsBusy true before the reset, so the false answer afterwards comes
    // from the router being gone rather than from idle state.
    access().setCapture(kCapture);
    EXPECT_TRUE(coordinator->cameraIsBusy());
    // Destroying the router leaves the coordinator holding its closures. From here on they must
    // give neutral answers and do nothing when called.
    router.reset();

    EXPECT_FALSE(coordinator->cameraIsBusy());
    EXPECT_EQ(coordinator->cameraActiveProjectID(), std::nullopt);
    EXPECT_EQ(coordinator->watchCameraRoute(), std::nullopt);
    coordinator->onCameraPeerDisconnected(kCamera);
    coordinator->onCameraPeerConnected(kCamera);
    // The message task still has to run to completion with no router behind it.
    runTask(coordinator->onCameraMessage(VrelV2PeerMessage::make(kProject, kController, VrelV2PeerMessage::Kind::cameraState), kController));
    // The service, which outlives the router, releases its frames itself again.
    EXPECT_FALSE(service.onH264Preview || service.onPreview || service.onPreviewInfo);
}

TEST_F(CameraRouterCore, BusyAndActiveProjectAnswers)
{
    signIn(kAccount);
    router->reloadForAccount();
    EXPECT_FALSE(coordinator->cameraIsBusy());
    const QUuid pending = QUuid::createUuid();
    const QUuid preparing = QUuid::createUuid();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool busy;
        std::optional<QUuid> project;
    };
    const QList<Case> cases = {
        {"idle", [] {}, false, std::nullopt},
        {"service busy", [&] { service.busy = true; }, true, std::nullopt},
        {"remote capture", [&] { access().select(kCamera, kProject, false); access().setCapture(kCapture); }, true,
         kProject},
        {"selection without capture", [&] { access().select(kCamera, kProject, false); }, false, std::nullopt},
        {"dispatching", [&] { access().setDispatching(true); }, true, std::nullopt},
        {"controls applying", [&] { access().setControlsApplying(true); }, true, std::nullopt},
        {"pending capture first", [&] {
             service.pendingProject = pending;
             service.preparingProject = preparing;
             access().select(kCamera, kProject, false);
             access().setCapture(kCapture);
         }, true, pending},
        {"then the prepared project", [&] {
             service.preparingProject = preparing;
             access().select(kCamera, kProject, false);
             access().setCapture(kCapture);
         }, true, preparing},
    };
    // Service flags, capture, dispatching and control state are reset for every case; the
    // selection is not. So "dispatching" is busy because of the flag alone, while the kCamera
    // selection left by earlier cases has no capture.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.busy = false;
        service.pendingProject.reset();
        service.preparingProject.reset();
        access().setCapture(std::nullopt);
        access().setDispatching(false);
        access().setControlsApplying(false);
        c.arrange();
        // Busy comes from the service, a capture, dispatching or controls being applied; a
        // selection on its own is not enough. The project answer prefers the pending project, then
        // the preparing one, then the selected one. With both pending and preparing set it is
        // pending; with only preparing set it is preparing; with neither it is kProject.
        EXPECT_EQ(coordinator->cameraIsBusy(), c.busy);
        EXPECT_EQ(coordinator->cameraActiveProjectID(), c.project);
    }
}

TEST_F(CameraRouterCore, LosingACameraKeepsItsCapture)
{
    signIn(kAccount);
    runTask(router->activate());
    access().select(kCamera, kProject, false);
    access().setCapture(kCapture);
    access().setStopped(true, std::nullopt, std::nullopt);
    access().setWatchRouteActive(true);
    // The generation is kept so the test can show that an unrelated peer leaving keeps it and the
    // selected camera leaving replaces it.
    const QUuid generation = router->previewGeneration();
    localPreview.calls.clear();

    // An id that is neither the selected camera nor the subscribed controller changes nothing.
    coordinator->onCameraPeerDisconnected(QStringLiteral("someone else"));
    EXPECT_EQ(router->status(), QString());
    EXPECT_TRUE(router->watchRouteActive());
    EXPECT_EQ(router->previewGeneration(), generation);

    // The selected camera leaving sets the status, turns the Watch route off and starts a new
    // preview generation. The capture, its stopped flag and the selection survive.
    coordinator->onCameraPeerDisconnected(kCamera);
    EXPECT_EQ(router->status(), QString::fromUtf8(KavroCameraRouter::kCameraDisconnectedText));
    EXPECT_FALSE(router->watchRouteActive());
    EXPECT_NE(router->previewGeneration(), generation);
    EXPECT_EQ(router->previewFrames()->generation(), router->previewGeneration());
    EXPECT_EQ(router->remoteCaptureID(), kCapture);
    EXPECT_TRUE(router->remoteTakeStopped());
    EXPECT_EQ(router->selectedPeer(), kCamera);
    EXPECT_EQ(router->selectedProject(), kProject);
    // Losing the camera does not touch the local preview tap.
    EXPECT_TRUE(localPreview.calls.isEmpty());

    // The controller watching this computer's preview leaves: the tap goes off.
    access().setSubscription(KavroCameraRouter::PreviewSubscription{kController, kProject, false});
    // The subscribed controller leaving clears the subscription and makes exactly one local
    // preview call, {false, "h264"}.
    coordinator->onCameraPeerDisconnected(kController);
    EXPECT_EQ(router->previewSubscription(), std::nullopt);
    EXPECT_EQ(localPreview.calls, (QList<std::pair<bool, QString>>{{false, QStringLiteral("h264")}}));
}

TEST_F(CameraRouterCore, CaptureCameraIdentifiers)
{
    // Without a capture there are no capture identifiers. With one, the camera id is "peer:" plus
    // the peer id on a nearby selection, or "usb:" plus the peer id when the third select argument
    // is true.
    access().select(kCamera, kProject, false);
    EXPECT_EQ(router->remoteCaptureCameraID(), std::nullopt);
    EXPECT_EQ(router->remoteCaptureProjectID(), std::nullopt);
    access().setCapture(kCapture);
    EXPECT_EQ(router->remoteCaptureCameraID(), QStringLiteral("peer:camera-device"));
    access().select(kCamera, kProject, true);
    EXPECT_EQ(router->remoteCaptureCameraID(), QStringLiteral("usb:camera-device"));
}

TEST_F(CameraRouterCore, WatchRoutePerRole)
{
    signIn(kAccount);
    router->reloadForAccount();
    KavroCameraRouter::Lease lease;
    lease.accountID = kAccount;
    lease.peerID = kController;
    lease.projectID = kProject;
    const QUuid servedCapture = QUuid::createUuid();

    struct Case {
        const char* name;
        KavroDeviceRole role;
        std::function<void()> arrange;
        std::optional<KavroWatchCameraRoute> route;
    };
    // Control side: the camera is a usable session peer, selected with a capture, and the route is
    // active. The expected route is {account, project, this device, camera, capture}.
    const auto controlReady = [&] {
        engine->rows = {sessionPeer(kCamera, VrelLinkRole::camera)};
        access().select(kCamera, kProject, false);
        access().setCapture(kCapture);
        access().setWatchRouteActive(true);
    };
    // Camera side: the controller is a vrel-role session peer holding a lease and a preview
    // subscription for kProject. The route reverses the devices to {controller, this device} and
    // uses the service's pending capture.
    const auto cameraReady = [&] {
        engine->rows = {sessionPeer(kController, VrelLinkRole::vrel)};
        access().setLease(lease);
        access().setSubscription(KavroCameraRouter::PreviewSubscription{kController, kProject, false});
        service.pendingCapture = servedCapture;
    };
    const QList<Case> cases = {
        {"control", KavroDeviceRole::control, controlReady,
         KavroWatchCameraRoute{kAccount, kProject, deviceID, kCamera, kCapture}},
        {"control, route not active", KavroDeviceRole::control, [&] { controlReady(); access().setWatchRouteActive(false); },
         std::nullopt},
        {"control, camera gone", KavroDeviceRole::control, [&] { controlReady(); engine->rows.clear(); }, std::nullopt},
        {"control, camera only found", KavroDeviceRole::control,
         [&] { controlReady(); engine->rows[0].isConnected = false; }, std::nullopt},
        {"camera", KavroDeviceRole::camera, cameraReady,
         KavroWatchCameraRoute{kAccount, kProject, kController, deviceID, servedCapture}},
        {"camera, controller is a camera", KavroDeviceRole::camera,
         [&] { cameraReady(); engine->rows = {sessionPeer(kController, VrelLinkRole::camera)}; }, std::nullopt},
        {"camera, no subscription", KavroDeviceRole::camera,
         [&] { cameraReady(); access().setSubscription(std::nullopt); }, std::nullopt},
        {"camera, subscription of another project", KavroDeviceRole::camera,
         [&] {
             cameraReady();
             access().setSubscription(KavroCameraRouter::PreviewSubscription{kController, QUuid::createUuid(), false});
         },
         std::nullopt},
        {"camera, no lease", KavroDeviceRole::camera, [&] { cameraReady(); access().setLease(std::nullopt); },
         std::nullopt},
        {"teleprompter", KavroDeviceRole::teleprompter, [&] { controlReady(); cameraReady(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        access().setLease(std::nullopt);
        access().setSubscription(std::nullopt);
        access().setWatchRouteActive(false);
        service.pendingCapture.reset();
        // A capture in flight refuses role changes.
        access().setCapture(std::nullopt);
        // The role change only works with no capture, and the ASSERT stops a case that would
        // otherwise test the wrong role.
        coordinator->setRole(c.role);
        ASSERT_EQ(coordinator->role(), c.role);
        c.arrange();
        EXPECT_EQ(router->currentWatchCameraRoute(), c.route);
    }

    // Without a usable session there is no route in any role.
    access().setCapture(std::nullopt);
    coordinator->setRole(KavroDeviceRole::control);
    controlReady();
    ASSERT_TRUE(router->currentWatchCameraRoute());
    // The same control-side setup gives no route once the clock moves 7200 seconds past the
    // fixture's start time.
    clock.setNow(Date::fromTimeIntervalSince1970(double(kCoordinatorTestNow + 7200)));
    EXPECT_EQ(router->currentWatchCameraRoute(), std::nullopt);
}

TEST_F(CameraRouterCore, TransferProgressCountsOnlyForTheCollectionAndItsRoute)
{
    signIn(kAccount);
    router->reloadForAccount();
    const QUuid transfer = QUuid::createUuid();
    KavroOriginalCollectionProgress collecting;
    collecting.operationID = QUuid::createUuid();
    collecting.accountID = kAccount;
    collecting.projectID = kProject;
    collecting.captureID = kCapture;
    collecting.peerID = kCamera;
    collecting.transferID = transfer;
    collecting.phase = KavroOriginalCollectionProgress::Phase::preparingTransfer;

    VrelLinkFileProgress file;
    // The file progress id is the transfer UUID in uppercase text, which ties it to the
    // collection's transferID.
    file.id = uuidUpperString(transfer);
    file.direction = QStringLiteral("Receiving");
    file.bytes = 1000;
    // 1000 of 4000 bytes. A merge moves the collection to the transferring phase with
    // receivedBytes set to 1000.
    file.totalBytes = 4000;
    file.peerID = kCamera;
    file.accountID = kAccount;
    file.stage = VrelLinkFileProgress::Stage::receiving;
    file.captureID = kCapture;

    struct Case {
        const char* name;
        bool wiredSelection;
        bool wiredProgress;
        std::function<void()> arrange;
        bool merged;
    };
    const QList<Case> cases = {
        {"nearby on nearby", false, false, [] {}, true},
        {"USB on USB", true, true, [] {}, true},
        {"nearby while USB is selected", true, false, [] {}, false},
        {"USB while nearby is selected", false, true, [] {}, false},
        {"another account signed in", false, false, [&] { signIn(QStringLiteral("1F0E1D2C-3B4A-4596-8877-665544332211")); },
         false},
        {"another project selected", false, false, [&] { access().select(kCamera, QUuid::createUuid(), false); }, false},
        {"another camera selected", false, false, [&] { access().select("other", kProject, false); }, false},
        {"another capture", false, false, [&] { access().setCapture(QUuid::createUuid()); }, false},
        {"no collection", false, false, [&] { access().setProgress(std::nullopt); }, false},
        {"bytes going back", false, false, [&] {
             auto ahead = collecting;
             // The collection already reports 2000 bytes, so taking the file's 1000 would move the
             // count backwards, and the update is refused.
             ahead.receivedBytes = 2000;
             access().setProgress(ahead);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signIn(kAccount);
        access().select(kCamera, kProject, c.wiredSelection);
        access().setCapture(kCapture);
        access().setProgress(collecting);
        c.arrange();
        // Taking a snapshot first lets the unmerged cases prove that nothing changed, including
        // when there is no collection at all.
        const std::optional<KavroOriginalCollectionProgress> before = router->originalCollectionProgress();
        // Progress from the wire stands for USB and progress from the link engine for nearby. A
        // merge happens only when this transport matches the wired flag of the selection.
        if (c.wiredProgress)
            wire.publishProgress(file);
        else
            linkEngine.publishProgress(file);
        if (c.merged) {
            ASSERT_TRUE(router->originalCollectionProgress());
            EXPECT_EQ(router->originalCollectionProgress()->phase, KavroOriginalCollectionProgress::Phase::transferring);
            EXPECT_EQ(router->originalCollectionProgress()->receivedBytes, 1000);
        } else {
            EXPECT_EQ(router->originalCollectionProgress(), before);
        }
    }
    // An absent value changes nothing.
    access().setProgress(collecting);
    // Publishing no progress leaves the collection exactly as it was set.
    linkEngine.publishProgress(std::nullopt);
    EXPECT_EQ(router->originalCollectionProgress(), collecting);
}

} // namespace
} // namespace kavro::testing
