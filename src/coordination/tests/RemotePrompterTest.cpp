// A Control device and its remote teleprompter: the choice of teleprompter,
// what may be controlled, position feedback, the state message and its
// cadence. The teleprompter is the fake engine's; the account client is real.

#include "coordination/tests/LinkCoordinatorTestSupport.h"

#include "base/Json.h"
#include "platform/AccountKey.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <cmath>
#include <limits>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;
using Access = KavroLinkCoordinatorTestAccess;

// Shown when selectPrompter is given an ID that is not a connected, verified row.
const QString kRefusedChoice = QStringLiteral("Choose a connected, same-account teleprompter.");
// Shown when a scroll is asked for before the teleprompter has reported any content height.
const QString kNoFeedback = QStringLiteral(
    "Wait for teleprompter position feedback. Remote scrolling requires the latest Kavro Vrel on the helper device.");
// Passed to markPublished and expected back unchanged as the state message's script digest.
const QString kDigest = QString(64, QLatin1Char('a'));

// The row passes every check made on a remote teleprompter. Passing seek = false turns off only
// seek support, which allows control but not seeking.
VrelLinkPeer prompterRow(const QString& id, bool seek = true)
{
    VrelLinkPeer peer;
    peer.id = id;
    peer.role = VrelLinkRole::prompter;
    peer.isConnected = peer.isAvailable = peer.isAccountVerified = peer.supportsSessionControl = true;
    peer.supportsPrompterSeek = seek;
    return peer;
}

// Encodes through the same writer used for sending, so tests see the exact keys and values that go
// out.
QJsonObject wireForm(const VrelV2PeerMessage& message)
{
    return QJsonDocument::fromJson(JsonWriter::encode(message)).object();
}

class RemotePrompterTest : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        // Each test starts signed in, with a coordinator built on the default timing.
        accountID = newID();
        signIn(accountID);
        makeCoordinator(timing);
    }

    // This computer controls `project`, whose script the teleprompter T shows
    // (published unless told otherwise); what setting it up sent is forgotten.
    void showOnRemote(bool published = true)
    {
        // The row must be listed before selectPrompter, which refuses IDs missing from the list.
        // Marking it published makes the remote prompt ready. The sent list is cleared so tests
        // count only their own messages.
        engine->rows = {prompterRow(teleprompter)};
        Access::setActiveProject(*coordinator, project);
        coordinator->prompter().setScript(QStringLiteral("One two three four five six."));
        coordinator->selectPrompter(teleprompter);
        if (published)
            Access::markPublished(*coordinator, teleprompter, transfer, kDigest);
        settle();
        engine->sent.clear();
    }
    // Runs queued follow-ups and any send already due.
    void settle()
    {
        drainEvents();
        // Stops once nothing is scheduled or the scheduled send lies in the future; a coalesced
        // send that is not yet due is left pending, not waited for.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !Access::sendScheduled(*coordinator) || Access::scheduledDelayMs(*coordinator) > 0; }, 1000));
        drainEvents();
    }
    QList<VrelV2PeerMessage> sentStates() const
    {
        QList<VrelV2PeerMessage> states;
        // Only state messages to the teleprompter count; replies and messages to other peers are
        // skipped.
        for (const auto& [message, peer] : engine->sent)
            if (message.kind == Kind::promptState && peer == teleprompter)
                states.append(message);
        return states;
    }
    void changeState(const std::function<void(TeleprompterState&)>& change)
    {
        TeleprompterState state = coordinator->prompter().state();
        change(state);
        coordinator->prompter().setState(state);
    }
    VrelV2PeerMessage progressReport(double progress, double height) const
    {
        VrelV2PeerMessage message = VrelV2PeerMessage::make(project, deviceID, Kind::promptProgress);
        // Carries the model's current restart and seek tokens so the report is accepted; tests
        // change them to make a report stale.
        message.promptToken = coordinator->prompter().state().restartToken;
        message.seekToken = coordinator->prompter().state().seekToken;
        message.progress = progress;
        message.height = height;
        return message;
    }

    KavroLinkCoordinator::Timing timing;
    QString accountID;
    QString teleprompter = newID();
    QUuid project = QUuid::createUuid();
    QUuid transfer = QUuid::createUuid();
};

