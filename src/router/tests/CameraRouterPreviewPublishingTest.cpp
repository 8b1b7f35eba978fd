// This computer's preview, published to the one subscribed controller on
// its route; each local H.264 frame's transport ended exactly once, also
// from another thread and after the router is gone, so the preview encoder
// never stalls.

#include "router/tests/RouterTestSupport.h"

#include <thread>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Completions = QList<std::pair<quint64, bool>>;

// The account, the controller and the other device are fixed identifiers. Tests can then make the
// USB link's peer either the subscriber or a different device, and compare each send's addressee
// exactly.
const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
const QString kController = QStringLiteral("5D4C3B2A-1908-4776-A655-443322110099");
const QString kOtherDevice = QStringLiteral("0B0C0D0E-0F10-4112-9314-151617181920");
// Every routed send is expected to carry the project named by the subscription.
const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));

// Only the sequence varies. It is the number service.completions() reports back, so each test
// gives its frames distinct sequences to tell their completions apart.
VrelV2H264PreviewFrame frameNumber(quint64 sequence)
{
    VrelV2H264PreviewFrame frame;
    frame.streamID = QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-555555555555"));
    frame.sequence = sequence;
    return frame;
}

class CameraRouterPreviewPublishing : public RouterFixture {
protected:
    // Every test starts signed in, with an activated router and one nearby session entry for
    // kController. A nearby-route subscription therefore has its subscriber available until a test
    // clears linkEngine.sessions.
    void SetUp() override
    {
        RouterFixture::SetUp();
        signIn(kAccount);
        runTask(router->activate());
        linkEngine.sessions = {{kController, {true, false, nullptr}}};
    }
    // wired true puts the subscription on the USB link (wire), false on the nearby link
    // (linkEngine). Calling it again replaces the previous subscription, as the second half of
    // EachFeedTakesTheSubscriptionsRoute relies on.
    void subscribe(bool wired) { access().setSubscription(KavroCameraRouter::PreviewSubscription{kController, kProject, wired}); }
    // Sums every kind of send on both links, so a total of 0, or a difference between two calls,
    // covers all three feeds on either route.
    int traffic() const
    {
        return int(wire.sent.size() + wire.previews.size() + wire.h264.size() + linkEngine.sent.size()
                   + linkEngine.previews.size() + linkEngine.h264.size());
    }
};

TEST_F(CameraRouterPreviewPublishing, WithoutSubscriptionNothingLeavesAndEachFrameIsReleased)
{
    // The USB peer is already the controller, so the missing subscription is the only reason
    // nothing leaves.
    wire.peer = kController;
    service.onPreview(QByteArray("\xFF\xD8jpeg"));
    service.onPreviewInfo(KavroCameraPreviewInfo{640, 360, false, QStringLiteral("Live preview")});
    service.onH264Preview(frameNumber(1));
    service.onH264Preview(frameNumber(2));
    EXPECT_EQ(traffic(), 0);
    // Each unsubscribed frame is released at once with false, one completion per frame, in arrival
    // order.
    EXPECT_EQ(service.completions(), (Completions{{1, false}, {2, false}}));
}

