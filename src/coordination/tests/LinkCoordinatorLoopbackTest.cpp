// Two coordinators, each over a real link engine, talking over loopback TLS.

#include "coordination/KavroLinkCoordinator.h"
#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "link/tests/LinkTestSupport.h"

#include <algorithm>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// Builds pairs of nodes over the loopback link fixture: each node is a link device whose engine is
// moved into a facade owned by a coordinator, all sharing the fixture's clock, with no timers
// running unless `tick` drives them.
class CoordinatorNodes : public LinkLoopbackTest {
protected:
    struct Node {
        std::unique_ptr<LinkDevice> device;
        std::unique_ptr<KavroLinkCoordinator> coordinator;
        // A node is identified by its session's device ID, which is what peers and requests
        // address.
        QString id() const { return device->session.deviceID; }
    };

    Node makeNode(const QString& accountID, KavroDeviceRole role)
    {
        Node node;
        node.device = makeDevice(accountID);
        // The role is written into the settings before the coordinator is created over those same
        // settings, so it is present from the start.
        node.device->settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey), rawValue(role));
        auto facade = std::make_unique<KavroVrelLinkEngineFacade>(std::move(node.device->engine));
        // Members are destroyed in reverse order, so the coordinator goes before the device whose
        // account and settings it was given.
        node.coordinator =
            std::make_unique<KavroLinkCoordinator>(*node.device->account, node.device->settings,
                                                                    std::move(facade), clock);
        return node;
    }

    static VrelLinkEngine& linkEngine(const Node& node)
    {
        // The cast holds because `makeNode` always gives the coordinator this facade type.
        return static_cast<KavroVrelLinkEngineFacade&>(node.coordinator->engine()).engine();
    }

    // Diagnostics printed when a wait fails: engine status, running flag, account, peer count and
    // each peer's connection state.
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

    // True once `node`'s coordinator lists `peer` among its session peers in exactly the given
    // role.
    static bool sees(const Node& node, const Node& peer, VrelLinkRole role)
    {
        for (const VrelLinkPeer& row : node.coordinator->sessionPeers())
            if (row.id == peer.id() && row.role == role)
                return true;
        return false;
    }

    // Runs both watchdogs (the engines' own timers are off in tests), so both
    // sides dial at the same moment.
    static void tick(const Node& a, const Node& b)
    {
        linkEngine(a).watchdogTick();
        linkEngine(b).watchdogTick();
    }

    // Answers every camera request with "ok".
    static void answerOk(Node& node)
    {
        // The hook captures the coordinator pointer rather than the node, which may be moved; the
        // object the unique pointer owns stays put.
        KavroLinkCoordinator* coordinator = node.coordinator.get();
        node.coordinator->onCameraMessage = [coordinator](VrelV2PeerMessage message,
                                                          QString from) -> QCoro::Task<void> {
            // `makeReply` ties the reply to its request; the caller's request resolves only
            // through that link.
            VrelV2PeerMessage reply = message.makeReply();
            reply.outcome = QStringLiteral("ok");
            coordinator->engine().sendSessionMessage(reply, from);
            co_return;
        };
    }
};

class CoordinatorLoopback : public CoordinatorNodes {
protected:
    void SetUp() override
    {
        // Set on the loopback service before any node exists, so both devices pair under it.
        service.pairingSecret = QString(64, QLatin1Char('d'));
        control = makeNode({}, KavroDeviceRole::control);
        // The camera joins the control's account, so both devices share one.
        camera = makeNode(control.device->session.accountID, KavroDeviceRole::camera);
        // Each iteration runs both watchdogs, until the control sees the camera in the camera role
        // and the camera sees the control in the vrel role.
        ASSERT_TRUE(waitFor([&] {
            tick(control, camera);
            return sees(control, camera, VrelLinkRole::camera) && sees(camera, control, VrelLinkRole::vrel);
        })) << describe(control) << " / " << describe(camera);
        // Both sides dial; the race of the two sessions has its own test.
        ASSERT_TRUE(waitFor([&] {
            // Both sides dialed, so the duplicate sessions must settle to one on each engine
            // before a request is sent.
            return linkEngine(control).sessionCount() == 1 && linkEngine(camera).sessionCount() == 1;
        }));
        EXPECT_EQ(control.coordinator->cameraPeers().size(), 1);
    }

