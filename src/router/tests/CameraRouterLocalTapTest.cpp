// The router over the real camera service, its real local capture and
// preview tap on the scripted camera backend: a local H.264 frame handed to
// a route holds the encoder's one-frame admission until the route ends it,
// from any thread, also after the router is gone.

#include "camera/tests/CameraServiceTestSupport.h"

#include "capture/MacLowBandwidthPreview.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/KavroCameraRouterAdapters.h"
#include "router/tests/RouterTestSupport.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <thread>

namespace kavro::cameratest {
namespace {

// Used both as the USB peer and as the preview subscriber.
const QString kController = QStringLiteral("5D4C3B2A-1908-4776-A655-443322110099");

// A coordinator with no peers; the router installs its hooks on it.
class QuietCoordinator final : public KavroRouterCoordinator {
public:
    KavroDeviceRole role() const override { return KavroDeviceRole::camera; }
    QList<VrelLinkPeer> sessionPeers() const override { return {}; }
    QList<VrelLinkPeer> cameraPeers() const override { return {}; }
    // Hooks are dropped, so nothing from the router reaches a peer through this coordinator.
    void installCameraHooks(CameraHooks) override {}
    void installCameraQuestions(CameraQuestions) override {}
    // Every request fails as disconnected; the unreachable co_return makes the function a
    // coroutine.
    QCoro::Task<VrelV2PeerMessage> sendRequest(VrelV2PeerMessage, QString, double) override
    {
        throw VrelV2PeerFailure::disconnected();
        co_return VrelV2PeerMessage{};
    }
};

class CameraRouterLocalTap : public CameraServiceTest {
protected:
    void SetUp() override
    {
        CameraServiceTest::SetUp();
        ASSERT_TRUE(folderRoot.isValid());
        signIn(kAccount);
        prepareLocalCamera();
        // Wraps the real service by reference, so it is built after prepareLocalCamera and
        // destroyed before the base TearDown.
        serviceAdapter = std::make_unique<KavroRouterCameraServiceAdapter>(*service);
        KavroCameraRouterOptions options;
        // Support files go under the temporary folder, one clean path per relative name.
        options.applicationSupportPath = [path = folderRoot.path()](const QString& relative) {
            return QDir::cleanPath(path + QLatin1Char('/') + relative);
        };
        router = std::make_unique<KavroCameraRouter>(
            KavroCameraRouterCollaborators{accountAdapter, coordinator, linkEngine, *serviceAdapter, wire,
                                           localPreview, clock},
            std::move(options));
        runTask(router->activate());
    }
    void TearDown() override
    {
        // Destroyed in reverse of construction: the router refers to the adapter, and the adapter
        // to the service.
        router.reset();
        serviceAdapter.reset();
        CameraServiceTest::TearDown();
    }

    MacLowBandwidthPreview& tap() { return service->local().driver().preview(); }
    // Pictures until `count` frames reached the USB link, or 40 pictures.
    bool deliverUntil(const std::function<bool()>& reached)
    {
        // Pictures are 0.1 s apart, each 20 ms long; the two rounds of waiting for the idle tap
        // and processing events let encoded frames and their queued callbacks reach the wire.
        for (int i = 0; i < 40 && !reached(); ++i) {
            fake->deliver(source, m_frame / 10.0, m_frame / 10.0 + 0.02);
            ++m_frame;
            for (int round = 0; round < 2; ++round) {
                tap().waitUntilIdle();
                QCoreApplication::processEvents();
            }
        }
        return reached();
    }

    QTemporaryDir folderRoot;
    KavroRouterAccountAdapter accountAdapter{account};
    QuietCoordinator coordinator;
    kavro::testing::FakeRouterLinkEngine linkEngine;
    kavro::testing::FakeRouterWiredLink wire;
    kavro::testing::FakeRouterLocalPreview localPreview;
    std::unique_ptr<KavroRouterCameraServiceAdapter> serviceAdapter;
    std::unique_ptr<KavroCameraRouter> router;
    int m_frame = 0;
};

TEST_F(CameraRouterLocalTap, TheRoutesCompletionReleasesTheEncoderFromAnyThread)
{
    wire.peer = kController;
    KavroCameraRouterTestAccess(*router).setSubscription(
        KavroCameraRouter::PreviewSubscription{kController, QUuid::createUuid(), true});
    service->setRemotePreview(true, QStringLiteral("h264"));

    // The first frame reaches the wire and stays unfinished there.
    ASSERT_TRUE(deliverUntil([&] { return wire.h264.size() == 1; }));
    // Up to 40 more pictures; none may pass while the first frame is unfinished.
    deliverUntil([] { return false; });
    EXPECT_EQ(wire.h264.size(), 1) << "one frame in flight: the encoder waits for its completion";
    // The completion runs on another thread and is joined before more pictures are delivered.
    std::thread([completion = wire.pendingH264[0]] { completion(true); }).join();
    ASSERT_TRUE(deliverUntil([&] { return wire.h264.size() == 2; })) << "released by a completion on another thread";

    // The route still holds the second frame when the router goes.
    router.reset();
    QList<VrelV2H264PreviewFrame> later;
    // With the router gone, frames come to this callback, which completes each one at the tap
    // itself.
    service->setOnH264Preview([&](const VrelV2H264PreviewFrame& frame) {
        later.append(frame);
        tap().completeTransport(frame.streamID, frame.sequence, true);
    });
    deliverUntil([] { return false; });
    EXPECT_TRUE(later.isEmpty()) << "still held by the route";
    // Reporting the frame as not delivered, from another thread after the router is gone, still
    // frees the encoder.
    std::thread([completion = wire.pendingH264[1]] { completion(false); }).join();
    ASSERT_TRUE(deliverUntil([&] { return !later.isEmpty(); })) << "the late completion reached the tap";
    EXPECT_TRUE(later.first().keyframe) << "a frame not delivered is followed by a key frame";
    service->setRemotePreview(false, QStringLiteral("h264"));
}

} // namespace
} // namespace kavro::cameratest
