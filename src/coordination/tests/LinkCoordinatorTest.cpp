/*
 * Tests KavroLinkCoordinator over a fake link engine and a real account client. The areas covered
 * are role storage and role changes, following the signed-in account, request and reply matching,
 * routing of incoming session messages to the camera hooks, and filtering of peer lists. Each test
 * compares the fake engine's counters and records (prepares, stops, sent, identities) before and
 * after a call. Where a test needs the link running from the start, signIn must come before
 * makeCoordinator. drainEvents lets queued follow-ups run, such as session adoption and hook
 * deliveries.
 */
#include "coordination/tests/LinkCoordinatorTestSupport.h"

#include "platform/AccountKey.h"

#include <cmath>
#include <limits>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using FailureKind = VrelV2PeerFailure::Kind;

// Settings key holding the stored role; tests read it back to check what was persisted and whether
// anything was written.
const QString kRoleKey = QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey);
// Exact error text a refused role change must leave on the coordinator; it is compared verbatim.
const QString kRefusal = QStringLiteral("Finish or recover recording before changing this device's role.");

// The defaults describe a connected, verified, session-capable peer, so each row in the list test
// overrides only the flag it exercises.
VrelLinkPeer peerRow(const QString& id, VrelLinkRole role, bool connected = true, bool verified = true,
                     bool sessionControl = true)
{
    VrelLinkPeer peer;
    peer.id = id;
    peer.role = role;
    peer.isConnected = connected;
    peer.isAccountVerified = verified;
    peer.supportsSessionControl = sessionControl;
    return peer;
}

// ---- role ---------------------------------------------------------------------------

class RoleTest : public LinkCoordinatorFixture {};

// Restoring a stored value only maps it to a role; it neither prepares the link nor rewrites the
// setting. Matching is case-sensitive: "camera" and "Control" both fall back to control, as does a
// missing value.
TEST_F(RoleTest, StoredRoleIsRestoredWithoutRunningTheChange)
{
    const struct {
        std::optional<QString> stored;
        KavroDeviceRole role;
    } cases[] = {
        {std::nullopt, KavroDeviceRole::control},
        {QStringLiteral("Camera"), KavroDeviceRole::camera},
        {QStringLiteral("Teleprompter"), KavroDeviceRole::teleprompter},
        {QStringLiteral("camera"), KavroDeviceRole::control},
        {QStringLiteral("Control"), KavroDeviceRole::control},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or(QStringLiteral("<none>")).toStdString());
        // The settings store outlives each loop pass, so a previous case's value is cleared first.
        settings.remove(kRoleKey);
        if (c.stored)
            settings.setValue(kRoleKey, *c.stored);
        // Each pass builds a fresh coordinator, replacing the previous one.
        makeCoordinator();
        EXPECT_EQ(coordinator->role(), c.role);
        // No one is signed in here, so prepares must stay at 0.
        EXPECT_EQ(engine->prepares, 0); // no session: nothing starts
        // The stored text must survive exactly, including the unrecognised "camera".
        EXPECT_EQ(settings.string(kRoleKey), c.stored);
    }
}

TEST_F(RoleTest, AcceptedChangePersistsAndRestartsTheLinkInTheNewRole)
{
    signIn(newID());
    makeCoordinator();
    ASSERT_TRUE(engine->running);
    // Counters are captured after startup, so the deltas below isolate what setRole did.
    const int prepares = engine->prepares;
    const int stops = engine->stops;

    // A request left waiting before the change must end as disconnected, because restarting the
    // link drops pending requests.
    auto pendingRequest = send(request(), QStringLiteral("peer"));
    coordinator->setRole(KavroDeviceRole::camera);
    EXPECT_EQ(settings.string(kRoleKey), QStringLiteral("Camera"));
    EXPECT_EQ(engine->linkRole, VrelLinkRole::camera);
    EXPECT_EQ(engine->stops, stops + 1);
    EXPECT_EQ(engine->prepares, prepares + 1);
    ASSERT_TRUE(pendingRequest->done);
    EXPECT_EQ(pendingRequest->failure->kind(), FailureKind::disconnected);

    // The same role again changes nothing.
    coordinator->setRole(KavroDeviceRole::camera);
    EXPECT_EQ(engine->stops, stops + 1);
    EXPECT_EQ(engine->prepares, prepares + 1);

    // The teleprompter role maps to the prompter link role, and it is stored as "Teleprompter".
    coordinator->setRole(KavroDeviceRole::teleprompter);
    EXPECT_EQ(engine->linkRole, VrelLinkRole::prompter);
    EXPECT_EQ(settings.string(kRoleKey), QStringLiteral("Teleprompter"));
}