// ---- what may be controlled -------------------------------------------------------

TEST_F(RemotePrompterTest, ControlAndSeekNeedEveryConditionInTurn)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool control;
        bool seek;
    };
    const QUuid other = QUuid::createUuid();
    // Each case changes one condition from a setup where both control and seek are allowed.
    // Seeking also needs seek support and a measured height above 1. Reselecting the same
    // teleprompter clears its readiness. Showing the script on this computer allows both.
    const QList<Case> cases = {
        {"everything in place", [] {}, true, true},
        {"camera role", [this] { coordinator->setRole(KavroDeviceRole::camera); }, false, false},
        {"another active project", [this, other] { Access::setActiveProject(*coordinator, other); }, false, false},
        {"recording the active project", [this] { coordinator->setRecording(true); }, true, true},
        {"camera busy with this project",
         [this] {
             coordinator->cameraIsBusy = [] { return true; };
             coordinator->cameraActiveProjectID = [p = project] { return std::optional<QUuid>(p); };
         },
         true, true},
        {"camera busy with another project",
         [this, other] {
             coordinator->cameraIsBusy = [] { return true; };
             coordinator->cameraActiveProjectID = [other] { return std::optional<QUuid>(other); };
         },
         false, false},
        {"camera busy, no project hook", [this] { coordinator->cameraIsBusy = [] { return true; }; }, false, false},
        {"session of another account not yet followed",
         [this] { account->publishSession(makeSession(newID(), deviceID)); }, false, false},
        {"empty script", [this] { changeState([](auto& s) { s.script.clear(); }); }, false, false},
        {"remote not ready", [this] { coordinator->selectPrompter(teleprompter); }, false, false},
        {"remote gone from the list", [this] { engine->rows.clear(); }, false, false},
        {"remote without seek support", [this] { engine->rows = {prompterRow(teleprompter, false)}; }, true, false},
        {"height of 1", [this] { coordinator->prompter().setMeasuredHeight(1); }, true, false},
        {"this computer shows it", [this] { coordinator->selectPrompter(std::nullopt); }, true, true},
        // Last: the session stays expired.
        {"expired session", [this] { clock.advance(7200); }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the stored role and rebuilding keeps a role set by an earlier case, such as
        // camera, from carrying into the next.
        settings.remove(QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey));
        signIn(accountID);
        makeCoordinator();
        showOnRemote();
        // Gives the model a usable height, so seeking is possible unless the case takes that away.
        coordinator->prompter().setMeasuredHeight(800);
        c.arrange();
        EXPECT_EQ(coordinator->canControl(project), c.control);
        EXPECT_EQ(coordinator->canSeek(project), c.seek);
    }
}

TEST_F(RemotePrompterTest, ControlActsAtOnceAndScrollNeedsFeedback)
{
    showOnRemote();
    EXPECT_FALSE(coordinator->control(KavroPrompterAction::resume(), QUuid::createUuid()));
    EXPECT_EQ(coordinator->error(),
              QStringLiteral("Wait for this project's teleprompter to connect before controlling it."));

    // Resuming playback gives up an awaited seek, the same rule the model test shows.
    coordinator->prompter().setAwaitingSeekProgress(0.5);
    EXPECT_TRUE(coordinator->control(KavroPrompterAction::resume(), project));
    EXPECT_FALSE(coordinator->error());
    EXPECT_FALSE(coordinator->prompter().awaitingSeekProgress());
    // Urgent actions are sent synchronously, not coalesced.
    ASSERT_EQ(sentStates().size(), 1) << "sent before returning";
    EXPECT_EQ(sentStates().last().playing, true);

    const qint64 restarts = coordinator->prompter().state().restartToken;
    EXPECT_TRUE(coordinator->control(KavroPrompterAction::restart(), project));
    EXPECT_EQ(sentStates().last().promptToken, restarts + 1);

    // No height reported yet: the scroll is refused and the teleprompter stops.
    EXPECT_FALSE(coordinator->control(KavroPrompterAction::scroll(120), project));
    EXPECT_EQ(coordinator->error(), kNoFeedback);
    EXPECT_FALSE(coordinator->prompter().state().isPlaying);

    // Supplies the height the scroll needs. After the paused restart awaits nothing, the report is
    // accepted.
    coordinator->handleSessionMessage(progressReport(0.25, 1200), teleprompter);
    const qint64 seeks = coordinator->prompter().state().seekToken;
    EXPECT_TRUE(coordinator->control(KavroPrompterAction::scroll(120), project));
    EXPECT_EQ(coordinator->prompter().state().seekToken, seeks + 1);
    EXPECT_FALSE(coordinator->error());
}

