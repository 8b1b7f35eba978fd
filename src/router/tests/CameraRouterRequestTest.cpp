// The controller's request channel: the message it builds, the route it
// takes, the route's failures passed on, and a reply accepted only when it
// answers exactly this request for the selection and account of the moment.

#include "router/tests/ControllerTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using FailureKind = VrelV2PeerFailure::Kind;

// The fixture adds nothing of its own. Requests taken on the USB route collect in wire.requests,
// and those sent over the nearby link collect in engine->sent, so each test can check which route
// a message took.
class CameraRouterRequest : public ControllerFixture {};

TEST_F(CameraRouterRequest, BuildsTheMessageForTheSelectionAndTakesTheUsbRoute)
{
    // true selects the camera over USB. The empty engine->sent further down confirms that nothing
    // went over the nearby link.
    selectCamera(true);
    // The outcome stays open until the route's waiter is resolved. The lambda edits the message
    // before it leaves, and the last argument is the timeout the router passes to the route.
    auto outcome = sendCamera(Kind::cameraStart, kCapture,
                              [](VrelV2PeerMessage& message) { message.recordingOrientation = "portrait"; },
                              KavroCameraRouter::kCameraStartTimeout);
    ASSERT_EQ(wire.requests.size(), 1);
    // A copy: the second request below adds to the list.
    const FakeRouterWiredLink::SentRequest sent = wire.requests.first();
    // The expected message is built from scratch, and only its id is borrowed from the sent one,
    // because ids differ per request. Comparing the whole message then checks every other field,
    // including the orientation set by the lambda.
    VrelV2PeerMessage expected = VrelV2PeerMessage::make(kProject, deviceID, Kind::cameraStart);
    expected.id = sent.message.id;
    expected.captureID = kCapture;
    expected.recordingOrientation = QStringLiteral("portrait");
    EXPECT_EQ(sent.message, expected);
    // kCameraStartTimeout has to reach the route as 30 seconds.
    EXPECT_EQ(sent.timeoutSeconds, 30);
    EXPECT_TRUE(engine->sent.isEmpty());

    // The outcome is checked right after resolve with no event draining, so on this route the
    // reply completes the request at once.
    sent.waiter->resolve(okReply(sent.message));
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->reply);
    // The reply is tied to the request through replyTo, which okReply fills from the sent message.
    EXPECT_EQ(outcome->reply->replyTo, sent.message.id);

    // Every request has an identifier of its own.
    sendCamera(Kind::cameraStart, kCapture);
    ASSERT_EQ(wire.requests.size(), 2);
    // Two requests with the same kind and capture still get different ids.
    EXPECT_NE(wire.requests[1].message.id, sent.message.id);
}

