// The Watch's requests as its phone relays them: the context, the Watch
// session it belongs to, commands and the replies. The phone and the remote
// teleprompter are rows of the fake engine; the account client is real.

#include "coordination/tests/LinkCoordinatorTestSupport.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Access = KavroLinkCoordinatorTestAccess;

// Expected `detail` texts of rejected replies sent to the phone.
const QString kRefresh = QStringLiteral("Refresh the Watch's current project before trying again.");
const QString kNotCamera = QStringLiteral("This iPhone is not the selected camera for the current teleprompter session.");
const QString kDisconnected = QStringLiteral("The verified device disconnected. Originals and session progress are retained.");

// Builds a connected, available, verified peer with session control and prompter seek. It supports
// Watch control only when `watch` is set and the role is camera, so a prompter row never does.
VrelLinkPeer row(const QString& id, VrelLinkRole role, bool watch = true)
{
    VrelLinkPeer peer;
    peer.id = id;
    peer.role = role;
    peer.isConnected = peer.isAvailable = peer.isAccountVerified = peer.supportsSessionControl = true;
    peer.supportsWatchControl = watch && role == VrelLinkRole::camera;
    peer.supportsPrompterSeek = true;
    return peer;
}

class WatchCommandsTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        // A 0.05 s acknowledgement timeout lets the unanswered-state test finish within its 2 s
        // wait. It must be set before `makeCoordinator` receives `timing`.
        timing.acknowledgementTimeoutSeconds = 0.05;
        signIn(newID());
        makeCoordinator(timing);
        engine->rows = {row(phone, VrelLinkRole::camera)};
        // The lambda reads `route` on every call, so tests can edit the route's fields afterwards
        // and the coordinator sees the change.
        coordinator->watchCameraRoute = [this] { return route; };
        // The route names this signed-in device as controller and `phone` as the camera, with no
        // capture yet.
        route = KavroWatchCameraRoute{session.accountID, project, session.deviceID, phone, std::nullopt};
        Access::setActiveProject(*coordinator, project);
        coordinator->prompter().setScript(QStringLiteral("One two three four five six."));
        // Events queued by setup are processed here, so they do not show up inside a test's first
        // delivery.
        drainEvents();
    }
    // The teleprompter T shows the project's published script.
    void showOnRemote()
    {
        // Adds the prompter row and marks a published transfer for it, so the script counts as
        // shown remotely. The outbox is then cleared, so only a test's own messages are counted.
        engine->rows.append(row(teleprompter, VrelLinkRole::prompter));
        coordinator->selectPrompter(teleprompter);
        Access::markPublished(*coordinator, teleprompter, QUuid::createUuid(), QString(64, QLatin1Char('a')));
        drainEvents();
        engine->sent.clear();
    }
    // Each request is for the fixture's project at the manual clock's current time.
    std::optional<KavroWatchContext> context(const QString& from) { return coordinator->watchContext(project, from, clock.now()); }
    KavroWatchCommand command(const KavroWatchContext& c, KavroWatchAction action, std::optional<double> seek = {})
    {
        // The command copies session, project and generation from the given context. It is stamped
        // with the current time and a fresh ID, so two commands differ even with the same action.
        return KavroWatchCommand{QUuid::createUuid(), c.sessionID, c.projectID, c.generation, action, seek, clock.now()};
    }
    // Delivers a Watch message from the phone and gives back the one reply.
    void deliver(const VrelV2PeerMessage& message)
    {
        // The outbox is emptied first, so `replyTo` and `statesSent` see only what this delivery
        // caused.
        engine->sent.clear();
        coordinator->handleSessionMessage(message, phone);
        drainEvents();
    }
    VrelV2PeerMessage watchMessage(Kind kind, std::optional<KavroWatchCommand> watchCommand = {}) const
    {
        VrelV2PeerMessage message = VrelV2PeerMessage::make(project, phone, kind);
        message.watchCommand = watchCommand;
        return message;
    }
    std::optional<VrelV2PeerMessage> replyTo(const VrelV2PeerMessage& message) const
    {
        // Returns the first response whose `replyTo` is the message's id and that went to the
        // phone; messages to other peers are ignored.
        for (const auto& [sent, peer] : engine->sent)
            if (sent.kind == Kind::response && sent.replyTo == message.id && peer == phone)
                return sent;
        return std::nullopt;
    }
    QList<VrelV2PeerMessage> statesSent() const
    {
        QList<VrelV2PeerMessage> states;
        for (const auto& [sent, peer] : engine->sent)
            if (sent.kind == Kind::promptState && peer == teleprompter)
                states.append(sent);
        return states;
    }

    KavroLinkCoordinator::Timing timing;
    QString phone = newID();
    QString teleprompter = newID();
    QUuid project = QUuid::createUuid();
    std::optional<KavroWatchCameraRoute> route;
};