// Either cause blocks a change by itself: one pass sets the recording flag, and the other only
// makes cameraIsBusy report true.
TEST_F(RoleTest, ChangeIsRefusedWhileRecordingOrTheCameraIsBusy)
{
    signIn(newID());
    makeCoordinator();
    for (const bool viaRecording : {true, false}) {
        SCOPED_TRACE(viaRecording ? "recording" : "camera busy");
        // Clears the error so the check below sees only this pass's refusal.
        coordinator->setError(std::nullopt);
        coordinator->setRecording(viaRecording);
        // busy is the opposite of viaRecording, so exactly one cause is active in each pass.
        bool busy = !viaRecording;
        coordinator->cameraIsBusy = [&busy] { return busy; };
        const int stops = engine->stops;
        int notifications = 0;
        // A refusal must still emit changed, so the error becomes visible even though the role
        // stays the same.
        auto connection = QObject::connect(coordinator.get(), &KavroLinkCoordinator::changed, [&] { ++notifications; });

        coordinator->setRole(KavroDeviceRole::camera);
        // Disconnected at once because the lambda captures the local counter by reference.
        QObject::disconnect(connection);

        EXPECT_EQ(coordinator->role(), KavroDeviceRole::control);
        EXPECT_FALSE(settings.contains(kRoleKey));
        EXPECT_EQ(engine->stops, stops);
        EXPECT_EQ(coordinator->error(), kRefusal);
        EXPECT_GT(notifications, 0);
        // Both causes are reset so the next pass starts unblocked.
        coordinator->setRecording(false);
        coordinator->cameraIsBusy = {};
    }
}

// Without a session, a role change is still persisted and the link is stopped, but it is never
// prepared.
TEST_F(RoleTest, ChangeWithoutASessionStopsTheLinkAndLeavesItStopped)
{
    makeCoordinator();
    coordinator->setRole(KavroDeviceRole::teleprompter);
    EXPECT_EQ(settings.string(kRoleKey), QStringLiteral("Teleprompter"));
    // At least one stop; the exact count, which could include stops from construction, is not
    // pinned.
    EXPECT_GE(engine->stops, 1);
    EXPECT_FALSE(engine->running);
    EXPECT_EQ(engine->prepares, 0);
}

// ---- account following ----------------------------------------------------------------

class AccountTest : public LinkCoordinatorFixture {};