    Node control;
    Node camera;
};

// A reply with outcome "ok" resolves the request with that reply; any other outcome turns into a
// rejected failure whose text is the reply's detail.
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
    // The third argument is the request's time-out, long enough that this test ends by reply, not
    // by expiry.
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
    // The hook heard both requests, in the order sent.
    EXPECT_EQ(heard, (QList<Kind>{Kind::cameraState, Kind::cameraStop}));
}

TEST_F(CoordinatorLoopback, DroppedConnectionFailsTheWaitingRequest)
{
    bool heard = false;
    // The hook never replies, so only a lost connection can end the request before its time-out.
    camera.coordinator->onCameraMessage = [&heard](VrelV2PeerMessage, QString) -> QCoro::Task<void> {
        heard = true; // never answers
        co_return;
    };
    const VrelV2PeerMessage ask = VrelV2PeerMessage::make(QUuid::createUuid(), control.id(), Kind::cameraState);
    auto outcome = std::make_shared<RequestOutcome>();
    trackRequest(control.coordinator->sendRequest(ask, camera.id(), 30), outcome);
    ASSERT_TRUE(waitFor([&] { return heard; }));
    // The request is still waiting after the hook has run.
    EXPECT_FALSE(outcome->done);

    // Stopping the camera's coordinator drops the connection, and the waiting request fails as
    // disconnected instead of waiting out its time-out.
    camera.coordinator->stop();
    ASSERT_TRUE(waitFor([&] { return outcome->done; }));
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(outcome->failure->kind(), VrelV2PeerFailure::Kind::disconnected);
}

TEST_F(CoordinatorLoopback, PhoneRelaysAWatchPauseAndGetsTheFreshContext)
{
    // The camera engine plays the Watch's phone: every engine announces
    // Watch control in its hello, so the controller sees a Watch-capable
    // camera, and the route hook names it as this take's camera.
    KavroLinkCoordinator& controller = *control.coordinator;
    KavroLinkCoordinator& phone = *camera.coordinator;
    // The camera engine announces Watch control in its hello, so the controller's single camera
    // peer supports it.
    ASSERT_TRUE(controller.cameraPeers().first().supportsWatchControl);
    const QUuid project = QUuid::createUuid();
    // The prompter is prepared and resumed first, so the first context reports playing.
    ASSERT_TRUE(controller.preparePrompter(project, QStringLiteral("One two three four five six.")));
    ASSERT_TRUE(controller.control(KavroPrompterAction::resume(), project));
    // The route binds the Watch session to this account, project, controller and camera, with no
    // capture.
    controller.watchCameraRoute = [&] {
        return KavroWatchCameraRoute{control.device->session.accountID, project, control.id(), camera.id(),
                                     std::nullopt};
    };
    const auto ask = [&](const VrelV2PeerMessage& message) {
        auto outcome = std::make_shared<RequestOutcome>();
        // The phone sends to the controller; each reply is awaited before the next step.
        trackRequest(phone.sendRequest(message, control.id(), 10), outcome);
        EXPECT_TRUE(waitFor([&] { return outcome->done; }));
        return outcome;
    };
    const auto failure = [](const RequestOutcome& outcome) {
        return outcome.failure ? outcome.failure->message().toStdString() : std::string("-");
    };

    const auto contextReply = ask(VrelV2PeerMessage::make(project, camera.id(), Kind::watchContextRequest));
    ASSERT_TRUE(contextReply->reply) << failure(*contextReply);
    ASSERT_TRUE(contextReply->reply->watchContext);
    const KavroWatchContext first = *contextReply->reply->watchContext;
    EXPECT_TRUE(first.isPlaying);
    EXPECT_EQ(first.sessionID, controller.watchSessionID());
    EXPECT_EQ(first.deviceLabel, QStringLiteral("This device"));

    // The clock moves 3 before the action, so the fresh context's expiry, now + 10, shows it was
    // renewed at the time of the action.
    clock.advance(3);
    VrelV2PeerMessage action = VrelV2PeerMessage::make(project, camera.id(), Kind::watchAction);
    // The command carries the first context's session and generation and is stamped with the
    // current time.
    action.watchCommand = KavroWatchCommand{QUuid::createUuid(), first.sessionID, project, first.generation,
                                            KavroWatchAction::pause, std::nullopt, clock.now()};
    const auto actionReply = ask(action);
    ASSERT_TRUE(actionReply->reply) << failure(*actionReply);
    EXPECT_FALSE(controller.prompter().state().isPlaying);
    ASSERT_TRUE(actionReply->reply->watchContext);
    const KavroWatchContext fresh = *actionReply->reply->watchContext;
    EXPECT_FALSE(fresh.isPlaying);
    EXPECT_EQ(fresh.sessionID, first.sessionID);
    EXPECT_EQ(fresh.generation, first.generation);
    EXPECT_EQ(fresh.expiresAt, clock.now() + 10);

    // The same command relayed again is refused with its sentence.
    action.id = QUuid::createUuid();
    const auto replayed = ask(action);
    ASSERT_TRUE(replayed->failure);
    EXPECT_EQ(replayed->failure->rejectionText(),
              QStringLiteral("Refresh the Watch's current project before trying again."));
    // A refused Watch command is answered with a sentence and does not set the controller's error.
    EXPECT_FALSE(controller.error());
}