// ---- choosing the teleprompter -----------------------------------------------------

TEST_F(RemotePrompterTest, ChoiceIsStoredPerAccountAndReadBackFromTheSettingsFile)
{
    QTemporaryDir home;
    const QString file = home.filePath(QStringLiteral("KavroVrel.ini"));
    // The choice is stored under a prefix followed by the account's key, so each account keeps its
    // own teleprompter.
    const QString key = QString::fromLatin1(KavroLinkCoordinator::kPreferredPrompterKeyPrefix) + accountKey(accountID);
    const auto coordinatorOver = [&](IniSettingsStore& store) {
        auto fake = std::make_unique<FakeLinkEngine>();
        fake->rows = {prompterRow(teleprompter)};
        auto made = std::make_unique<KavroLinkCoordinator>(*account, store, std::move(fake), clock);
        drainEvents();
        return made;
    };
    {
        IniSettingsStore store(file);
        auto first = coordinatorOver(store);
        first->selectPrompter(teleprompter);
        EXPECT_EQ(first->selectedPrompterID(), teleprompter);
        ASSERT_TRUE(store.sync());
    }
    {
        IniSettingsStore store(file);
        EXPECT_EQ(store.string(key), teleprompter);
        auto second = coordinatorOver(store);
        EXPECT_EQ(second->preferredPrompterID(), teleprompter);
        second->selectPrompter(std::nullopt);
        EXPECT_FALSE(second->selectedPrompterID());
        ASSERT_TRUE(store.sync());
    }
    IniSettingsStore store(file);
    // Choosing this computer stores "local", which is read back as no preferred teleprompter.
    EXPECT_EQ(store.string(key), QStringLiteral("local"));
    EXPECT_FALSE(coordinatorOver(store)->preferredPrompterID()) << "this computer reads back as none";
}

TEST_F(RemotePrompterTest, DisconnectedChoiceIsRefusedAndTheSelectionStays)
{
    showOnRemote();
    const QString gone = newID();
    // The new ID is not in the row list, so the choice is refused and both the selection and the
    // stored preference keep the earlier teleprompter.
    coordinator->selectPrompter(gone);
    EXPECT_EQ(coordinator->error(), kRefusedChoice);
    EXPECT_EQ(coordinator->selectedPrompterID(), teleprompter);
    EXPECT_EQ(coordinator->preferredPrompterID(), teleprompter);
    EXPECT_TRUE(coordinator->remotePromptReady());
}