TEST_F(AccountTest, FollowsTheSignedInAccountAcrossChanges)
{
    const QString accountA = newID();
    const QString accountB = newID();
    const QString preferred = newID();
    // Preferred prompters are stored per account, under the prefix plus accountKey. B gets a real
    // peer id; A gets "local".
    settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kPreferredPrompterKeyPrefix) + accountKey(accountB),
                      preferred);
    settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kPreferredPrompterKeyPrefix) + accountKey(accountA),
                      QStringLiteral("local"));

    makeCoordinator();
    // Before sign-in there is no account and no running link, and exactly one identity push with
    // no account has been made.
    EXPECT_FALSE(coordinator->accountID());
    EXPECT_FALSE(engine->running);
    ASSERT_EQ(engine->identities.size(), 1);
    EXPECT_FALSE(engine->identities[0].first);

    signIn(accountA);
    EXPECT_EQ(coordinator->accountID(), accountA);
    EXPECT_TRUE(engine->running);
    EXPECT_FALSE(coordinator->preferredPrompterID()); // "local" is this Mac's own teleprompter
    EXPECT_EQ(engine->identities.last().first, accountA);
    EXPECT_EQ(engine->identities.last().second, deviceID);

    // State set while signed in as A, which switching to B must clear.
    coordinator->setSelectedPrompterID(newID());
    coordinator->setRecording(true);
    auto toA = send(request(), QStringLiteral("peer"));
    // The watch session id is captured because an account change must regenerate it.
    const QUuid watchSession = coordinator->watchSessionID();

    // Switching accounts fails the pending request as disconnected, clears the selection and the
    // recording flag, loads B's preference, and keeps the link running.
    signIn(accountB);
    EXPECT_EQ(coordinator->accountID(), accountB);
    ASSERT_TRUE(toA->done);
    EXPECT_EQ(toA->failure->kind(), FailureKind::disconnected);
    EXPECT_FALSE(coordinator->selectedPrompterID());
    EXPECT_FALSE(coordinator->recording());
    EXPECT_EQ(coordinator->preferredPrompterID(), preferred);
    EXPECT_NE(coordinator->watchSessionID(), watchSession);
    EXPECT_TRUE(engine->running);

    // Signing out stops the link without preparing it again.
    const int prepares = engine->prepares;
    signOut();
    EXPECT_FALSE(coordinator->accountID());
    EXPECT_FALSE(coordinator->preferredPrompterID());
    EXPECT_FALSE(engine->running);
    EXPECT_EQ(engine->prepares, prepares);
}

TEST_F(AccountTest, SameAccountRestartsOnlyAStoppedLink)
{
    const QString accountA = newID();
    signIn(accountA);
    makeCoordinator();
    const int prepares = engine->prepares;

    // syncAccount must likewise not restart a link that is running.
    coordinator->setAccount(accountA); // running: nothing
    EXPECT_EQ(engine->prepares, prepares);
    coordinator->syncAccount();
    EXPECT_EQ(engine->prepares, prepares);

    // stop() keeps the account, so a later syncAccount can bring the same link back with exactly
    // one prepare.
    coordinator->stop();
    EXPECT_FALSE(engine->running);
    EXPECT_EQ(coordinator->accountID(), accountA);
    coordinator->syncAccount();
    EXPECT_TRUE(engine->running);
    EXPECT_EQ(engine->prepares, prepares + 1);
}

TEST_F(AccountTest, SyncDropsAnExpiredSessionAndTheSubscriptionFollows)
{
    signIn(newID());
    makeCoordinator();
    ASSERT_TRUE(engine->running);
    // The session expires 3600 s after the test's start, so advancing 7200 s leaves it an hour
    // past expiry. syncAccount must then drop it.
    clock.advance(7200);
    coordinator->syncAccount();
    // Lets the coordinator react to the dropped session, clearing its account and stopping the
    // engine.
    drainEvents();
    EXPECT_FALSE(account->session());
    EXPECT_FALSE(coordinator->accountID());
    EXPECT_FALSE(engine->running);
}

// ---- requests -------------------------------------------------------------------------

class RequestTest : public LinkCoordinatorFixture {
protected:
    // Signs in first so every request test starts with a session and a running link.
    void SetUp() override
    {
        signIn(newID());
        makeCoordinator();
    }
    const QString peerA = QStringLiteral("PEER-A");
    const QString peerB = QStringLiteral("PEER-B");
};