TEST_F(CoordinatorNodes, RequestsSentWhileBothSidesDialEndByReplyOrAtOnce)
{
    // Both devices dial each other; a request sent the moment the peer is
    // verified may travel on the session that then loses the duplicate
    // decision. It must get its reply or fail at once, never wait out its
    // time-out. Several pairs, since which session is verified first varies.
    service.pairingSecret = QString(64, QLatin1Char('e'));
    // The time-out is long enough that `waitFor` would give up first, so a request counted as done
    // either got its reply or failed at once.
    constexpr double kTimeout = 600;
    int replied = 0;
    int failedAtOnce = 0;
    // Which of the two sessions is verified first varies, so several fresh pairs are tried.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        QList<std::shared_ptr<RequestOutcome>> outcomes;
        Node control = makeNode({}, KavroDeviceRole::control);
        Node camera = makeNode(control.device->session.accountID, KavroDeviceRole::camera);
        answerOk(control);
        answerOk(camera);
        // Each side sends a camera-state request the moment it learns of a connected camera peer,
        // possibly on the session that is about to lose.
        const auto askOnConnect = [&outcomes](Node& from) {
            KavroLinkCoordinator* coordinator = from.coordinator.get();
            const QString self = from.id();
            from.coordinator->onCameraPeerConnected = [&outcomes, coordinator, self](const QString& peer) {
                auto outcome = std::make_shared<RequestOutcome>();
                outcomes.append(outcome);
                trackRequest(coordinator->sendRequest(
                                 VrelV2PeerMessage::make(QUuid::createUuid(), self, Kind::cameraState), peer,
                                 kTimeout),
                             outcome);
            };
        };
        askOnConnect(control);
        askOnConnect(camera);

        // Settled means one session per engine, one camera peer at the control, at least one
        // request from each side and every request done.
        const auto settled = [&] {
            return linkEngine(control).sessionCount() == 1 && linkEngine(camera).sessionCount() == 1
                && control.coordinator->cameraPeers().size() == 1 && outcomes.size() >= 2
                && std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o->done; });
        };
        ASSERT_TRUE(waitFor([&] {
            tick(control, camera);
            return settled();
        })) << describe(control) << " / " << describe(camera) << " / " << outcomes.size() << " requests";
        // Each request either got "ok" or failed as disconnected; no other failure is allowed.
        for (const auto& outcome : std::as_const(outcomes)) {
            if (outcome->reply) {
                EXPECT_EQ(outcome->reply->outcome, QStringLiteral("ok"));
                ++replied;
            } else {
                ASSERT_TRUE(outcome->failure);
                EXPECT_EQ(outcome->failure->kind(), VrelV2PeerFailure::Kind::disconnected);
                ++failedAtOnce;
            }
        }
        // No request is left waiting on either coordinator once the sessions have settled.
        EXPECT_EQ(control.coordinator->pendingCount(), 0);
        EXPECT_EQ(camera.coordinator->pendingCount(), 0);

        // Once one session is left, a request gets its reply.
        control.coordinator->onCameraPeerConnected = {};
        camera.coordinator->onCameraPeerConnected = {};
        auto after = std::make_shared<RequestOutcome>();
        trackRequest(control.coordinator->sendRequest(
                         VrelV2PeerMessage::make(QUuid::createUuid(), control.id(), Kind::cameraState), camera.id(),
                         kTimeout),
                     after);
        ASSERT_TRUE(waitFor([&] { return after->done; }));
        EXPECT_TRUE(after->reply);
    }
    // Both tallies are recorded for inspection only; the test does not require either to be
    // non-zero.
    RecordProperty("replied", replied);
    RecordProperty("failedAtOnce", failedAtOnce);
}