TEST_F(RemotePrompterTest, PreferredTeleprompterIsFollowedAsItComesAndGoes)
{
    showOnRemote();
    // The preferred one goes; any connect then puts the script on this computer.
    engine->rows = {};
    // The row list is emptied first, since only listed rows can stay selected when another peer
    // connects.
    coordinator->handlePeerDisconnected(teleprompter);
    EXPECT_EQ(coordinator->selectedPrompterID(), teleprompter) << "a disconnect keeps the choice";
    const QString camera = newID();
    // Any connect, even a camera's, re-checks the choice; with the preferred one absent the script
    // moves to this computer.
    coordinator->handlePeerConnected(camera);
    EXPECT_FALSE(coordinator->selectedPrompterID());

    // Its return selects it again and asks for the script to be published.
    const QUuid before = Access::publishOperationID(*coordinator);
    engine->rows = {prompterRow(teleprompter)};
    coordinator->handlePeerConnected(teleprompter);
    EXPECT_EQ(coordinator->selectedPrompterID(), teleprompter);
    EXPECT_FALSE(coordinator->remotePromptReady());
    // Reselecting starts a new publish operation, and the prompt stays not ready until that
    // publication completes.
    EXPECT_NE(Access::publishOperationID(*coordinator), before);
    EXPECT_TRUE(Access::publishAgain(*coordinator));

    // Nothing is re-targeted while recording, while the camera is busy, or
    // without an active project.
    const QList<std::function<void()>> holds = {
        [&] { coordinator->setRecording(true); },
        [&] { coordinator->cameraIsBusy = [] { return true; }; },
        [&] { Access::setActiveProject(*coordinator, std::nullopt); },
    };
    // Each pass restores every hold before applying just one, so each hold alone is shown to keep
    // the selection.
    for (const auto& hold : holds) {
        coordinator->setRecording(false);
        coordinator->cameraIsBusy = nullptr;
        Access::setActiveProject(*coordinator, project);
        coordinator->selectPrompter(teleprompter);
        engine->rows = {};
        hold();
        coordinator->handlePeerConnected(camera);
        EXPECT_EQ(coordinator->selectedPrompterID(), teleprompter);
        engine->rows = {prompterRow(teleprompter)};
    }
}

// ---- position feedback -------------------------------------------------------------

TEST_F(RemotePrompterTest, PositionFeedbackIsFilteredByTokensSenderProjectAndController)
{
    showOnRemote();
    QList<double> heard;
    // The callback hears every report that passes the sender, project, controller and token
    // checks, including ones the model does not apply while it awaits the top.
    coordinator->onRemotePlayhead = [&heard](qint64, double progress, double) { heard.append(progress); };
    KavroPrompterModel& model = coordinator->prompter();

    // A new script waits for the teleprompter to report its top.
    coordinator->handleSessionMessage(progressReport(0.3, 900), teleprompter);
    EXPECT_DOUBLE_EQ(model.playheadProgress(), 0);
    coordinator->handleSessionMessage(progressReport(0, 900), teleprompter);
    coordinator->handleSessionMessage(progressReport(0.3, 900), teleprompter);
    EXPECT_DOUBLE_EQ(model.playheadProgress(), 0.3);
    EXPECT_EQ(heard, (QList<double>{0.3, 0, 0.3}));

    // Dropped: another sender, another project, another controller.
    VrelV2PeerMessage otherProject = progressReport(0.4, 900);
    otherProject.projectID = QUuid::createUuid();
    VrelV2PeerMessage otherController = progressReport(0.4, 900);
    otherController.controllerID = newID();
    // A report from an unknown sender; the next two come from the right sender but name another
    // project or another controller.
    coordinator->handleSessionMessage(progressReport(0.4, 900), newID());
    coordinator->handleSessionMessage(otherProject, teleprompter);
    coordinator->handleSessionMessage(otherController, teleprompter);
    EXPECT_DOUBLE_EQ(model.playheadProgress(), 0.3);

    EXPECT_EQ(heard.size(), 3);

    // From before the last restart: only the height counts.
    model.restart();
    VrelV2PeerMessage stale = progressReport(0, 1500);
    // A restart token one behind the current one marks the report as older than the last restart.
    stale.promptToken = *stale.promptToken - 1;
    coordinator->handleSessionMessage(stale, teleprompter);
    EXPECT_EQ(model.measuredHeight(), 1500);
    EXPECT_EQ(heard.size(), 3);

    // Without a seek token a report counts only while no seek was ever made.
    VrelV2PeerMessage unseeking = progressReport(0, 1500);
    // With no seek token the report is accepted only while the model's seek token is still 0;
    // after seek() bumps it, only reports carrying the token are heard.
    unseeking.seekToken.reset();
    coordinator->handleSessionMessage(unseeking, teleprompter);
    EXPECT_EQ(heard.size(), 4);
    ASSERT_TRUE(model.seek(0.5));
    unseeking.progress = 0.5;
    coordinator->handleSessionMessage(unseeking, teleprompter);
    EXPECT_EQ(heard.size(), 4);
    coordinator->handleSessionMessage(progressReport(0.5, 1500), teleprompter);
    EXPECT_EQ(heard.size(), 5);
    EXPECT_DOUBLE_EQ(model.playheadProgress(), 0.5);
}