TEST_F(RequestTest, ChecksBeforeSending)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero, negative, NaN and infinite timeouts are rejected as unverifiedPeer before anything is
    // sent. 3600.001 is just over the one-hour limit; 3600 itself is accepted below.
    for (const double timeout : {0.0, -1.0, nan, inf, -inf, 3600.001}) {
        SCOPED_TRACE(timeout);
        auto outcome = send(request(), peerA, timeout);
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->failure->kind(), FailureKind::unverifiedPeer);
    }
    // Another device as controller.
    auto foreign = send(VrelV2PeerMessage::make(QUuid::createUuid(), newID(), Kind::cameraState), peerA);
    // A message naming a controller other than this device is refused the same way.
    ASSERT_TRUE(foreign->done);
    EXPECT_EQ(foreign->failure->kind(), FailureKind::unverifiedPeer);
    // None of the refused requests reached the engine.
    EXPECT_TRUE(engine->sent.isEmpty());

    // An hour is the longest wait allowed.
    auto hour = send(request(), peerA, 3600);
    EXPECT_FALSE(hour->done);
    EXPECT_EQ(engine->sent.size(), 1);

    // A cancelled caller never sends.
    CancellationToken cancelled;
    // The token is cancelled before the send, so the request ends as cancelled without reaching
    // the engine.
    cancelled.cancel();
    auto early = send(request(), peerA, 30, cancelled);
    ASSERT_TRUE(early->done);
    EXPECT_TRUE(early->cancelled);
    EXPECT_EQ(engine->sent.size(), 1);
}

TEST_F(RequestTest, SessionOfAnotherAccountIsRefused)
{
    // The account client moved on; the coordinator has not adopted it yet.
    const QString other = newID();
    // No drainEvents here, so the coordinator has not adopted the new session. A request made in
    // that gap must be refused.
    account->publishSession(makeSession(other, deviceID));
    auto outcome = send(request(), peerA);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->failure->kind(), FailureKind::unverifiedPeer);
    EXPECT_TRUE(engine->sent.isEmpty());
}

TEST_F(RequestTest, MatchingReplyEndsTheRequestAndMismatchesKeepItWaiting)
{
    const QUuid project = QUuid::createUuid();
    const VrelV2PeerMessage message = request(project, Kind::cameraStart);
    // The short timeout does not interfere, because no events run between the send and the checks
    // below.
    auto outcome = send(message, peerA, 0.3);
    ASSERT_EQ(engine->sent.size(), 1);
    EXPECT_EQ(engine->sent[0].second, peerA);
    EXPECT_EQ(engine->sent[0].first.id, message.id);

    VrelV2PeerMessage otherProject = okReply(message);
    otherProject.projectID = QUuid::createUuid();
    VrelV2PeerMessage otherController = okReply(message);
    otherController.controllerID = newID();
    // These three replies each differ in one field: the peer, the project and the controller. None
    // of them may settle the request.
    coordinator->handleSessionMessage(okReply(message), peerB);
    coordinator->handleSessionMessage(otherProject, peerA);
    coordinator->handleSessionMessage(otherController, peerA);
    EXPECT_FALSE(outcome->done);
    // A count of 1 shows the request is still registered after the mismatches.
    EXPECT_EQ(coordinator->pendingCount(), 1);

    const VrelV2PeerMessage reply = okReply(message);
    coordinator->handleSessionMessage(reply, peerA);
    ASSERT_TRUE(outcome->done);
    ASSERT_TRUE(outcome->reply);
    EXPECT_EQ(outcome->reply->id, reply.id);
    EXPECT_EQ(coordinator->pendingCount(), 0);
}

TEST_F(RequestTest, MismatchedRepliesEndInATimeOutAndLateRepliesAreIgnored)
{
    const VrelV2PeerMessage message = request();
    // qWaitFor runs the event loop for up to 5 s, long enough for the 50 ms timeout to fire.
    auto outcome = send(message, peerA, 0.05);
    coordinator->handleSessionMessage(okReply(message), peerB);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->done; }, 5000));
    EXPECT_EQ(outcome->failure->kind(), FailureKind::timeout);
    // A reply arriving after the timeout is ignored: no reply is recorded and nothing stays
    // pending.
    coordinator->handleSessionMessage(okReply(message), peerA);
    EXPECT_FALSE(outcome->reply);
    EXPECT_EQ(coordinator->pendingCount(), 0);
}

