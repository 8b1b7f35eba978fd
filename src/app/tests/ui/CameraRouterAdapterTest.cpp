// The shell's view of the camera router: the coordinator's busy answer and
// the video import control follow the router's remote capture in flight.
// The listeners of the router (the shell, the capture screen's port, the
// camera device screen and its settings, the recording preview): which of
// them a preview frame wakes.
#include "app/KavroShellAdapters.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "projects/KavroVideoImportModel.h"
#include "projects/ProjectStore.h"
#include "recording/KavroCameraDeviceRouter.h"
#include "recording/KavroCameraSettingsRouter.h"
#include "recording/KavroRemotePreviewSource.h"
#include "recording/ui/KavroCaptureScreenAdapters.h"
#include "router/KavroCameraRouter.h"
#include "router/KavroCameraRouterAdapters.h"
#include "router/tests/RouterTestSupport.h"
#include "testing/RouterFakes.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

namespace kavro::testing {
namespace {

class CameraRouterAdapterTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        // Everything the router writes lives under this temporary directory, so the test must stop
        // here if the directory could not be made.
        ASSERT_TRUE(dir.isValid());
        // The coordinator must exist before the two coordinator adapters below, which are built
        // from *coordinator.
        makeCoordinator();
        coordinatorAdapter = std::make_unique<KavroRouterCoordinatorAdapter>(*coordinator);
        KavroCameraRouterOptions options;
        // Support files resolve to "<temp dir>/Support/<relative>". For example, "capture.json"
        // becomes "<dir>/Support/capture.json", so the remote capture record is written inside
        // this test's own directory.
        options.applicationSupportPath = [path = dir.path()](const QString& relative) {
            return path + QStringLiteral("/Support/") + relative;
        };
        // The fakes and adapters passed here are members declared above router, so they are
        // destroyed after it.
        router = std::make_unique<KavroCameraRouter>(
            KavroCameraRouterCollaborators{accountAdapter, *coordinatorAdapter, linkEngine, service, wire,
                                           localPreview, clock},
            std::move(options));
        // The test reads busy state and the capture's project only through these shell-facing
        // adapters, never from the router directly.
        shellRouter = std::make_unique<KavroShellCameraRouterAdapter>(*router);
        shellCoordinator = std::make_unique<KavroShellCoordinatorAdapter>(*coordinator);
    }

    QTemporaryDir dir;
    // This member is built from the base fixture's account, which exists before any member of this
    // class is initialised.
    KavroRouterAccountAdapter accountAdapter{*account};
    std::unique_ptr<KavroRouterCoordinatorAdapter> coordinatorAdapter;
    FakeRouterLinkEngine linkEngine;
    FakeRouterCameraService service;
    FakeRouterWiredLink wire;
    FakeRouterLocalPreview localPreview;
    std::unique_ptr<KavroCameraRouter> router;
    std::unique_ptr<KavroShellCameraRouterAdapter> shellRouter;
    std::unique_ptr<KavroShellCoordinatorAdapter> shellCoordinator;
};