TEST_F(RemotePrompterTest, PlayheadReportsFollowTheRole)
{
    // A teleprompter sends its position to the controller that claimed it,
    // with the tokens and nothing else optional.
    coordinator->setRole(KavroDeviceRole::teleprompter);
    const QString owner = newID();
    // A teleprompter sends only to the controller that claimed it, and names that controller in
    // the message.
    Access::setPromptOwner(*coordinator, owner);
    coordinator->reportPlayhead(0.42, 1800);
    ASSERT_EQ(engine->sent.size(), 1);
    const auto& [message, to] = engine->sent.first();
    EXPECT_EQ(to, owner);
    EXPECT_EQ(message.controllerID, owner);
    EXPECT_EQ(message.projectID, *Access::promptProjectID(*coordinator));
    const QJsonObject wire = wireForm(message);
    QStringList keys = wire.keys();
    keys.sort();
    // Exactly these eight keys: optional fields that are unset are left out of the encoding.
    EXPECT_EQ(keys, (QStringList{QStringLiteral("controllerID"), QStringLiteral("height"), QStringLiteral("id"),
                                 QStringLiteral("kind"), QStringLiteral("progress"), QStringLiteral("projectID"),
                                 QStringLiteral("promptToken"), QStringLiteral("seekToken")}));
    EXPECT_EQ(wire.value(QStringLiteral("kind")).toString(), QStringLiteral("promptProgress"));
    EXPECT_EQ(wire.value(QStringLiteral("progress")).toDouble(), 0.42);
    EXPECT_EQ(wire.value(QStringLiteral("height")).toDouble(), 1800);

    // A camera does nothing; a controller showing the script itself applies it.
    engine->sent.clear();
    coordinator->setRole(KavroDeviceRole::camera);
    coordinator->reportPlayhead(0.5, 1800);
    EXPECT_TRUE(engine->sent.isEmpty());
    EXPECT_DOUBLE_EQ(coordinator->prompter().playheadProgress(), 0);
    coordinator->setRole(KavroDeviceRole::control);
    coordinator->reportPlayhead(0.5, 1800);
    EXPECT_DOUBLE_EQ(coordinator->prompter().playheadProgress(), 0.5);
    // NaN and out-of-range progress, and an infinite height, are dropped on the control side
    // without changing the playhead or sending.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), 1.5, -0.1})
        coordinator->reportPlayhead(bad, 1800);
    coordinator->reportPlayhead(0.7, std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(coordinator->prompter().playheadProgress(), 0.5);
    EXPECT_TRUE(engine->sent.isEmpty());
}

// ---- the state message -----------------------------------------------------------

TEST_F(RemotePrompterTest, StateMessageCarriesTheStateButNeverTheFocusLines)
{
    engine->rows = {prompterRow(teleprompter)};
    Access::setActiveProject(*coordinator, project);
    coordinator->prompter().setScript(QStringLiteral("One two three."));
    coordinator->selectPrompter(teleprompter);
    Access::markPublished(*coordinator, teleprompter, transfer, kDigest);
    changeState([](TeleprompterState& s) {
        s.isPlaying = false;
        s.mirror = true;
        s.fontSize = 60;
        s.speed = 42;
        s.lineSpacingScale = 0.5;
        s.sideMargin = 24;
        s.readingLinePosition = 0.35;
        s.focusStartLine = 2;
        s.focusEndLine = 4;
    });
    // setScript already bumped the restart token once, so after this the message carries
    // promptToken 2.
    coordinator->prompter().restart(); // the second, after the new script's

    const KavroLinkCoordinator::StateMessage built = coordinator->makeStateMessage(false);
    EXPECT_EQ(built.peer, teleprompter);
    QJsonObject wire = wireForm(built.message);
    // The ID goes on the wire upper-case without braces and is removed here because it differs on
    // each run.
    EXPECT_EQ(wire.take(QStringLiteral("id")).toString(), built.message.id.toString(QUuid::WithoutBraces).toUpper());
    // Every state field is present except the two focus lines. Sequence 1 is the first message
    // built by this coordinator.
    const QByteArray expected = QStringLiteral(
        R"({"projectID":"%1","controllerID":"%2","kind":"promptState","sequence":1,"promptAcknowledgement":false,)"
        R"("promptToken":2,"seekToken":0,"seekProgress":0,"scriptTransferID":"%3","scriptDigest":"%4","speed":42,)"
        R"("fontSize":60,"lineSpacing":0.5,"sideMargin":24,"readingLine":0.35,"mirror":true,"playing":false,)"
        R"("recording":false})")
                                    .arg(project.toString(QUuid::WithoutBraces).toUpper(), deviceID,
                                         transfer.toString(QUuid::WithoutBraces).toUpper(), kDigest)
                                    .toUtf8();
    EXPECT_EQ(wire, QJsonDocument::fromJson(expected).object())
        << QJsonDocument(wire).toJson(QJsonDocument::Compact).toStdString();
    // The coordinator remembers the last state's ID so it can tell answers to it from answers to
    // older states.
    EXPECT_EQ(Access::lastPromptStateID(*coordinator), built.message.id);

    EXPECT_EQ(coordinator->makeStateMessage(true).message.promptAcknowledgement, true);
    // Building a message consumes a sequence number whether or not it is sent.
    EXPECT_EQ(coordinator->sequence(), 2u);

    // An expired session: nothing built, nothing counted.
    clock.advance(7200);
    // An expired session makes building throw a disconnected failure before a sequence number is
    // taken.
    try {
        coordinator->makeStateMessage(false);
        ADD_FAILURE() << "built with an expired session";
    } catch (const VrelV2PeerFailure& failure) {
        EXPECT_EQ(failure.kind(), VrelV2PeerFailure::Kind::disconnected);
    }
    EXPECT_EQ(coordinator->sequence(), 2u);
}

TEST_F(RemotePrompterTest, AcknowledgedStateSupersedesTheScheduledOneAndWaitsForTheAnswer)
{
    showOnRemote();
    changeState([](TeleprompterState& s) { s.fontSize = 80; });
    settle();
    ASSERT_TRUE(Access::sendScheduled(*coordinator));
    bool done = false;
    std::optional<VrelV2PeerFailure> failure;
    // The coroutine runs to its first suspension at once, so its message is already sent when the
    // next line runs, and it then waits for the reply.
    [](KavroLinkCoordinator* c, bool* done, std::optional<VrelV2PeerFailure>* failure) -> QCoro::Task<void> {
        try {
            co_await c->sendAcknowledgedPrompterState();
        } catch (const VrelV2PeerFailure& f) {
            *failure = f;
        }
        *done = true;
    }(coordinator.get(), &done, &failure);
    // The acknowledged send replaces the ordinary send scheduled for the same font-size change, so
    // only one message goes out.
    EXPECT_FALSE(Access::sendScheduled(*coordinator));
    ASSERT_EQ(sentStates().size(), 1);
    const VrelV2PeerMessage asked = sentStates().first();
    EXPECT_EQ(asked.promptAcknowledgement, true);
    EXPECT_EQ(asked.fontSize, 80);
    EXPECT_EQ(coordinator->pendingCount(), 1);
    // The matching ok reply completes the awaited send without a failure.
    coordinator->handleSessionMessage(okReply(asked), teleprompter);
    EXPECT_TRUE(done);
    EXPECT_FALSE(failure);
}

// ---- cadence -------------------------------------------------------------------------

TEST_F(RemotePrompterTest, OrdinaryChangesAreCoalescedAndUrgentOnesGoAtOnce)
{
    showOnRemote();
    // The set-up's state went at uptime 0; two changes right after share one
    // message a spacing later, carrying the later state.
    clock.advance(0.01);
    // Two changes inside the spacing are coalesced into one scheduled send that carries the later
    // value, 72.
    changeState([](TeleprompterState& s) { s.fontSize = 70; });
    changeState([](TeleprompterState& s) { s.fontSize = 72; });
    drainEvents();
    ASSERT_TRUE(Access::sendScheduled(*coordinator));
    // The spacing is 1000/30 ≈ 33.3 ms; 10 ms have passed since the set-up's message, leaving
    // 23.3, rounded up to 24.
    EXPECT_EQ(Access::scheduledDelayMs(*coordinator), 24) << "1/30 s after the previous message";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sentStates().isEmpty(); }, 1000));
    settle();
    ASSERT_EQ(sentStates().size(), 1);
    EXPECT_EQ(sentStates().first().fontSize, 72);

    // After a pause the first change goes without delay.
    clock.advance(5);
    // Five seconds after the last message the spacing has long passed, so the change is sent with
    // no delay.
    changeState([](TeleprompterState& s) { s.fontSize = 74; });
    drainEvents();
    EXPECT_TRUE(!Access::sendScheduled(*coordinator) || Access::scheduledDelayMs(*coordinator) == 0);
    settle();
    EXPECT_EQ(sentStates().size(), 2);

    // A pause from the control pad is sent before control() returns and
    // cancels the send scheduled for an earlier change.
    clock.advance(0.001);
    coordinator->control(KavroPrompterAction::resume(), project);
    changeState([](TeleprompterState& s) { s.fontSize = 76; });
    drainEvents();
    ASSERT_TRUE(Access::sendScheduled(*coordinator));
    // The pause is urgent. It goes at once with the latest font size, 76, and cancels the
    // scheduled send, so nothing is left to send later.
    coordinator->control(KavroPrompterAction::pause(), project);
    EXPECT_FALSE(Access::sendScheduled(*coordinator));
    EXPECT_EQ(sentStates().last().playing, false);
    EXPECT_EQ(sentStates().last().fontSize, 76);
    const qsizetype count = sentStates().size();
    settle();
    EXPECT_EQ(sentStates().size(), count) << "nothing changed since";

    // The recording flag alone is a change.
    clock.advance(1);
    // Only the recording flag differs from the last sent state, and that alone is enough to send
    // again.
    coordinator->setRecording(true);
    coordinator->pushPrompterState(true);
    EXPECT_EQ(sentStates().size(), count + 1);
    EXPECT_EQ(sentStates().last().recording, true);
}