TEST_F(RequestTest, OutcomeOtherThanOkIsARejection)
{
    const QString fallback = QStringLiteral("The remote device rejected this action.");
    const struct {
        std::optional<QString> outcome;
        std::optional<QString> detail;
        QString text;
    } cases[] = {
        {QStringLiteral("OK"), std::nullopt, fallback},
        {QStringLiteral("error"), QStringLiteral("Camera is busy."), QStringLiteral("Camera is busy.")},
        {std::nullopt, std::nullopt, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome.value_or(QStringLiteral("<none>")).toStdString());
        const VrelV2PeerMessage message = request();
        auto outcome = send(message, peerA);
        VrelV2PeerMessage reply = message.makeReply();
        reply.outcome = c.outcome;
        reply.detail = c.detail;
        coordinator->handleSessionMessage(reply, peerA);
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->failure->kind(), FailureKind::rejected);
        EXPECT_EQ(outcome->failure->rejectionText(), c.text);
    }
}

TEST_F(RequestTest, DuplicateIdentityFailsOnlyTheSecond)
{
    const VrelV2PeerMessage message = request();
    // Both sends use the same message id. The second fails with identity before sending, while the
    // first still waits and completes normally.
    auto first = send(message, peerA);
    auto second = send(message, peerA);
    ASSERT_TRUE(second->done);
    EXPECT_EQ(second->failure->kind(), FailureKind::identity);
    EXPECT_EQ(engine->sent.size(), 1);
    coordinator->handleSessionMessage(okReply(message), peerA);
    ASSERT_TRUE(first->done);
    EXPECT_TRUE(first->reply);
}

TEST_F(RequestTest, SendFailureReachesTheCallerAndLeavesNoEntry)
{
    // The fake engine throws this failure from sendSessionMessage.
    engine->sendFailure = VrelV2PeerFailure::oversized();
    auto outcome = send(request(), peerA);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->failure->kind(), FailureKind::oversized);
    // A failed send leaves no pending entry behind.
    EXPECT_EQ(coordinator->pendingCount(), 0);
}

TEST_F(RequestTest, DisconnectFailsOnlyThatPeersRequests)
{
    auto a1 = send(request(), peerA);
    auto a2 = send(request(), peerA);
    const VrelV2PeerMessage toB = request();
    auto b = send(toB, peerB);
    int disconnectedHook = 0;
    // The hook must be called once, and only for the peer that left.
    coordinator->onCameraPeerDisconnected = [&](const QString& peer) {
        EXPECT_EQ(peer, peerA);
        ++disconnectedHook;
    };
    // Simulates the engine reporting that peer A dropped. Both of A's requests fail, while B's
    // request stays pending and can still complete.
    engine->onSessionPeerDisconnected(peerA);
    ASSERT_TRUE(a1->done && a2->done);
    EXPECT_EQ(a1->failure->kind(), FailureKind::disconnected);
    EXPECT_EQ(a2->failure->kind(), FailureKind::disconnected);
    EXPECT_FALSE(b->done);
    EXPECT_EQ(disconnectedHook, 1);
    coordinator->handleSessionMessage(okReply(toB), peerB);
    EXPECT_TRUE(b->reply);
}

TEST_F(RequestTest, CancellationWhileWaitingEndsTheRequestAndTheReplyIsIgnored)
{
    CancellationToken cancellation;
    const VrelV2PeerMessage message = request();
    auto outcome = send(message, peerA, 30, cancellation);
    cancellation.cancel();
    // Cancelling takes effect through the event loop, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome->done; }, 5000));
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(coordinator->pendingCount(), 0);
    coordinator->handleSessionMessage(okReply(message), peerA);
    EXPECT_FALSE(outcome->reply);
}

TEST_F(RequestTest, StopAndDestructionFailEveryWaitingRequest)
{
    auto a = send(request(), peerA);
    auto b = send(request(), peerB);
    coordinator->stop();
    ASSERT_TRUE(a->done && b->done);
    EXPECT_EQ(a->failure->kind(), FailureKind::disconnected);
    EXPECT_EQ(b->failure->kind(), FailureKind::disconnected);

    // The account survives stop(), so syncAccount restarts the link and a new request can be sent.
    coordinator->syncAccount();
    auto c = send(request(), peerA);
    // Destroying the coordinator fails a request that is still waiting.
    coordinator.reset();
    ASSERT_TRUE(c->done);
    EXPECT_EQ(c->failure->kind(), FailureKind::disconnected);
}