TEST_F(CameraRouterAdapterTest, ARemoteCaptureInFlightHoldsTheShellUntilItsOriginalIsSaved)
{
    const QString accountID = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
    ProjectStore projects(dir.path() + QStringLiteral("/Projects"));
    projects.setAccount(accountID);
    const QUuid project = projects.createProject(QStringLiteral("Remote"), QStringLiteral("Script."));
    // The import model is given the shell router adapter, so its canImport answer follows the
    // router's capture in flight. announcements counts its changed signal.
    KavroVideoImportModel import(project, {}, &projects, nullptr, shellRouter.get());
    int announcements = 0;
    QObject::connect(&import, &KavroVideoImportModel::changed, [&] { ++announcements; });

    // Until the router is reloaded or activated, the shell reads "not busy".
    EXPECT_EQ(shellCoordinator->cameraIsBusy(), std::nullopt);
    // Import is allowed while the router has no capture to hold.
    EXPECT_TRUE(import.canImport());

    // A capture an earlier run left in flight on a camera of this account.
    signIn(accountID);
    // The record ties this account to a fresh capture id and the project just created, on peer
    // "camera-device", not wired and already stopped. It is written at the router's own
    // remoteCaptureURL so the reload finds it.
    const QUuid capture = QUuid::createUuid();
    writeFileAtomically(router->remoteCaptureURL(),
                        JsonWriter::encode(QMap<QString, QString>{{"account", accountID},
                                                                  {"capture", uuidUpperString(capture)},
                                                                  {"project", uuidUpperString(project)},
                                                                  {"peer", "camera-device"},
                                                                  {"wired", "no"},
                                                                  {"stopped", "yes"}}));
    // Only the reload reads the record. After it, the shell's busy answer turns from "unknown"
    // (nullopt) to true, and the capture's project is reported.
    shellRouter->reloadForAccount();
    EXPECT_EQ(shellCoordinator->cameraIsBusy(), std::optional<bool>(true));
    EXPECT_EQ(shellRouter->captureProjectID(), project);
    // The reload must emit changed, or the import model would never re-read and disable import.
    EXPECT_GT(announcements, 0);
    EXPECT_FALSE(import.canImport());

    // Clearing recovery for that project drops the capture. Busy now reads false rather than
    // nullopt because the router has been reloaded, and import is allowed again.
    shellRouter->clearCameraRecovery(project);
    EXPECT_EQ(shellCoordinator->cameraIsBusy(), std::optional<bool>(false));
    EXPECT_EQ(shellRouter->captureProjectID(), std::nullopt);
    EXPECT_TRUE(import.canImport());
}

// A plain grey picture of this size, as a camera's JPEG preview.
QByteArray greyJpeg(int width, int height)
{
    // The buffer is I420: a full-size luma plane, then two quarter-size chroma planes with rows of
    // width/2. For 640x360: Y holds 230400 bytes at offset 0, U holds 57600 at 230400, V holds
    // 57600 at 288000, 345600 bytes in all. Sizes are meant to be even, since width/2 and height/2
    // truncate.
    I420Planes planes;
    planes.width = width;
    planes.height = height;
    planes.strides[0] = width;
    planes.strides[1] = planes.strides[2] = width / 2;
    planes.offsets[1] = std::size_t(width) * std::size_t(height);
    planes.offsets[2] = planes.offsets[1] + std::size_t(width / 2) * std::size_t(height / 2);
    // Every byte, luma and chroma alike, is 128, which gives a flat mid-grey picture.
    planes.bytes.assign(planes.offsets[2] + std::size_t(width / 2) * std::size_t(height / 2), 128);
    JpegEncoder encoder;
    return encoder.encodeI420(planes, 80);
}