TEST_F(CameraRouterPreviewPublishing, EachFeedTakesTheSubscriptionsRoute)
{
    const QByteArray jpeg("\xFF\xD8jpeg");
    // Over USB: everything on the USB link, which must have the subscriber as its peer.
    wire.peer = kController;
    subscribe(true);
    service.onPreview(jpeg);
    service.onPreviewInfo(KavroCameraPreviewInfo{1920, 1080, true, QStringLiteral("Full HD")});
    // Over USB the H.264 frame stays pending in wire.pendingH264 until the transport ends it.
    service.onH264Preview(frameNumber(1));
    EXPECT_EQ(wire.previews, (QList<std::pair<QUuid, QByteArray>>{{kProject, jpeg}}));
    ASSERT_EQ(wire.sent.size(), 1);
    const VrelV2PeerMessage info = wire.sent[0];
    EXPECT_EQ(info.kind, Kind::cameraPreview);
    EXPECT_EQ(info.projectID, kProject);
    EXPECT_EQ(info.controllerID, kController);
    EXPECT_EQ(info.previewWidth, 1920);
    EXPECT_EQ(info.previewHeight, 1080);
    EXPECT_EQ(info.previewFullHD, true);
    EXPECT_EQ(info.previewDetail, QStringLiteral("Full HD"));
    EXPECT_FALSE(info.replyTo || info.captureID || info.outcome || info.previewEnabled || info.previewCodec);
    ASSERT_EQ(wire.h264.size(), 1);
    EXPECT_EQ(wire.h264[0].first, kProject);
    EXPECT_TRUE(service.completions().isEmpty()) << "the route ends the frame";
    // Plays the USB transport finishing. Its true result reaches the service as that frame's
    // completion.
    wire.pendingH264[0](true);
    EXPECT_EQ(service.completions(), (Completions{{1, true}}));
    EXPECT_TRUE(linkEngine.previews.isEmpty() && linkEngine.sent.isEmpty() && linkEngine.h264.isEmpty());

    // Over the nearby link: every send names the subscriber and its project.
    subscribe(false);
    // After resubscribing with wired false, all three feeds go to linkEngine. The USB counts stay
    // as they were, as checked at the end.
    service.onPreview(jpeg);
    service.onPreviewInfo(KavroCameraPreviewInfo{0, 0, false, QStringLiteral("Camera unavailable")});
    service.onH264Preview(frameNumber(2));
    ASSERT_EQ(linkEngine.previews.size(), 1);
    EXPECT_EQ(linkEngine.previews[0], std::make_tuple(kController, kProject, jpeg));
    ASSERT_EQ(linkEngine.sent.size(), 1);
    EXPECT_EQ(linkEngine.sent[0].first, kController);
    const VrelV2PeerMessage failed = linkEngine.sent[0].second;
    EXPECT_FALSE(failed.previewWidth) << "a size of 0 is left out";
    EXPECT_FALSE(failed.previewHeight);
    EXPECT_EQ(failed.previewFullHD, false);
    EXPECT_EQ(failed.previewDetail, QStringLiteral("Camera unavailable"));
    ASSERT_EQ(linkEngine.h264.size(), 1);
    EXPECT_EQ(std::get<0>(linkEngine.h264[0]), kController);
    EXPECT_EQ(std::get<1>(linkEngine.h264[0]), kProject);
    // A false from the nearby transport is passed on unchanged as frame 2's completion.
    linkEngine.pendingH264[0](false);
    EXPECT_EQ(service.completions(), (Completions{{1, true}, {2, false}}));
    EXPECT_EQ(wire.previews.size(), 1);
    EXPECT_EQ(wire.sent.size(), 1);
}

TEST_F(CameraRouterPreviewPublishing, FramesARouteCannotTakeAreReleasedOnce)
{
    // Each case sets up one route problem for one frame. The router must then release that frame
    // itself, at once and with false.
    struct Case {
        const char* name;
        bool wired;
        std::function<void()> arrange;
        // The JPEG frame and the description still leave.
        bool othersLeave;
    };
    const QList<Case> cases = {
        {"USB peer is another device", true, [&] { wire.peer = kOtherDevice; }, false},
        {"USB link not authenticated", true, [&] { wire.peer.reset(); }, false},
        {"USB link refuses the frame", true,
         [&] {
             wire.peer = kController;
             wire.takesH264 = false;
         },
         true},
        {"nearby link refuses the frame", false, [&] { linkEngine.takesH264 = false; }, true},
        {"subscriber no longer verified", false, [&] { linkEngine.sessions.clear(); }, false},
    };
    // Starts at 10 and is incremented before each case, so the cases send frames 11 to 15 and each
    // new completion can be told apart.
    quint64 sequence = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both links are reset to accept frames and the session is restored, because the previous
        // case's arrange changed them.
        wire.takesH264 = true;
        linkEngine.takesH264 = true;
        linkEngine.sessions = {{kController, {true, false, nullptr}}};
        c.arrange();
        subscribe(c.wired);
        const Completions before = service.completions();
        const int trafficBefore = traffic();
        ++sequence;
        service.onH264Preview(frameNumber(sequence));
        service.onPreview(QByteArray("\xFF\xD8jpeg"));
        service.onPreviewInfo(KavroCameraPreviewInfo{640, 360, false, QStringLiteral("Live preview")});
        EXPECT_EQ(service.completions(), before + Completions({{sequence, false}})) << "exactly one, at once";
        EXPECT_TRUE(wire.pendingH264.isEmpty() && linkEngine.pendingH264.isEmpty());
        // A refusing link still carries the preview and its description, which makes 2 sends. When
        // the route itself is unusable (wrong peer, no peer, no verified session), nothing leaves.
        EXPECT_EQ(traffic() - trafficBefore, c.othersLeave ? 2 : 0);
    }
}

TEST_F(CameraRouterPreviewPublishing, RouteCompletesFromAnotherThreadAfterTheRouterIsGone)
{
    wire.peer = kController;
    subscribe(true);
    service.onH264Preview(frameNumber(5));
    ASSERT_EQ(wire.pendingH264.size(), 1);
    // The router is destroyed while frame 5 is still pending on the USB link.
    router.reset();
    // The copied completion runs on another thread after the router is gone, and it must still
    // reach the service exactly once.
    std::thread transport([completion = wire.pendingH264[0]] { completion(true); });
    transport.join();
    EXPECT_EQ(service.completions(), (Completions{{5, true}})) << "the tap's admission is released";
    // The router took its receivers back: late frames reach nothing of it.
    EXPECT_FALSE(service.onH264Preview);
    EXPECT_FALSE(service.onPreview);
}

} // namespace
} // namespace kavro::testing