// ---- intake ---------------------------------------------------------------------------

class IntakeTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        signIn(newID());
        makeCoordinator();
        // Records each camera delivery so tests can check what arrived and when.
        coordinator->onCameraMessage = [this](VrelV2PeerMessage message, QString peer) -> QCoro::Task<void> {
            camera.append({message, peer});
            co_return;
        };
    }
    // A message `peer` sends as its own controller, valid for its kind.
    VrelV2PeerMessage fromPeer(Kind kind) const
    {
        // The message names `peer` as its controller, matching the sender the tests pass in.
        VrelV2PeerMessage m = VrelV2PeerMessage::make(QUuid::createUuid(), peer, kind);
        return m;
    }
    // A random id used both as the sending peer and as the controller it names.
    const QString peer = newID();
    QList<std::pair<VrelV2PeerMessage, QString>> camera;
};

VrelV2PeerMessage validMessage(Kind kind, const QString& controller)
{
    // Adds the fields each kind needs to pass isValid: an orientation for cameraOrientation, a
    // watch command for watchAction, and replyTo for response.
    VrelV2PeerMessage m = VrelV2PeerMessage::make(QUuid::createUuid(), controller, kind);
    if (kind == Kind::cameraOrientation)
        m.recordingOrientation = QStringLiteral("landscape");
    if (kind == Kind::watchAction) {
        KavroWatchCommand command;
        command.id = QUuid::createUuid();
        command.sessionID = QUuid::createUuid();
        command.projectID = m.projectID;
        command.generation = QUuid::createUuid();
        // The command is stamped at the test clock's start time.
        command.issuedAt = Date::fromTimeIntervalSince1970(double(kCoordinatorTestNow));
        m.watchCommand = command;
    }
    if (kind == Kind::response)
        m.replyTo = QUuid::createUuid();
    return m;
}

TEST_F(IntakeTest, EveryKindGoesToItsDestination)
{
    enum class Destination { camera, elsewhere };
    const struct {
        Kind kind;
        Destination destination;
    } routes[] = {
        {Kind::claimCamera, Destination::camera},       {Kind::cameraStart, Destination::camera},
        {Kind::cameraStop, Destination::camera},        {Kind::cameraFinalize, Destination::camera},
        {Kind::cameraRetake, Destination::camera},      {Kind::cameraState, Destination::camera},
        {Kind::originalRequest, Destination::camera},   {Kind::claimPrompter, Destination::elsewhere},
        {Kind::promptChunk, Destination::elsewhere},    {Kind::promptState, Destination::elsewhere},
        {Kind::promptProgress, Destination::elsewhere}, {Kind::takeoverRequest, Destination::camera},
        {Kind::response, Destination::elsewhere},       {Kind::cameraCapabilities, Destination::camera},
        {Kind::cameraFormat, Destination::camera},      {Kind::cameraSwitchLens, Destination::camera},
        {Kind::cameraPreview, Destination::camera},     {Kind::cameraControl, Destination::camera},
        {Kind::cameraOrientation, Destination::camera}, {Kind::watchContextRequest, Destination::elsewhere},
        {Kind::watchAction, Destination::elsewhere},
    };
    // Guards the table so that adding or dropping a row is noticed.
    ASSERT_EQ(std::size(routes), 21u);
    for (const auto& route : routes) {
        SCOPED_TRACE(int(route.kind));
        const VrelV2PeerMessage message = validMessage(route.kind, peer);
        ASSERT_TRUE(message.isValid());
        camera.clear();
        // Delivery is asynchronous, so the hook has not run yet; drainEvents lets it run.
        coordinator->handleSessionMessage(message, peer);
        EXPECT_TRUE(camera.isEmpty()); // delivered in a task of its own
        drainEvents();
        if (route.destination == Destination::camera) {
            ASSERT_EQ(camera.size(), 1);
            EXPECT_EQ(camera[0].first.id, message.id);
            EXPECT_EQ(camera[0].second, peer);
        } else {
            EXPECT_TRUE(camera.isEmpty());
        }
    }
}