TEST_F(WatchCommandsTest, ContextDescribesTheTeleprompterAndItsSessionRenewsOnlyWhenItsScopeChanges)
{
    const auto first = context(phone);
    ASSERT_TRUE(first);
    // A context is valid for 10 s from the moment it was built.
    EXPECT_EQ(first->expiresAt, clock.now() + 10);
    EXPECT_FALSE(first->isPlaying);
    EXPECT_EQ(first->progress, 0);
    EXPECT_EQ(first->deviceLabel, QStringLiteral("This device"));
    EXPECT_EQ(first->scriptTitle, std::nullopt);
    // Seeking needs a measured height, and none has been set yet.
    EXPECT_FALSE(first->canSeek) << "no height reported yet";
    EXPECT_TRUE(first->isValid());

    // Without any change in between, the same session and generation are handed out again.
    const auto same = context(phone);
    EXPECT_EQ(same->sessionID, first->sessionID);
    EXPECT_EQ(same->generation, first->generation);

    // Each change must give a new generation than the one before it and a new session ID compared
    // with the first context.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"script edited", [&] { coordinator->prompter().setScript(QStringLiteral("Another script.")); }},
        {"recording", [&] { coordinator->setRecording(true); }},
        {"capture on the route", [&] { route->captureID = QUuid::createUuid(); }},
    };
    QUuid generation = first->generation;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto renewed = context(phone);
        ASSERT_TRUE(renewed);
        EXPECT_NE(renewed->generation, generation);
        EXPECT_NE(renewed->sessionID, first->sessionID);
        generation = renewed->generation;
    }
    // Moving display to a remote teleprompter renews the generation and changes the label.
    showOnRemote();
    const auto remote = context(phone);
    ASSERT_TRUE(remote);
    EXPECT_NE(remote->generation, generation);
    EXPECT_EQ(remote->deviceLabel, QStringLiteral("Remote teleprompter"));
}

TEST_F(WatchCommandsTest, OnlyTheRoutesWatchCapablePhoneGetsAContextAndRefusalsLeaveTheSessionAlone)
{
    const auto start = context(phone);
    ASSERT_TRUE(start);
    const QString stranger = newID();
    // The stranger supports Watch control but is not the route's camera.
    engine->rows.append(row(stranger, VrelLinkRole::camera));
    EXPECT_FALSE(context(stranger)) << "not the route's camera";
    engine->rows[0].supportsWatchControl = false;
    EXPECT_FALSE(context(phone)) << "camera without Watch control";
    engine->rows[0].supportsWatchControl = true;
    route->controllerID = newID();
    EXPECT_FALSE(context(phone)) << "another controller's camera";
    route->controllerID = session.deviceID;
    // Refused context requests leave the Watch session and generation untouched.
    EXPECT_EQ(coordinator->watchGeneration(), start->generation);
    EXPECT_EQ(coordinator->watchSessionID(), start->sessionID);

    // The refusal reaches the phone as a reply with the sentence.
    engine->rows[0].supportsWatchControl = false;
    const VrelV2PeerMessage request = watchMessage(Kind::watchContextRequest);
    deliver(request);
    const auto reply = replyTo(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, QStringLiteral("rejected"));
    EXPECT_EQ(reply->detail, kNotCamera);
    // A rejected reply carries the refusal sentence but no context.
    EXPECT_EQ(reply->watchContext, std::nullopt);

    // Signed out: no context, and the session is renewed.
    signOut();
    // After sign-out no context is given, yet the generation is still renewed.
    const QUuid before = coordinator->watchGeneration();
    EXPECT_FALSE(context(phone));
    EXPECT_NE(coordinator->watchGeneration(), before);
}

TEST_F(WatchCommandsTest, ContextRequestIsAnsweredWithTheContext)
{
    const VrelV2PeerMessage request = watchMessage(Kind::watchContextRequest);
    deliver(request);
    const auto reply = replyTo(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, QStringLiteral("ok"));
    EXPECT_EQ(reply->controllerID, phone);
    EXPECT_EQ(reply->projectID, project);
    ASSERT_TRUE(reply->watchContext);
    // The context in the reply belongs to the coordinator's current Watch session.
    EXPECT_EQ(reply->watchContext->sessionID, coordinator->watchSessionID());
    EXPECT_TRUE(reply->isValid());
}