TEST_F(CameraRouterAdapterTest, PreviewFramesWakeOnlyTheListenersThatShowThePreview)
{
    const QString accountID = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
    const QString camera = QStringLiteral("camera-device");
    const QUuid project = QUuid::createUuid();
    signIn(accountID);
    // The router is activated, the device made control, and this camera selected for the project,
    // so incoming frames match the router's current selection.
    runTask(router->activate());
    coordinator->setRole(KavroDeviceRole::control);
    KavroCameraRouterTestAccess(*router).select(camera, project, false);

    KavroCameraRouterCapturePort capturePort(*router);
    KavroCameraRouterDeviceAdapter device(*router);
    KavroCameraRouterSettingsAdapter settings(*router);
    KavroCameraRouterPreviewAdapter preview(*router);
    // name is used only in the printed figures. notices counts the signals a listener received.
    struct Listener {
        const char* name;
        int notices = 0;
    };
    Listener shell{"shell"}, capture{"capture screen"}, deviceScreen{"camera device screen"},
        settingsPanel{"camera settings"}, previewContent{"recording preview"};
    // count returns a slot that captures the listener by reference. The listeners live on this
    // test's stack for as long as the signals can fire.
    const auto count = [](Listener& listener) { return [&listener] { ++listener.notices; }; };
    QObject::connect(shellRouter.get(), &KavroShellCameraRouter::changed, count(shell));
    QObject::connect(&capturePort, &KavroCaptureRouterPort::changed, count(capture));
    QObject::connect(&device, &KavroCameraDeviceRouter::changed, count(deviceScreen));
    QObject::connect(&settings, &KavroCameraSettingsRouter::changed, count(settingsPanel));
    QObject::connect(&preview, &KavroRemotePreviewSource::changed, count(previewContent));
    Listener captureLines{"capture screen's preview lines"};
    QObject::connect(&capturePort, &KavroCaptureRouterPort::previewChanged, count(captureLines));
    // State listeners react to the router's state, while preview listeners carry the picture
    // itself. The checks below expect the two groups to be notified apart.
    const QList<Listener*> stateListeners = {&shell, &capture, &deviceScreen, &settingsPanel};
    const QList<Listener*> previewListeners = {&previewContent, &captureLines};
    const auto notices = [](const QList<Listener*>& listeners) {
        QList<int> counts;
        for (const Listener* listener : listeners)
            counts.append(listener->notices);
        return counts;
    };

    // Frames of two sizes over the nearby link's hook: each reaches what
    // shows the preview, as it arrives, and nothing else.
    const QByteArray small = greyJpeg(640, 360);
    const QByteArray large = greyJpeg(1280, 720);
    constexpr int kFrames = 120;
    std::optional<QByteArray> shown;
    // shown records what the preview source exposes at each notice, so the loop can check that
    // each frame is visible as soon as it arrives.
    QObject::connect(&preview, &KavroRemotePreviewSource::changed, [&] { shown = preview.remotePreview(); });
    for (int i = 0; i < kFrames; ++i) {
        // The first 60 frames are 640x360 and the last 60 are 1280x720, so the final width check
        // proves the capture port followed the change of size.
        const QByteArray& jpeg = i < kFrames / 2 ? small : large;
        // Frames enter through the coordinator's preview hook, tagged with the project and camera
        // selected above.
        coordinator->onCameraPreview(project, jpeg, camera);
        // These are checked inside the loop, so a frame that is delayed or batched fails at once
        // instead of only at the end.
        ASSERT_EQ(shown, jpeg);
        ASSERT_EQ(capturePort.remoteView().preview, jpeg);
    }
    // The width is 1280 only if the port re-read the size from the large frames.
    EXPECT_EQ(capturePort.remoteView().previewWidth, 1280);
    for (const Listener* listener : stateListeners + previewListeners)
        std::printf("[ figures ] %s: %d refreshes for %d preview frames\n", listener->name, listener->notices, kFrames);
    // After 120 frames each state listener must still be at 0 notices, and each preview listener
    // at exactly 120: one notice per frame.
    EXPECT_EQ(notices(stateListeners), QList<int>(stateListeners.size(), 0));
    EXPECT_EQ(notices(previewListeners), QList<int>(previewListeners.size(), kFrames));

    // A change of state still reaches every state listener; the camera
    // leaving clears the preview, and its listeners hear of it.
    router->setStatus(QStringLiteral("Connected."));
    // A status change notifies each state listener exactly once.
    EXPECT_EQ(notices(stateListeners), QList<int>(stateListeners.size(), 1));
    // When the selected camera disconnects, the preview and its width are cleared. Both groups get
    // at least one more notice than before.
    router->cameraPeerDisconnected(camera);
    EXPECT_EQ(shown, std::nullopt);
    EXPECT_EQ(capturePort.remoteView().previewWidth, std::nullopt);
    for (const int count : notices(stateListeners))
        EXPECT_GT(count, 1);
    for (const int count : notices(previewListeners))
        EXPECT_GT(count, kFrames);
}

} // namespace
} // namespace kavro::testing