TEST_F(RemotePrompterTest, FailedSendShowsItsTextAndTheNextPushSendsAgain)
{
    showOnRemote();
    engine->sendFailure = VrelV2PeerFailure::unverifiedPeer();
    changeState([](TeleprompterState& s) { s.mirror = true; });
    // The failure text becomes the coordinator's error, and the state is not recorded as sent, so
    // the next push sends it again and clears the error.
    coordinator->pushPrompterState(true);
    EXPECT_EQ(coordinator->error(), VrelV2PeerFailure::unverifiedPeer().message());
    engine->sendFailure.reset();
    coordinator->pushPrompterState(true);
    ASSERT_EQ(sentStates().size(), 1);
    EXPECT_EQ(sentStates().first().mirror, true);
    EXPECT_FALSE(coordinator->error());
}

TEST_F(RemotePrompterTest, RefusedStateLeadsToANewPublication)
{
    showOnRemote();
    clock.advance(1);
    coordinator->control(KavroPrompterAction::resume(), project);
    clock.advance(1);
    coordinator->control(KavroPrompterAction::pause(), project);
    ASSERT_EQ(sentStates().size(), 2);
    const VrelV2PeerMessage older = sentStates().first();
    const VrelV2PeerMessage last = sentStates().last();

    VrelV2PeerMessage refusal = last.makeReply();
    refusal.outcome = QStringLiteral("rejected");
    VrelV2PeerMessage olderRefusal = older.makeReply();
    olderRefusal.outcome = QStringLiteral("rejected");
    // A rejection of a state other than the last one sent is ignored.
    coordinator->handleSessionMessage(olderRefusal, teleprompter);
    EXPECT_TRUE(coordinator->remotePromptReady()) << "an answer to an older state is dropped";

    VrelV2PeerMessage fine = last.makeReply();
    fine.outcome = QStringLiteral("ok");
    coordinator->handleSessionMessage(fine, teleprompter);
    EXPECT_TRUE(coordinator->remotePromptReady());

    const QUuid before = Access::publishOperationID(*coordinator);
    // Rejecting the latest state clears readiness, sets the reconnect text, starts a new
    // publication and forgets the last state's ID.
    coordinator->handleSessionMessage(refusal, teleprompter);
    EXPECT_FALSE(coordinator->remotePromptReady());
    EXPECT_EQ(coordinator->error(), QStringLiteral("Reconnect this teleprompter before controlling it."));
    EXPECT_NE(Access::publishOperationID(*coordinator), before);
    EXPECT_FALSE(Access::lastPromptStateID(*coordinator));

    // With the teleprompter's own words.
    Access::markPublished(*coordinator, teleprompter, transfer, kDigest);
    clock.advance(1);
    coordinator->control(KavroPrompterAction::resume(), project);
    VrelV2PeerMessage worded = sentStates().last().makeReply();
    worded.outcome = QStringLiteral("rejected");
    worded.detail = QStringLiteral("Select this teleprompter again to take control.");
    // When the rejection carries its own detail text, that text becomes the error.
    coordinator->handleSessionMessage(worded, teleprompter);
    EXPECT_EQ(coordinator->error(), worded.detail);
}