TEST_F(CoordinatorNodes, ControlPublishesToARealTeleprompterAndStreamsItsState)
{
    service.pairingSecret = QString(64, QLatin1Char('f'));
    Node control = makeNode({}, KavroDeviceRole::control);
    Node prompter = makeNode(control.device->session.accountID, KavroDeviceRole::teleprompter);
    ASSERT_TRUE(waitFor([&] {
        tick(control, prompter);
        return sees(control, prompter, VrelLinkRole::prompter) && linkEngine(control).sessionCount() == 1
            && linkEngine(prompter).sessionCount() == 1;
    })) << describe(control) << " / " << describe(prompter);

    // The longest script there is: 40,000 three-byte characters, 40 chunks.
    const QString script = QString(40'000, QChar(0x20AC));
    const QUuid project = QUuid::createUuid();
    KavroLinkCoordinator& controller = *control.coordinator;
    KavroLinkCoordinator& teleprompter = *prompter.coordinator;
    // The prompter is selected before preparing, so the script goes to that device; the wait
    // allows up to 20,000 for all chunks to arrive.
    controller.selectPrompter(prompter.id());
    ASSERT_TRUE(controller.preparePrompter(project, script));
    ASSERT_TRUE(waitFor([&] { return controller.remotePromptReady(); }, 20'000))
        << controller.error().value_or(QStringLiteral("-")).toStdString();
    EXPECT_EQ(teleprompter.prompter().state().script, script);
    // The teleprompter records the controller as its prompt owner and keeps the project it was
    // prepared for.
    EXPECT_EQ(teleprompter.promptOwner(), control.id());
    EXPECT_EQ(teleprompter.promptProjectID(), project);

    // A font change is streamed; a pause goes at once.
    ASSERT_TRUE(controller.control(KavroPrompterAction::resume(), project));
    TeleprompterState larger = controller.prompter().state();
    larger.fontSize = 80;
    // Setting the controller's prompter state with a new font size is what gets streamed to the
    // teleprompter.
    controller.prompter().setState(larger);
    ASSERT_TRUE(waitFor([&] {
        return teleprompter.prompter().state().fontSize == 80 && teleprompter.prompter().state().isPlaying;
    }));
    ASSERT_TRUE(controller.control(KavroPrompterAction::pause(), project));
    ASSERT_TRUE(waitFor([&] { return !teleprompter.prompter().state().isPlaying; }));
    EXPECT_FALSE(controller.error());

    // The teleprompter's position moves the controller's playhead.
    teleprompter.reportPlayhead(0, 2400);
    teleprompter.reportPlayhead(0.5, 2400);
    ASSERT_TRUE(waitFor([&] { return controller.prompter().playheadProgress() == 0.5; }));
    EXPECT_EQ(controller.prompter().measuredHeight(), 2400);
}

} // namespace
} // namespace kavro::testing