TEST_F(CameraRouterRequest, NothingLeavesWithoutProjectCameraOrSession)
{
    // Each case first restores a full selection and then removes one prerequisite, so the only
    // thing missing is the one the case names.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // access().select takes the camera, the project and the USB flag in that order. signOut
    // removes the account while the selection stays.
    const QList<Case> cases = {
        {"no project", [&] { access().select(kCamera, std::nullopt, true); }},
        {"no camera over USB", [&] { access().select(std::nullopt, kProject, true); }},
        {"no camera over the nearby link", [&] { access().select(std::nullopt, kProject, false); }},
        {"signed out", [&] { signOut(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        selectCamera(true);
        // Both lists are cleared so that the emptiness checks below cover only this case's
        // request.
        wire.requests.clear();
        engine->sent.clear();
        c.arrange();
        auto outcome = sendCamera(Kind::claimCamera);
        ASSERT_TRUE(outcome->done);
        ASSERT_TRUE(outcome->failure);
        // All four missing prerequisites fail the same way, with unverifiedPeer, and the outcome
        // is done before any route is touched.
        EXPECT_EQ(outcome->failure->kind(), FailureKind::unverifiedPeer);
        EXPECT_TRUE(wire.requests.isEmpty());
        EXPECT_TRUE(engine->sent.isEmpty());
    }
}

TEST_F(CameraRouterRequest, TheReplyMustAnswerThisRequestForTheSelectionOfTheMoment)
{
    // other is a fresh UUID, so it cannot equal the fixture's project, capture or request ids.
    const QUuid other = QUuid::createUuid();
    struct Case {
        const char* name;
        // capture is what the request carries, and nullopt sends a request without one. alter
        // edits the reply before delivery, and duringWait changes the account or the selection
        // after sending but before the reply.
        std::optional<QUuid> capture;
        std::function<void(VrelV2PeerMessage&)> alter;
        std::function<void()> duringWait;
        bool accepted;
    };
    // Only the first two cases are accepted. A capture in a reply to a request that carried none
    // is tolerated, while a request with a capture needs the same capture back.
    const QList<Case> cases = {
        {"the exact reply", kCapture, {}, {}, true},
        {"a capture in the reply to a request without one", std::nullopt,
         [&](VrelV2PeerMessage& r) { r.captureID = other; }, {}, true},
        {"signed out meanwhile", std::nullopt, {}, [&] { signOut(); }, false},
        {"another account meanwhile", std::nullopt, {}, [&] { signIn(kOtherAccount); }, false},
        {"another camera selected meanwhile", std::nullopt, {}, [&] { access().select("other", kProject, true); },
         false},
        {"camera deselected meanwhile", std::nullopt, {}, [&] { access().select(std::nullopt, kProject, true); }, false},
        {"another project selected meanwhile", std::nullopt, {}, [&] { access().select(kCamera, other, true); },
         false},
        {"project deselected meanwhile", std::nullopt, {}, [&] { access().select(kCamera, std::nullopt, true); }, false},
        {"a reply for another project", std::nullopt, [&](VrelV2PeerMessage& r) { r.projectID = other; }, {}, false},
        {"a reply to another controller", std::nullopt, [&](VrelV2PeerMessage& r) { r.controllerID = "other"; }, {},
         false},
        {"a reply to another request", std::nullopt, [&](VrelV2PeerMessage& r) { r.replyTo = other; }, {}, false},
        {"a reply to no request", std::nullopt, [&](VrelV2PeerMessage& r) { r.replyTo.reset(); }, {}, false},
        {"a reply about another capture", kCapture, [&](VrelV2PeerMessage& r) { r.captureID = other; }, {}, false},
        {"a reply without the capture", kCapture, [&](VrelV2PeerMessage& r) { r.captureID.reset(); }, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        selectCamera(true);
        wire.requests.clear();
        auto outcome = sendCamera(Kind::cameraFormat, c.capture, {}, KavroCameraRouter::kCameraFormatTimeout);
        ASSERT_EQ(wire.requests.size(), 1);
        // The request is still pending here, so any change made by duringWait happens while it
        // waits.
        ASSERT_FALSE(outcome->done);
        // The reply starts as a correct answer to the sent message, so each case breaks exactly
        // one thing.
        VrelV2PeerMessage reply = okReply(wire.requests.first().message);
        if (c.alter)
            c.alter(reply);
        // The check runs when the reply arrives, against the account and selection of that moment
        // and not those at sending time.
        if (c.duringWait)
            c.duringWait();
        wire.requests.first().waiter->resolve(reply);
        ASSERT_TRUE(outcome->done);
        if (c.accepted) {
            // An accepted reply is passed on unchanged, including a capture altered by the case.
            EXPECT_EQ(outcome->reply, reply);
        } else {
            ASSERT_TRUE(outcome->failure);
            // Every rejected reply fails with the identity kind, whatever mismatch caused it.
            EXPECT_EQ(outcome->failure->kind(), FailureKind::identity);
        }
    }
}

TEST_F(CameraRouterRequest, NearbyRouteAndItsFailuresPassThroughUnchanged)
{
    // false selects the nearby route. The coordinator is then put in the control role before any
    // request is sent.
    selectCamera(false);
    coordinator->setRole(KavroDeviceRole::control);

    // A reply over the nearby link reaches the request.
    auto answered = sendCamera(Kind::cameraCapabilities, std::nullopt, {}, KavroCameraRouter::kCameraCapabilitiesTimeout);
    // Each sent entry pairs the message (first) with the peer it went to (second).
    ASSERT_EQ(engine->sent.size(), 1);
    EXPECT_EQ(engine->sent.first().second, kCamera);
    EXPECT_EQ(engine->sent.first().first.kind, Kind::cameraCapabilities);
    EXPECT_TRUE(wire.requests.isEmpty());
    // On this route the reply arrives as a session message from the camera. The outcome is checked
    // only after drainEvents, so delivery runs through the event loop.
    engine->onSessionMessage(okReply(engine->sent.first().first), kCamera);
    drainEvents();
    ASSERT_TRUE(answered->done);
    EXPECT_TRUE(answered->reply);

    // A refusal with and without the camera's sentence.
    for (const std::optional<QString>& detail : {std::optional<QString>("Camera busy."), std::optional<QString>()}) {
        engine->sent.clear();
        auto refused = sendCamera(Kind::cameraControl);
        ASSERT_EQ(engine->sent.size(), 1);
        // makeReply answers the sent message, and the "error" outcome turns it into a refusal.
        VrelV2PeerMessage reply = engine->sent.first().first.makeReply();
        reply.outcome = QStringLiteral("error");
        reply.detail = detail;
        engine->onSessionMessage(reply, kCamera);
        drainEvents();
        ASSERT_TRUE(refused->failure);
        // A refusal without a detail carries defaultRejectionText instead.
        EXPECT_EQ(*refused->failure,
                  VrelV2PeerFailure::rejected(detail.value_or(VrelV2PeerFailure::defaultRejectionText())));
    }

    // The camera leaving fails the request as the coordinator says.
    auto left = sendCamera(Kind::cameraControl);
    // A pending request fails with disconnected when its peer leaves.
    engine->onSessionPeerDisconnected(kCamera);
    drainEvents();
    ASSERT_TRUE(left->failure);
    EXPECT_EQ(*left->failure, VrelV2PeerFailure::disconnected());

    // The engine refusing to send.
    engine->sendFailure = VrelV2PeerFailure::unverifiedPeer();
    auto unsent = sendCamera(Kind::cameraControl);
    ASSERT_TRUE(unsent->failure);
    EXPECT_EQ(*unsent->failure, VrelV2PeerFailure::unverifiedPeer());

    // The USB route's time-out and its own refusal text, as they come.
    engine->sendFailure.reset();
    // This switches back to the USB route for the remaining checks.
    access().select(kCamera, kProject, true);
    for (const VrelV2PeerFailure& failure :
         {VrelV2PeerFailure::timeout(), VrelV2PeerFailure::rejected("USB camera rejected the action.")}) {
        // The respond hook throws the failure the way the route would, and failure is captured by
        // value for each pass.
        wire.respond = [failure](const VrelV2PeerMessage&) -> std::optional<VrelV2PeerMessage> { throw failure; };
        auto failed = sendCamera(Kind::cameraStop, kCapture, {}, KavroCameraRouter::kCameraStopTimeout);
        ASSERT_TRUE(failed->failure);
        EXPECT_EQ(*failed->failure, failure);
    }
    // Nothing of the router changed on the way.
    EXPECT_EQ(router->error(), std::nullopt);
    EXPECT_EQ(router->selectedPeer(), kCamera);
}

} // namespace
} // namespace kavro::testing