TEST_F(RemotePrompterTest, ASecondOfChangesAtOneKilohertzStaysWithinThirtyOneMessages)
{
    // The system's uptime; the wall clock stays the test's, so the session
    // stays valid.
    class SystemUptime final : public Clock {
    public:
        // Uptime comes from the system clock so the real 1 ms timer's spacing is measured; wall
        // time stays the test clock's so the session does not expire.
        explicit SystemUptime(const Clock& wall) : m_wall(wall) {}
        Date now() const override { return m_wall.now(); }
        double uptime() const override { return m_system.uptime(); }

    private:
        const Clock& m_wall;
        SystemClock m_system;
    } uptimeClock(clock);
    auto fake = std::make_unique<FakeLinkEngine>();
    // The pointer is kept before the fake is moved into the coordinator, so the test still sees
    // what it sends.
    engine = fake.get();
    coordinator = std::make_unique<KavroLinkCoordinator>(*account, settings, std::move(fake), uptimeClock);
    drainEvents();
    showOnRemote();

    QElapsedTimer elapsed;
    elapsed.start();
    int step = 0;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    // Font size changes on every tick for one real second, far faster than the send spacing.
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (elapsed.elapsed() >= 1000) {
            loop.quit();
            return;
        }
        changeState([&step](TeleprompterState& s) { s.fontSize = 20 + (++step % 100); });
    });
    tick.start(1);
    loop.exec();
    // Waits for the last coalesced send, so the final message carries the final state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Access::sendScheduled(*coordinator); }, 1000));
    drainEvents();
    EXPECT_GT(step, 40); // far more changes than messages, even on a loaded machine
    EXPECT_GE(sentStates().size(), 2);
    // At one message per 1/30 s, a second allows 30 spaced sends plus the one that may go at once
    // at the start, hence at most 31.
    EXPECT_LE(sentStates().size(), 31);
    EXPECT_EQ(sentStates().last().fontSize, coordinator->prompter().state().fontSize);
}

} // namespace
} // namespace kavro::testing