TEST_F(WatchCommandsTest, LocalCommandsActOnceAndStaleOrForgedOnesChangeNothing)
{
    auto c = context(phone);
    ASSERT_TRUE(c);
    const KavroWatchCommand resume = command(*c, KavroWatchAction::resume);
    VrelV2PeerMessage message = watchMessage(Kind::watchAction, resume);
    // On a local teleprompter the resume applies immediately, and the reply already carries the
    // updated context.
    deliver(message);
    auto reply = replyTo(message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, QStringLiteral("ok"));
    EXPECT_TRUE(coordinator->prompter().state().isPlaying);
    EXPECT_TRUE(reply->watchContext && reply->watchContext->isPlaying);

    // The same command again, then forged ones: refused, nothing changes.
    clock.advance(1);
    const KavroWatchCommand pause = command(*c, KavroWatchAction::pause);
    KavroWatchCommand wrongGeneration = pause;
    wrongGeneration.generation = QUuid::createUuid();
    KavroWatchCommand olderThanLast = pause;
    olderThanLast.issuedAt = resume.issuedAt - 0.5;
    KavroWatchCommand ahead = pause;
    ahead.issuedAt = clock.now() + 2.5;
    for (const KavroWatchCommand& forged : {resume, wrongGeneration, olderThanLast, ahead}) {
        message = watchMessage(Kind::watchAction, forged);
        deliver(message);
        reply = replyTo(message);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->outcome, QStringLiteral("rejected"));
        EXPECT_EQ(reply->detail, kRefresh);
        EXPECT_TRUE(coordinator->prompter().state().isPlaying);
    }

    // A restart while playing keeps playing from the top.
    coordinator->reportPlayhead(0.6, 900);
    ASSERT_EQ(coordinator->prompter().playheadProgress(), 0.6);
    message = watchMessage(Kind::watchAction, command(*context(phone), KavroWatchAction::restart));
    deliver(message);
    reply = replyTo(message);
    ASSERT_TRUE(reply && reply->watchContext);
    EXPECT_EQ(reply->outcome, QStringLiteral("ok"));
    EXPECT_EQ(reply->watchContext->progress, 0);
    EXPECT_TRUE(reply->watchContext->isPlaying);
}

TEST_F(WatchCommandsTest, SeekNeedsAReportedHeight)
{
    // Without feedback the context says so and the gate refuses; a context
    // that claims otherwise still meets the coordinator's own check.
    auto c = context(phone);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->canSeek);
    coordinator->prompter().setMeasuredHeight(900);
    c = context(phone);
    ASSERT_TRUE(c->canSeek);
    const KavroWatchCommand seek = command(*c, KavroWatchAction::seek, 0.25);
    coordinator->prompter().setMeasuredHeight(0);
    // The coroutine takes its arguments by value so they live in its frame, and it writes through
    // a shared pointer that outlives the lambda. An empty string marks success and an error's
    // message marks refusal; `drainEvents` lets it run to completion.
    auto outcome = std::make_shared<std::optional<QString>>();
    [](KavroLinkCoordinator* coordinator, KavroWatchCommand command, QString phone,
       std::shared_ptr<std::optional<QString>> outcome) -> QCoro::Task<void> {
        try {
            auto task = coordinator->performWatchCommand(command, phone);
            co_await task;
            *outcome = QString();
        } catch (const Error& error) {
            *outcome = error.message();
        }
    }(coordinator.get(), seek, phone, outcome);
    drainEvents();
    EXPECT_EQ(*outcome, kRefresh) << "the fresh context cannot seek, so the gate refuses";
    EXPECT_FALSE(coordinator->watchActionInFlight());

    // With a height reported again, a seek built from a fresh context applies locally at 0.25 and
    // leaves playback stopped.
    coordinator->prompter().setMeasuredHeight(900);
    const KavroWatchCommand accepted = command(*context(phone), KavroWatchAction::seek, 0.25);
    const VrelV2PeerMessage message = watchMessage(Kind::watchAction, accepted);
    deliver(message);
    const auto reply = replyTo(message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->outcome, QStringLiteral("ok"));
    EXPECT_EQ(coordinator->prompter().playheadProgress(), 0.25);
    EXPECT_FALSE(coordinator->prompter().state().isPlaying);
}