TEST_F(IntakeTest, DropsWhatFailsTheChecks)
{
    // Invalid: an orientation command without its orientation.
    VrelV2PeerMessage invalid = VrelV2PeerMessage::make(QUuid::createUuid(), peer, Kind::cameraOrientation);
    ASSERT_FALSE(invalid.isValid());
    // Fails the validity check, so it is dropped.
    coordinator->handleSessionMessage(invalid, peer);

    // A command naming another controller than its sender.
    coordinator->handleSessionMessage(validMessage(Kind::cameraStart, newID()), peer);

    // A reply that names no request, and one that matches nothing.
    VrelV2PeerMessage bare = VrelV2PeerMessage::make(QUuid::createUuid(), session.deviceID, Kind::response);
    bare.outcome = QStringLiteral("ok");
    coordinator->handleSessionMessage(bare, peer);
    coordinator->handleSessionMessage(validMessage(Kind::response, session.deviceID), peer);

    // Without a hook, camera traffic and previews are dropped.
    auto hook = std::exchange(coordinator->onCameraMessage, {});
    coordinator->handleSessionMessage(validMessage(Kind::cameraStop, peer), peer);
    engine->onSessionPreview(QUuid::createUuid(), QByteArray("jpeg"), peer);
    drainEvents();
    EXPECT_TRUE(camera.isEmpty());
    coordinator->onCameraMessage = hook;

    // After the account client moved to another account, until it is adopted.
    account->publishSession(makeSession(newID(), deviceID));
    coordinator->handleSessionMessage(validMessage(Kind::cameraStart, peer), peer);
    drainEvents(); // the adoption runs here, after the message was dropped
    EXPECT_TRUE(camera.isEmpty());
    coordinator->handleSessionMessage(validMessage(Kind::cameraStart, peer), peer);
    drainEvents();
    EXPECT_EQ(camera.size(), 1);
}

TEST_F(IntakeTest, HookFailuresStayWithTheHook)
{
    coordinator->onCameraMessage = [](VrelV2PeerMessage, QString) -> QCoro::Task<void> {
        // The hook fails inside its task. The test passes if draining events lets no exception
        // escape.
        throw VrelV2PeerFailure::rejected(QStringLiteral("router failed"));
        co_return;
    };
    coordinator->handleSessionMessage(validMessage(Kind::cameraStart, peer), peer);
    drainEvents(); // nothing escapes into the event loop
    SUCCEED();
}

TEST_F(IntakeTest, PreviewsAndPeerEventsReachTheCameraHooks)
{
    QStringList events;
    // Each hook appends its arguments to events, so the order of the expected list also checks
    // that each engine callback is forwarded at once.
    coordinator->onCameraPreview = [&](const QUuid&, const QByteArray& data, const QString& from) {
        events.append(QStringLiteral("jpeg ") + QString::fromLatin1(data) + u' ' + from);
    };
    coordinator->onCameraH264KeyframeNeeded = [&](const QUuid&, const QString& from) {
        events.append(QStringLiteral("keyframe ") + from);
    };
    coordinator->onCameraPeerConnected = [&](const QString& from) { events.append(QStringLiteral("connected ") + from); };
    engine->onSessionPreview(QUuid::createUuid(), QByteArray("x"), peer);
    engine->onSessionH264KeyframeNeeded(QUuid::createUuid(), peer);
    engine->onSessionPeerConnected(peer);
    EXPECT_EQ(events, (QStringList{QStringLiteral("jpeg x ") + peer, QStringLiteral("keyframe ") + peer,
                                   QStringLiteral("connected ") + peer}));
}

