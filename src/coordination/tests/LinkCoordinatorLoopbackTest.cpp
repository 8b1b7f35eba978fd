// Two coordinators, each over a real link engine, talking over loopback TLS.

#include "coordination/KavroLinkCoordinator.h"
#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "link/tests/LinkTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

class CoordinatorLoopback : public LinkLoopbackTest {
protected:
    struct Node {
        std::unique_ptr<LinkDevice> device;
        std::unique_ptr<KavroLinkCoordinator> coordinator;
        QString id() const { return device->session.deviceID; }
    };

    Node makeNode(const QString& accountID, KavroDeviceRole role)
    {
        Node node;
        node.device = makeDevice(accountID);
        node.device->settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey), rawValue(role));
        auto facade = std::make_unique<KavroVrelLinkEngineFacade>(std::move(node.device->engine));
        node.coordinator =
            std::make_unique<KavroLinkCoordinator>(*node.device->account, node.device->settings, std::move(facade));
        return node;
    }

    static VrelLinkEngine& linkEngine(const Node& node)
    {
        return static_cast<KavroVrelLinkEngineFacade&>(node.coordinator->engine()).engine();
    }

    static std::string describe(const Node& node)
    {
        auto& engine = linkEngine(node);
        QString text = engine.status() + u'|' + QString::number(engine.isRunning()) + u'|'
                       + node.coordinator->accountID().value_or(QStringLiteral("-")) + u'|'
                       + QString::number(engine.peers().size());
        for (const auto& row : engine.peers())
            text += u'|' + row.connectionState;
        return text.toStdString();
    }

    static bool sees(const Node& node, const Node& peer, VrelLinkRole role)
    {
        for (const VrelLinkPeer& row : node.coordinator->sessionPeers())
            if (row.id == peer.id() && row.role == role)
                return true;
        return false;
    }

    void SetUp() override
    {
        service.pairingSecret = QString(64, QLatin1Char('d'));
        control = makeNode({}, KavroDeviceRole::control);
        camera = makeNode(control.device->session.accountID, KavroDeviceRole::camera);
        ASSERT_TRUE(waitFor([&] {
            // The engines' watchdogs are the test's to run.
            linkEngine(control).watchdogTick();
            linkEngine(camera).watchdogTick();
            return sees(control, camera, VrelLinkRole::camera) && sees(camera, control, VrelLinkRole::vrel);
        })) << describe(control) << " / " << describe(camera);
        // Both sides dial; wait until the duplicate session has been ended, so
        // a request is written on the session that stays.
        ASSERT_TRUE(waitFor([&] {
            return linkEngine(control).sessionCount() == 1 && linkEngine(camera).sessionCount() == 1;
        }));
        EXPECT_EQ(control.coordinator->cameraPeers().size(), 1);
    }

    Node control;
    Node camera;
};

TEST_F(CoordinatorLoopback, RequestReachesTheCameraHookAndItsReplyResumesIt)
{
    QList<Kind> heard;
    KavroLinkCoordinator* cameraSide = camera.coordinator.get();
    camera.coordinator->onCameraMessage = [&heard, cameraSide](VrelV2PeerMessage message,
                                                               QString from) -> QCoro::Task<void> {
        heard.append(message.kind);
        VrelV2PeerMessage reply = message.makeReply();
        if (message.kind == Kind::cameraState) {
            reply.outcome = QStringLiteral("ok");
        } else {
            reply.outcome = QStringLiteral("busy");
            reply.detail = QStringLiteral("The camera is busy.");
        }
        cameraSide->engine().sendSessionMessage(reply, from);
        co_return;
    };

    const VrelV2PeerMessage ask =
        VrelV2PeerMessage::make(QUuid::createUuid(), control.id(), Kind::cameraState);
    auto outcome = std::make_shared<RequestOutcome>();
    trackRequest(control.coordinator->sendRequest(ask, camera.id(), 10), outcome);
    ASSERT_TRUE(waitFor([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->reply) << (outcome->failure ? outcome->failure->message().toStdString() : "");
    EXPECT_EQ(outcome->reply->replyTo, ask.id);
    EXPECT_EQ(outcome->reply->outcome, QStringLiteral("ok"));

    const VrelV2PeerMessage refused = VrelV2PeerMessage::make(QUuid::createUuid(), control.id(), Kind::cameraStop);
    auto rejected = std::make_shared<RequestOutcome>();
    trackRequest(control.coordinator->sendRequest(refused, camera.id(), 10), rejected);
    ASSERT_TRUE(waitFor([&] { return rejected->done; }));
    ASSERT_TRUE(rejected->failure);
    EXPECT_EQ(rejected->failure->kind(), VrelV2PeerFailure::Kind::rejected);
    EXPECT_EQ(rejected->failure->rejectionText(), QStringLiteral("The camera is busy."));
    EXPECT_EQ(heard, (QList<Kind>{Kind::cameraState, Kind::cameraStop}));
}

TEST_F(CoordinatorLoopback, DroppedConnectionFailsTheWaitingRequest)
{
    bool heard = false;
    camera.coordinator->onCameraMessage = [&heard](VrelV2PeerMessage, QString) -> QCoro::Task<void> {
        heard = true; // never answers
        co_return;
    };
    const VrelV2PeerMessage ask = VrelV2PeerMessage::make(QUuid::createUuid(), control.id(), Kind::cameraState);
    auto outcome = std::make_shared<RequestOutcome>();
    trackRequest(control.coordinator->sendRequest(ask, camera.id(), 30), outcome);
    ASSERT_TRUE(waitFor([&] { return heard; }));
    EXPECT_FALSE(outcome->done);

    camera.coordinator->stop();
    ASSERT_TRUE(waitFor([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(outcome->failure->kind(), VrelV2PeerFailure::Kind::disconnected);
}

} // namespace
} // namespace kavro::testing