TEST_F(WatchCommandsTest, RemoteSeekSendsOneAcknowledgedStateAndWaitsForIt)
{
    showOnRemote();
    coordinator->prompter().setMeasuredHeight(900);
    TeleprompterState playing = coordinator->prompter().state();
    playing.isPlaying = true;
    coordinator->prompter().setState(playing);
    drainEvents();
    engine->sent.clear();

    const VrelV2PeerMessage message =
        watchMessage(Kind::watchAction, command(*context(phone), KavroWatchAction::seek, 0.25));
    deliver(message);
    // The remote seek goes out as exactly one state that asks for acknowledgement and carries the
    // seek with playing false. The phone gets no reply until the teleprompter answers.
    ASSERT_EQ(statesSent().size(), 1);
    const VrelV2PeerMessage state = statesSent().first();
    EXPECT_EQ(state.promptAcknowledgement, true);
    EXPECT_EQ(state.seekProgress, 0.25);
    EXPECT_EQ(state.playing, false);
    EXPECT_FALSE(replyTo(message)) << "the phone waits for the teleprompter";
    EXPECT_TRUE(coordinator->watchActionInFlight());

    // A second action meanwhile is refused, a context request is answered.
    const VrelV2PeerMessage second =
        watchMessage(Kind::watchAction, command(*context(phone), KavroWatchAction::resume));
    // While the first action is waiting, another action is refused with the refresh sentence.
    coordinator->handleSessionMessage(second, phone);
    drainEvents();
    ASSERT_TRUE(replyTo(second));
    EXPECT_EQ(replyTo(second)->detail, kRefresh);

    // The teleprompter's acknowledgement completes the waiting command, and the phone's reply
    // shows the new progress.
    coordinator->handleSessionMessage(okReply(state), teleprompter);
    drainEvents();
    const auto reply = replyTo(message);
    ASSERT_TRUE(reply && reply->watchContext);
    EXPECT_EQ(reply->outcome, QStringLiteral("ok"));
    EXPECT_EQ(reply->watchContext->progress, 0.25);
    EXPECT_FALSE(coordinator->watchActionInFlight());
    // A further drain must not send a second state, since the model change was already sent with
    // the seek.
    drainEvents();
    EXPECT_EQ(statesSent().size(), 1) << "the model's own push finds nothing new";
}

TEST_F(WatchCommandsTest, AnUnansweredStateTimesOutTheCommandAndTheNextOneIsAccepted)
{
    showOnRemote();
    TeleprompterState playing = coordinator->prompter().state();
    playing.isPlaying = true;
    coordinator->prompter().setState(playing);
    drainEvents();

    const VrelV2PeerMessage message = watchMessage(Kind::watchAction, command(*context(phone), KavroWatchAction::pause));
    deliver(message);
    // No acknowledgement is given, so the 0.05 s timeout must produce a rejected reply with the
    // timeout message within 2 s. The pause itself stays applied locally.
    ASSERT_TRUE(QTest::qWaitFor([&] { return replyTo(message).has_value(); }, 2000));
    EXPECT_EQ(replyTo(message)->outcome, QStringLiteral("rejected"));
    EXPECT_EQ(replyTo(message)->detail, VrelV2PeerFailure::timeout().message());
    EXPECT_FALSE(coordinator->prompter().state().isPlaying) << "the pause stays applied";
    EXPECT_FALSE(coordinator->watchActionInFlight());

    // The next command is issued 0.5 s later, after the timed-out one's issue time.
    clock.advance(0.5);
    const VrelV2PeerMessage next = watchMessage(Kind::watchAction, command(*context(phone), KavroWatchAction::resume));
    deliver(next);
    // `deliver` cleared the outbox, so this is the resume's own state.
    ASSERT_EQ(statesSent().size(), 1);
    coordinator->handleSessionMessage(okReply(statesSent().first()), teleprompter);
    drainEvents();
    ASSERT_TRUE(replyTo(next));
    EXPECT_EQ(replyTo(next)->outcome, QStringLiteral("ok"));
}

TEST_F(WatchCommandsTest, ASessionRenewedDuringTheWaitMakesTheOutcomeUncertain)
{
    showOnRemote();
    const VrelV2PeerMessage message = watchMessage(Kind::watchAction, command(*context(phone), KavroWatchAction::pause));
    deliver(message);
    ASSERT_EQ(statesSent().size(), 1);
    const VrelV2PeerMessage state = statesSent().first();
    // Renewing the Watch session while the state awaits acknowledgement makes the late
    // acknowledgement report the disconnected sentence instead of success.
    coordinator->resetWatchSession();
    coordinator->handleSessionMessage(okReply(state), teleprompter);
    drainEvents();
    ASSERT_TRUE(replyTo(message));
    EXPECT_EQ(replyTo(message)->detail, kDisconnected);
    EXPECT_FALSE(coordinator->watchActionInFlight());
}

TEST_F(WatchCommandsTest, AFailedReplyIsFollowedByARefusalAndThenReported)
{
    // With sending failing, the failure's message ends up as the coordinator's error.
    engine->sendFailure = VrelV2PeerFailure::disconnected();
    coordinator->handleSessionMessage(watchMessage(Kind::watchContextRequest), phone);
    drainEvents();
    EXPECT_EQ(coordinator->error(), kDisconnected);
}

} // namespace
} // namespace kavro::testing