TEST_F(IntakeTest, PeerListsKeepOnlySessionCapableVerifiedConnections)
{
    // "old" lacks session control, "unverified" lacks account verification and "gone" is
    // disconnected, so all three are filtered out. "mac" has the vrel role, so it appears only
    // among session peers.
    engine->rows = {
        peerRow(QStringLiteral("cam"), VrelLinkRole::camera),
        peerRow(QStringLiteral("mac"), VrelLinkRole::vrel),
        peerRow(QStringLiteral("old"), VrelLinkRole::camera, true, true, false),
        peerRow(QStringLiteral("unverified"), VrelLinkRole::prompter, true, false, true),
        peerRow(QStringLiteral("gone"), VrelLinkRole::prompter, false, true, true),
        peerRow(QStringLiteral("prompter"), VrelLinkRole::prompter),
    };
    const auto ids = [](const QList<VrelLinkPeer>& peers) {
        QStringList list;
        for (const auto& p : peers)
            list.append(p.id);
        return list;
    };
    EXPECT_EQ(ids(coordinator->sessionPeers()),
              (QStringList{QStringLiteral("cam"), QStringLiteral("mac"), QStringLiteral("prompter")}));
    EXPECT_EQ(ids(coordinator->cameraPeers()), QStringList{QStringLiteral("cam")});
    EXPECT_EQ(ids(coordinator->prompterPeers()), QStringList{QStringLiteral("prompter")});
}

TEST_F(IntakeTest, SelectedTeleprompterDisconnectKeepsTheSelectionAndSaysSo)
{
    // Playing state is set first so the disconnect can be seen to stop it.
    coordinator->setSelectedPrompterID(peer);
    TeleprompterState playing = coordinator->prompter().state();
    playing.isPlaying = true;
    coordinator->prompter().setState(playing);
    const QUuid watchSession = coordinator->watchSessionID();

    // The selection is kept, but playback stops, the remote prompt is no longer ready, the error
    // asks to reselect, and the watch session id changes.
    engine->onSessionPeerDisconnected(peer);
    EXPECT_EQ(coordinator->selectedPrompterID(), peer);
    EXPECT_FALSE(coordinator->prompter().state().isPlaying);
    EXPECT_FALSE(coordinator->remotePromptReady());
    EXPECT_EQ(coordinator->error(), QStringLiteral("Teleprompter disconnected. Select it again when it reconnects."));
    EXPECT_NE(coordinator->watchSessionID(), watchSession);
}

TEST_F(IntakeTest, OwnersDisconnectReleasesAMirroredRecording)
{
    coordinator->setRole(KavroDeviceRole::teleprompter);
    // Establishes the state a claiming controller would leave on this teleprompter, making `peer`
    // the prompt owner.
    KavroLinkCoordinatorTestAccess::setPromptOwner(*coordinator, peer);
    coordinator->setRecording(true); // mirrored from the controller's state

    // While the flag holds, the role is locked.
    coordinator->setRole(KavroDeviceRole::control);
    ASSERT_EQ(coordinator->role(), KavroDeviceRole::teleprompter);

    // A disconnect from any other peer leaves the mirrored flag alone.
    engine->onSessionPeerDisconnected(QStringLiteral("someone else"));
    EXPECT_TRUE(coordinator->recording());
    // The owner leaving clears the recording flag, which unlocks the role change below.
    engine->onSessionPeerDisconnected(peer);
    EXPECT_FALSE(coordinator->recording());
    EXPECT_EQ(coordinator->promptOwner(), peer); // the claim stays until the controller says otherwise

    coordinator->setRole(KavroDeviceRole::control);
    EXPECT_EQ(coordinator->role(), KavroDeviceRole::control);
}

TEST_F(IntakeTest, ControlDeviceKeepsItsOwnRecordingFlagWhenAPeerLeaves)
{
    // On a control device, the recording flag is its own, so no peer disconnect clears it.
    coordinator->setRecording(true);
    engine->onSessionPeerDisconnected(peer);
    EXPECT_TRUE(coordinator->recording());
}

} // namespace
} // namespace kavro::testing
