/*
 * These tests run SonyCameraSession against a simulated PTP camera through the SessionTest
 * fixture. Each test shapes the simulated camera's properties and one-off replies, then drives
 * connects, refreshes, polls, waits for the wire and disconnects, and checks what the session
 * publishes. Access reaches into the session to set single flags such as busy, wire busy,
 * controls, supported operations or events, so that one condition can be changed at a time.
 * runTask, start, spinUntil and the fake sleeper run the coroutines and move fake time in a fixed,
 * repeatable order. Much of the file depends on the generation UUID: work tagged with a generation
 * other than the current one stores nothing, and a disconnect replaces the generation.
 */
#include "sony/tests/SonySessionTestSupport.h"

#include "base/UuidText.h"

namespace kavro {
namespace {

using namespace kavro::sonytest;

// The fixture's session is already built, so the key must already hold text. It must be the
// uppercase form of the session's id, 36 characters long: 32 hex digits and four hyphens, with no
// braces. A second session built on the same settings must reuse that id rather than make a new
// one.
TEST_F(SessionTest, InitiatorIdentityIsStoredOnceAndReused)
{
    const std::optional<QString> stored = settings.string(SonyCameraSession::initiatorGUIDKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, uuidUpperString(session->initiatorGUID()));
    EXPECT_EQ(stored->size(), 36);

    SonyCameraSession again(configuration, settings, clock, sleeper);
    EXPECT_EQ(again.initiatorGUID(), session->initiatorGUID());

    // A stored lower-case text is a UUID too, and stays as it was.
    const QString lower = QStringLiteral("6b1f0c2e-2f6a-4d5e-9a1b-0c1d2e3f4a5b");
    settings.setString(SonyCameraSession::initiatorGUIDKey, lower);
    SonyCameraSession lowerCase(configuration, settings, clock, sleeper);
    EXPECT_EQ(lowerCase.initiatorGUID(), QUuid::fromString(lower));
    // Comparing the settings text as well as the parsed id proves the stored lower-case text was
    // not rewritten to uppercase.
    EXPECT_EQ(settings.string(SonyCameraSession::initiatorGUIDKey), lower);

    // Each unusable text must be replaced by a new non-null id that is written back in uppercase
    // form. The braced form counts as unusable here, so only the bare 36-character form is kept as
    // it stands.
    for (const QString& broken : {QStringLiteral("not a uuid"), QStringLiteral("{6b1f0c2e-2f6a-4d5e-9a1b-0c1d2e3f4a5b}"),
                                  QString()}) {
        settings.setString(SonyCameraSession::initiatorGUIDKey, broken);
        SonyCameraSession replaced(configuration, settings, clock, sleeper);
        EXPECT_FALSE(replaced.initiatorGUID().isNull());
        EXPECT_EQ(settings.string(SonyCameraSession::initiatorGUIDKey), uuidUpperString(replaced.initiatorGUID()));
    }
}

// No connect runs here. The generation is still non-null before the first connection, so stale
// checks always have a value to compare against.
TEST_F(SessionTest, StartsDisconnected)
{
    EXPECT_EQ(session->phase(), Phase::disconnected);
    EXPECT_EQ(session->recordingState(), State::unknown);
    EXPECT_EQ(session->statusText(), QStringLiteral("Choose a Sony camera to connect."));
    EXPECT_EQ(session->previewStatus(), QStringLiteral("Preview has not started."));
    EXPECT_FALSE(session->canRecord());
    EXPECT_FALSE(session->lastError().has_value());
    EXPECT_FALSE(session->generation().isNull());
}

// Three properties are added to the simulator's defaults: one with isEnabled 0, one that is
// read-only (getSet 0), and a settable copy of the read-only one with isEnabled 2. The listing
// must drop only the isEnabled 0 property, while properties() still holds the raw entry for it.
TEST_F(SessionTest, ReadsSettingsOfEnabledPropertiesInCodeOrder)
{
    PropertySpec disabled;
    disabled.code = 0x500A;
    disabled.isEnabled = 0;
    disabled.currentValue = ptpsim::u16Value(2);
    disabled.form = 2;
    disabled.setValues = {ptpsim::u16Value(2)};
    camera.setProperty(disabled);
    PropertySpec readOnly;
    readOnly.code = 0x500E;
    readOnly.getSet = 0;
    readOnly.currentValue = ptpsim::u16Value(0x8050);
    readOnly.form = 2;
    readOnly.setValues = {ptpsim::u16Value(0x8050)};
    camera.setProperty(readOnly);
    PropertySpec unavailable = readOnly;
    unavailable.code = 0xD20F;
    unavailable.getSet = 1;
    unavailable.isEnabled = 2; // listed, but not available now
    camera.setProperty(unavailable);
    connect(options(true, false));
    // Connecting must pair the simulated camera with the initiator id stored in settings.
    EXPECT_EQ(camera.pairedGUID(), session->initiatorGUID());

    QList<quint16> codes;
    QHash<quint16, SonyCameraSetting> byCode;
    for (const SonyCameraSetting& setting : session->cameraSettings()) {
        codes.append(setting.code);
        byCode.insert(setting.code, setting);
    }
    // The listing is in ascending code order, whatever order the properties were registered in,
    // for example 0x500E between 0x5007 and 0x5010.
    EXPECT_EQ(codes, (QList<quint16> {0x5005, 0x5007, 0x500E, 0x5010, 0xD20D, 0xD20F, 0xD21D, 0xD21E}));
    EXPECT_FALSE(byCode.contains(0x500A)); // isEnabled 0
    EXPECT_TRUE(session->properties().contains(0x500A));

    EXPECT_TRUE(byCode[0x5007].canSet);
    EXPECT_EQ(byCode[0x5007].valueText(byCode[0x5007].currentValue), QStringLiteral("f/2.8"));
    EXPECT_EQ(byCode[0x5007].choices.size(), 3);
    EXPECT_FALSE(byCode[0xD20D].canSet); // offered by the camera, never set from here
    EXPECT_EQ(byCode[0xD20D].choices.size(), 3);
    EXPECT_FALSE(byCode[0x5010].canSet); // a range offers no values
    EXPECT_FALSE(byCode[0x500E].canSet); // read-only
    EXPECT_FALSE(byCode[0xD20F].canSet); // not available now
    EXPECT_EQ(byCode[0xD21E].valueText(byCode[0xD21E].currentValue), QStringLiteral("Auto ISO"));

    EXPECT_EQ(session->recordingState(), State::notRecording);
    EXPECT_TRUE(session->canRecord());
}

// The table separates each input that recordingState and canRecord depend on. Camera values 0, 1,
// 2 and 3 give notRecording, recording, failed and waiting. Any other value, another data type, a
// disabled property or a missing one gives unknown. In this table canRecord is true only when the
// state is notRecording or recording, the record-control property is absent or holds 1, the
// session lists both the control and the operation, and no user operation runs.
TEST_F(SessionTest, CanRecordFollowsTheCameraState)
{
    connect(options(true, false));
    struct Case {
        const char* name;
        std::function<void()> setUp;
        State state;
        bool canRecord;
    };
    // Snapshots taken right after connect let every case start from the connected baseline.
    const QSet<quint16> operations = session->supportedOperations();
    const QSet<quint16> controls = session->controls();
    const QList<Case> cases = {
        {"stopped", [] {}, State::notRecording, true},
        {"recording can be stopped", [&] { camera.setProperty(recordingProperty(1)); }, State::recording, true},
        {"failed", [&] { camera.setProperty(recordingProperty(2)); }, State::failed, false},
        {"waiting", [&] { camera.setProperty(recordingProperty(3)); }, State::waiting, false},
        {"value 4", [&] { camera.setProperty(recordingProperty(4)); }, State::unknown, false},
        {"UINT16 state", [&] { camera.setProperty(recordingProperty(0, 0x0004)); }, State::unknown, false},
        {"state disabled", [&] { camera.setProperty(recordingProperty(0, 0x0002, 0)); }, State::unknown, false},
        {"state missing", [&] { camera.removeProperty(SonyCameraSession::propertyRecordingState); }, State::unknown,
         false},
        {"record control enabled", [&] { camera.setProperty(movieControlProperty(1)); }, State::notRecording, true},
        {"record control unavailable", [&] { camera.setProperty(movieControlProperty(2)); }, State::notRecording,
         false},
        {"record control disabled", [&] { camera.setProperty(movieControlProperty(0)); }, State::notRecording, false},
        {"no record control", [&] { Access::setControls(*session, controls - QSet<quint16> {0xD2C8}); },
         State::notRecording, false},
        {"no control operation", [&] { Access::setSupportedOperations(*session, operations - QSet<quint16> {0x9207}); },
         State::notRecording, false},
        {"user operation runs", [&] { Access::setBusy(*session, true); }, State::notRecording, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is reset to a stopped camera with no record-control property and the baseline
        // flags, so its setUp changes exactly one thing and earlier cases cannot leak into it.
        camera.setProperty(recordingProperty(0));
        camera.removeProperty(SonyCameraSession::controlMovieRecord);
        Access::setControls(*session, controls);
        Access::setSupportedOperations(*session, operations);
        Access::setBusy(*session, false);
        c.setUp();
        // The refresh re-reads the camera's property list, so each case's change is seen before
        // the two outputs are checked.
        runTask(Access::refresh(*session), shortWait);
        EXPECT_EQ(session->recordingState(), c.state);
        EXPECT_EQ(session->canRecord(), c.canRecord);
    }
}

// The steps run in order and depend on each other. A value of 1 turns on the need for
// confirmation, and it stays on through a missing property, 2 and 3. Only a refresh that sees 0
// while no start awaits confirmation clears it. The fifth step, 0 with a start pending, keeps it
// on, and the seventh step clears it. The last step shows that a missing property alone does not
// turn it on.
TEST_F(SessionTest, RecordingConfirmationIsNeededUntilTheCameraIsSeenStopped)
{
    connect(options(true, false));
    struct Step {
        std::optional<quint8> value; // absent: property missing
        bool startAwaitsConfirmation;
        bool needed;
    };
    const QList<Step> steps = {
        {0, false, false}, {1, false, true},  {std::nullopt, false, true}, {2, false, true},
        {0, true, true},   {3, false, true},  {0, false, false},           {std::nullopt, false, false},
    };
    for (const Step& step : steps) {
        // The trace label -1 marks the step where the property is missing.
        SCOPED_TRACE(step.value ? int(*step.value) : -1);
        if (step.value)
            camera.setProperty(recordingProperty(*step.value));
        else
            camera.removeProperty(SonyCameraSession::propertyRecordingState);
        Access::setStartAwaitingConfirmation(*session, step.startAwaitsConfirmation);
        runTask(Access::refresh(*session), shortWait);
        EXPECT_EQ(session->needsRecordingConfirmation(), step.needed);
    }
}

// Called directly, refreshProperties must leave stored state alone when it runs with a generation
// that is not current, or when the read is refused or cannot be parsed. Unlike the poll, this
// direct read throws but does not fail the session, so the phase stays connected.
TEST_F(SessionTest, StaleOrRefusedReadsStoreNothing)
{
    connect(options(true, false));
    // Holding the transport lets the test call refreshProperties directly, with a generation of
    // its own choosing.
    const auto transport = Access::transport(*session);
    camera.setProperty(recordingProperty(1));

    // An overtaken read sends its transaction but stores nothing.
    EXPECT_TRUE(taskThrows(session->refreshProperties(transport, QUuid::createUuid()), Kind::staleSession));
    EXPECT_EQ(session->recordingState(), State::notRecording);

    camera.replyOnce(Sim::sonyAllPropertyInfo, refusal(0x2005));
    EXPECT_TRUE(throwsKind([&] { runTask(session->refreshProperties(transport, session->generation()), shortWait); },
                           Kind::response));
    // The data is a short dataset that cannot be parsed as a property list, so the read throws
    // invalidDataset.
    Sim::Reply malformed;
    malformed.data = QByteArray::fromHex("0100000000000000ffff");
    camera.replyOnce(Sim::sonyAllPropertyInfo, malformed);
    EXPECT_TRUE(taskThrows(session->refreshProperties(transport, session->generation()), Kind::invalidDataset));
    EXPECT_EQ(session->recordingState(), State::notRecording);
    EXPECT_EQ(session->phase(), Phase::connected);
}

TEST_F(SessionTest, PollFollowsTheCameraAndSkipsWhileTheWireIsTaken)
{
    connect();
    ASSERT_TRUE(session->isPolling());
    camera.setProperty(recordingProperty(1));
    pollOnce();
    EXPECT_EQ(session->recordingState(), State::recording);
    EXPECT_TRUE(session->needsRecordingConfirmation());
    EXPECT_EQ(sleeper.history().back(), 1.0);

    // A cycle that finds the wire or a user-level operation busy reads nothing.
    for (const bool userLevel : {false, true}) {
        // Each round waits until the poll is asleep, marks one kind of work as running, wakes the
        // poll, and waits for its next sleep. The request count proves that cycle skipped its
        // read. Both flags are cleared afterwards, so the final poll can read.
        ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
        if (userLevel)
            Access::setBusy(*session, true);
        else
            Access::setWireBusy(*session, true);
        const int before = requestsOf(Sim::sonyAllPropertyInfo);
        sleeper.advance(1.0);
        ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
        EXPECT_EQ(requestsOf(Sim::sonyAllPropertyInfo), before);
        Access::setBusy(*session, false);
        Access::setWireBusy(*session, false);
    }

    camera.setProperty(recordingProperty(0));
    pollOnce();
    EXPECT_EQ(session->recordingState(), State::notRecording);
    EXPECT_FALSE(session->needsRecordingConfirmation());
    // After a full poll cycle the wire must be back, otherwise every later operation would wait
    // for it.
    EXPECT_FALSE(session->wireBusy());
}

// A device-busy refusal only skips that poll cycle: the session stays connected, keeps polling,
// records no error and frees the wire. The next cycle reads normally.
TEST_F(SessionTest, PollToleratesDeviceBusyAndFailsOnAnythingElse)
{
    connect();
    camera.replyOnce(Sim::sonyAllPropertyInfo, refusal(SonyCameraSession::responseDeviceBusy));
    pollOnce();
    EXPECT_EQ(session->phase(), Phase::connected);
    EXPECT_TRUE(session->isPolling());
    EXPECT_FALSE(session->lastError().has_value());
    EXPECT_FALSE(session->wireBusy());

    camera.setProperty(recordingProperty(1));
    pollOnce();
    EXPECT_EQ(session->recordingState(), State::recording);

    // A list that cannot be read ends the connection and keeps what was read before.
    const auto transport = Access::transport(*session);
    const QHash<quint16, SonyPTPProperty> before = session->properties();
    Sim::Reply malformed;
    malformed.data = QByteArray::fromHex("0200000000000000");
    camera.replyOnce(Sim::sonyAllPropertyInfo, malformed);
    pollOnce();
    EXPECT_EQ(session->phase(), Phase::failed);
    EXPECT_EQ(session->recordingState(), State::unknown);
    EXPECT_EQ(session->lastError(), QStringLiteral("The camera settings could not be read safely."));
    EXPECT_EQ(session->statusText(), session->lastError());
    EXPECT_FALSE(session->canRecord());
    EXPECT_FALSE(session->hasTransport());
    EXPECT_FALSE(session->isPolling());
    EXPECT_TRUE(transport->isClosed());
    EXPECT_EQ(session->properties(), before);
    EXPECT_EQ(sleeper.pendingSleeps(), 0);
}

// Any refusal other than device busy fails the session during a poll. The error sentence includes
// the response code in hex digits.
TEST_F(SessionTest, PollRefusalEndsTheConnection)
{
    connect();
    camera.replyOnce(Sim::sonyAllPropertyInfo, refusal(0x2002));
    pollOnce();
    EXPECT_EQ(session->phase(), Phase::failed);
    EXPECT_EQ(session->lastError(), QStringLiteral("The camera rejected the operation (PTP 2002)."));
    // Every later check of this connection fails as stale.
    EXPECT_TRUE(throwsKind([&] { session->checkCurrent(session->generation()); }, Kind::staleSession));
}

// Each check makes exactly one new property read, even though an earlier read may already have
// seen the same value. Only 0 passes; 1, 2, 3 and a missing property throw unconfirmedRecording.
TEST_F(SessionTest, StoppedCameraCheck)
{
    connect(options(true, false));
    struct Case {
        std::optional<quint8> value;
        std::optional<Kind> failure;
    };
    for (const Case& c : QList<Case> {{0, std::nullopt},
                                      {1, Kind::unconfirmedRecording},
                                      {2, Kind::unconfirmedRecording},
                                      {3, Kind::unconfirmedRecording},
                                      {std::nullopt, Kind::unconfirmedRecording}}) {
        SCOPED_TRACE(c.value ? int(*c.value) : -1);
        if (c.value)
            camera.setProperty(recordingProperty(*c.value));
        else
            camera.removeProperty(SonyCameraSession::propertyRecordingState);
        const int before = requestsOf(Sim::sonyAllPropertyInfo);
        if (c.failure)
            EXPECT_TRUE(taskThrows(session->requireStoppedCamera(), *c.failure));
        else
            EXPECT_NO_THROW(runTask(session->requireStoppedCamera(), shortWait));
        EXPECT_EQ(requestsOf(Sim::sonyAllPropertyInfo), before + 1); // always a fresh read
        EXPECT_FALSE(session->wireBusy());
    }

    // A refused read passes its error on and gives the wire back.
    camera.replyOnce(Sim::sonyAllPropertyInfo, refusal(0x2019));
    EXPECT_TRUE(taskThrows(session->requireStoppedCamera(), Kind::response));
    EXPECT_FALSE(session->wireBusy());
}

// Three refusals come before any wait or request: no connection gives busy, a session without
// wireless import gives wirelessImportUnavailable, and a running user operation gives busy. Each
// refusal is immediate, with no sleep and no traffic.
TEST_F(SessionTest, StoppedCheckRefusesWithoutWaitingOrTransferMode)
{
    EXPECT_TRUE(taskThrows(session->requireStoppedCamera(), Kind::busy)); // not connected
    connect(options(false, false));
    const int before = int(camera.requests().size());
    EXPECT_TRUE(taskThrows(session->requireStoppedCamera(), Kind::wirelessImportUnavailable));
    EXPECT_FALSE(session->wireBusy());

    Access::setSupportsWirelessImport(*session, true);
    Access::setBusy(*session, true); // a REC command runs
    EXPECT_TRUE(taskThrows(session->requireStoppedCamera(), Kind::busy));
    EXPECT_EQ(sleeper.pendingSleeps(), 0); // refused at once, no wait
    EXPECT_EQ(int(camera.requests().size()), before);
}

// While the wire is held, the check sleeps in 0.025-second steps and sends nothing, for as many
// steps as needed. After the wire is freed, the next wake takes it, reads once and gives it back.
TEST_F(SessionTest, StoppedCheckWaitsForAListingToGiveTheWireBack)
{
    connect(options(true, false));
    ASSERT_TRUE(Access::tryAcquireWire(*session)); // a listing holds the wire
    const int before = requestsOf(Sim::sonyAllPropertyInfo);
    auto check = start(session->requireStoppedCamera());
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
        ASSERT_TRUE(sleeper.advanceToNext());
    }
    ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
    EXPECT_FALSE(check->done);
    EXPECT_EQ(requestsOf(Sim::sonyAllPropertyInfo), before);
    for (double length : sleeper.history())
        EXPECT_EQ(length, 0.025);

    Access::setWireBusy(*session, false);
    sleeper.advanceToNext();
    ASSERT_TRUE(spinUntil([&] { return check->done; }, shortWait));
    EXPECT_FALSE(check->error);
    EXPECT_EQ(requestsOf(Sim::sonyAllPropertyInfo), before + 1);
    EXPECT_FALSE(session->wireBusy());
}

// A wait for the wire ends in one of two ways. Its cancellation token ends it with
// CancellationError, and a disconnect ends it as stale.
TEST_F(SessionTest, WaitingForTheWireEndsWithTheConnectionOrItsToken)
{
    connect(options(true, false));
    Access::setWireBusy(*session, true);
    CancellationToken cancellation;
    auto cancelled = start(session->beginWireOperation(session->generation(), cancellation));
    ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
    cancellation.cancel();
    // The waiter is inside a fake sleep, which returns only when the sleeper advances or
    // interrupts. Without interrupt() the cancellation would not be seen.
    sleeper.interrupt();
    ASSERT_TRUE(spinUntil([&] { return cancelled->done; }, shortWait));
    EXPECT_THROW(std::rethrow_exception(cancelled->error), CancellationError);

    // A listing waiting for the wire when the user disconnects: it ends as
    // stale, and no CloseSession goes out while the wire is held.
    auto listing = start(session->beginWireOperation(session->generation()));
    ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
    // Disconnect runs while the listing still waits, so the wire counts as held and no
    // CloseSession is sent.
    runTask(session->disconnect(), shortWait);
    sleeper.advanceToNext();
    ASSERT_TRUE(spinUntil([&] { return listing->done; }, shortWait));
    EXPECT_EQ(kindOf(listing->error), Kind::staleSession);
    EXPECT_EQ(requestsOf(Sim::closeSession), 0);
    EXPECT_FALSE(session->wireBusy());
}

// A wire flag nobody hands back (an operation that failed without releasing
// it) ends every wait for it within the bound: the session fails with one
// clear sentence instead of blocking each later listing, stop check and REC,
// and the test's own time limit holds while the sleeper runs the waits.
TEST_F(SessionTest, ALeakedWireFailsTheSessionWithinTheBound)
{
    // The wait for a held wire is bounded by twice the confirmation timeout plus three command
    // timeouts. For example, with a 5 s confirmation timeout and 10 s command timeouts, the bound
    // is 2 × (5 + 30) = 70 s of fake time. Each case must fail at or after that bound and less
    // than a second past it.
    const double bound = 2.0 * (configuration.stateConfirmationTimeout + 3.0 * configuration.commandTimeout);
    const QString sentence = SonyCameraError(Kind::wireUnavailable).message();
    const struct {
        const char* label;
        std::function<QCoro::Task<void>(SonyCameraSession&)> run;
    } cases[] = {
        {"listing", [](SonyCameraSession& s) { return s.loadMovies(1); }},
        {"stop check", [](SonyCameraSession& s) { return s.requireStoppedCamera(); }},
        {"REC", [](SonyCameraSession& s) { return s.setRecording(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh session per case is needed because the previous case leaves the session failed.
        remakeSession();
        connect(options(true, false));
        // Auto-advance moves the fake clock one wait interval per sleep, so the whole bound passes
        // within the 20 s real limit.
        sleeper.setAutoAdvance(true, SonyCameraSession::wireWaitInterval);
        Access::setWireBusy(*session, true);
        const int before = int(camera.requests().size());
        const double began = clock.uptime();
        // The operation may end by throwing. If it does, the error must be wireUnavailable, and
        // the checks below then confirm the session itself failed.
        try {
            runTask(c.run(*session), std::chrono::seconds(20));
        } catch (const SonyCameraError& error) {
            EXPECT_EQ(error.kind(), Kind::wireUnavailable);
        }
        EXPECT_GE(clock.uptime() - began, bound);
        EXPECT_LT(clock.uptime() - began, bound + 1.0);
        EXPECT_EQ(session->phase(), Phase::failed);
        EXPECT_FALSE(session->wireBusy());
        EXPECT_EQ(session->lastError(), sentence);
        EXPECT_EQ(int(camera.requests().size()), before); // nothing went out while waiting
        // What comes next fails at once.
        const double after = clock.uptime();
        EXPECT_ANY_THROW(runTask(session->requireStoppedCamera(), shortWait));
        EXPECT_EQ(clock.uptime(), after);
        sleeper.setAutoAdvance(false);
    }
}

// endWireOperation clears the busy flag, the wire flag and the active movie transaction only for
// the current generation. A call with any other generation changes nothing. After the real end,
// canRecord turns true again.
TEST_F(SessionTest, EndingAWireOperationOfAnEndedGenerationChangesNothing)
{
    connect(options(true, false));
    const QUuid old = session->generation();
    Access::setBusy(*session, true);
    Access::setWireBusy(*session, true);
    Access::setActiveMovieTransaction(*session, 9);
    session->endWireOperation(QUuid::createUuid());
    EXPECT_TRUE(session->isBusy());
    EXPECT_TRUE(session->wireBusy());
    session->endWireOperation(old);
    EXPECT_FALSE(session->isBusy());
    EXPECT_FALSE(session->wireBusy());
    EXPECT_FALSE(session->activeMovieTransaction().has_value());
    EXPECT_TRUE(session->canRecord());
}

// Only an event with code 0xC224, the active transaction 7 and a first parameter of 2 marks the
// movie operation as failed. It must also arrive for the current generation while 0xC224 is in
// supportedEvents. The event sent at the end carries an extra parameter and still counts.
TEST_F(SessionTest, MovieOperationFailureEventsMatchTheCommandInFlight)
{
    connect(options(true, false));
    const QUuid generation = session->generation();
    Access::setActiveMovieTransaction(*session, 7);
    const QList<SonyPTPEvent> ignored = {
        {0xC224, 8, {2}},       // another transaction
        {0xC224, 7, {}},        // no parameters
        {0xC224, 7, {1}},       // another result
        {0xC203, 7, {2}},       // another event
    };
    for (const SonyPTPEvent& event : ignored) {
        session->handleEvent(event, generation);
        EXPECT_FALSE(session->movieOperationFailed()) << event.code << " " << event.transaction;
    }
    session->handleEvent({0xC224, 7, {2}}, QUuid::createUuid()); // an ended generation
    EXPECT_FALSE(session->movieOperationFailed());

    // The code is restored afterwards so the event sent from the camera can be handled.
    Access::setSupportedEvents(*session, session->supportedEvents() - QSet<quint16> {0xC224});
    session->handleEvent({0xC224, 7, {2}}, generation);
    EXPECT_FALSE(session->movieOperationFailed());
    Access::setSupportedEvents(*session, session->supportedEvents() + QSet<quint16> {0xC224});

    // Through the camera's event connection.
    camera.sendEvent({0xC224, 7, {2, 0}});
    EXPECT_TRUE(spinUntil([&] { return session->movieOperationFailed(); }, shortWait));
}

// Losing the event connection fails the session on its own, with no request from the test. It
// clears movies and wireless import and closes the transport.
TEST_F(SessionTest, LostEventConnectionFailsTheSession)
{
    connect();
    Access::setMovies(*session, {movie()});
    const auto transport = Access::transport(*session);
    camera.closeEventConnection();
    ASSERT_TRUE(spinUntil([&] { return session->phase() == Phase::failed; }, shortWait));
    EXPECT_EQ(session->lastError(), closedText);
    EXPECT_EQ(session->statusText(), closedText);
    EXPECT_EQ(session->recordingState(), State::unknown);
    EXPECT_FALSE(session->canRecord());
    EXPECT_FALSE(session->supportsWirelessImport());
    EXPECT_TRUE(session->movies().isEmpty());
    EXPECT_FALSE(session->hasTransport());
    EXPECT_FALSE(session->isPolling());
    EXPECT_TRUE(transport->isClosed());
}

TEST_F(SessionTest, TransportFailureOfAnEndedConnectionIsIgnored)
{
    connect(options(true, false));
    // The handler is bound to the generation current at this moment. It must do nothing after a
    // disconnect and after a later reconnect, because each of those has a different generation.
    const auto oldFailure = session->failureHandler(session->generation());
    runTask(session->disconnect(), shortWait);
    runTask(oldFailure(), shortWait);
    EXPECT_EQ(session->phase(), Phase::disconnected);
    EXPECT_FALSE(session->lastError().has_value());

    connect(options(true, false));
    runTask(oldFailure(), shortWait);
    EXPECT_EQ(session->phase(), Phase::connected);
    EXPECT_FALSE(session->lastError().has_value());

    // The current connection's handler does act.
    runTask(session->failureHandler(session->generation())(), shortWait);
    EXPECT_EQ(session->phase(), Phase::failed);
}

// A camera error shows its own sentence. Any other exception, including a cancellation, shows one
// fixed sentence, and statusText mirrors lastError.
TEST_F(SessionTest, ReportShowsCameraSentencesAndOneTextForOtherErrors)
{
    session->report(SonyCameraError::response(0x2019));
    EXPECT_EQ(session->lastError(), QStringLiteral("The camera rejected the operation (PTP 2019)."));
    EXPECT_EQ(session->statusText(), session->lastError());
    session->report(std::make_exception_ptr(std::runtime_error("socket detail")));
    EXPECT_EQ(session->lastError(), QStringLiteral("The camera operation could not be completed."));
    session->report(std::make_exception_ptr(CancellationError()));
    EXPECT_EQ(session->statusText(), QStringLiteral("The camera operation could not be completed."));
}

// State is filled at both levels before disconnecting. Connection-level state must be cleared and
// the generation replaced. State that outlives a connection must stay: supported operations and
// events, the last error, the confirmation latch, the failure flag, the camera list and selection,
// the preview status text, and the transfer progress, error and figures.
TEST_F(SessionTest, DisconnectResetsTheConnectionAndKeepsWhatOutlivesIt)
{
    connect();
    camera.setProperty(recordingProperty(1));
    pollOnce();
    ASSERT_EQ(session->recordingState(), State::recording);
    session->report(SonyCameraError(Kind::busy));

    SonyDiscoveredCamera found;
    found.id = QStringLiteral("camera-1");
    Access::setCameras(*session, {found}, found);
    Access::setPreview(*session, QByteArray("jpeg"), QStringLiteral("Live camera preview"), true);
    Access::setMovies(*session, {movie()});
    Access::setLoadingMovies(*session, true);
    Access::setOriginalTransferError(*session, QStringLiteral("earlier failure"));
    const SonyOriginalTransferProgress progress {10, 20, QStringLiteral("Receiving camera original")};
    const SonyOriginalTransferFigures figures {20, 1.5, 65536};
    Access::setOriginalTransfer(*session, progress, figures);
    Access::setActiveMovieTransaction(*session, 5);
    Access::setStartAwaitingConfirmation(*session, true);
    // A matching event for the active transaction 5 sets movieOperationFailed, which must survive
    // the disconnect.
    session->handleEvent({0xC224, 5, {2}}, session->generation());

    const QUuid before = session->generation();
    const QSet<quint16> operations = session->supportedOperations();
    const QSet<quint16> events = session->supportedEvents();
    const auto transport = Access::transport(*session);
    int notifications = 0;
    QObject::connect(session.get(), &SonyCameraSession::changed, [&] { ++notifications; });

    runTask(session->disconnect(), shortWait);
    EXPECT_GT(notifications, 0);

    // The session was idle: CloseSession went out, and nothing else.
    ASSERT_FALSE(camera.requests().isEmpty());
    EXPECT_EQ(camera.requests().back().operation, Sim::closeSession);
    EXPECT_EQ(requestsOf(Sim::sonyControlDevice), 0);
    EXPECT_TRUE(transport->isClosed());

    EXPECT_NE(session->generation(), before);
    EXPECT_EQ(session->phase(), Phase::disconnected);
    EXPECT_EQ(session->statusText(), QStringLiteral("Disconnected. Any active recording remains on the camera."));
    EXPECT_EQ(session->recordingState(), State::unknown);
    EXPECT_FALSE(session->canRecord());
    EXPECT_FALSE(session->isBusy());
    EXPECT_FALSE(session->wireBusy());
    EXPECT_FALSE(session->hasTransport());
    EXPECT_FALSE(session->isPolling());
    EXPECT_FALSE(session->activeMovieTransaction().has_value());
    EXPECT_FALSE(session->startAwaitingConfirmation());
    EXPECT_TRUE(session->controls().isEmpty());
    EXPECT_TRUE(session->properties().isEmpty());
    EXPECT_TRUE(session->cameraSettings().isEmpty());
    EXPECT_FALSE(session->previewJPEG().has_value());
    EXPECT_FALSE(session->previewEnabled());
    EXPECT_FALSE(session->supportsWirelessImport());
    EXPECT_TRUE(session->movies().isEmpty());
    EXPECT_FALSE(session->isLoadingMovies());

    EXPECT_EQ(session->supportedOperations(), operations);
    EXPECT_EQ(session->supportedEvents(), events);
    EXPECT_EQ(session->lastError(), QStringLiteral("Wait for the current camera operation to finish."));
    EXPECT_TRUE(session->needsRecordingConfirmation());
    EXPECT_TRUE(session->movieOperationFailed());
    EXPECT_FALSE(session->isUSBConnection());
    EXPECT_EQ(session->sourceDeviceID(), QStringLiteral("sony-network:") + Access::simulatedCamera().id);
    EXPECT_EQ(session->cameras(), QList<SonyDiscoveredCamera> {found});
    EXPECT_EQ(session->selectedCamera(), found);
    EXPECT_EQ(session->previewStatus(), QStringLiteral("Live camera preview"));
    EXPECT_EQ(session->originalTransferProgress(), progress);
    EXPECT_EQ(session->originalTransferError(), QStringLiteral("earlier failure"));
    EXPECT_EQ(session->lastOriginalTransfer(), figures);

    // A second disconnect has no connection to end.
    const int sent = int(camera.requests().size());
    runTask(session->disconnect(), shortWait);
    EXPECT_EQ(int(camera.requests().size()), sent);
}

// Whether a user operation runs or the wire is held, disconnect sends no CloseSession. It still
// closes the transport and clears busy. Draining the event loop lets the ended work settle before
// the next round reconnects.
TEST_F(SessionTest, DisconnectSendsNoCloseSessionWhileAnOperationRuns)
{
    for (const bool userLevel : {true, false}) {
        SCOPED_TRACE(userLevel ? "user-level operation" : "wire held");
        connect(options(true, false));
        const auto transport = Access::transport(*session);
        if (userLevel)
            Access::setBusy(*session, true);
        else
            Access::setWireBusy(*session, true);
        runTask(session->disconnect(), shortWait);
        EXPECT_EQ(requestsOf(Sim::closeSession), 0);
        EXPECT_TRUE(transport->isClosed());
        EXPECT_FALSE(session->isBusy());
        drainEventLoop();
    }
}

// The held reply stops after 4 bytes, so the poll is caught mid-read while holding the wire.
// Disconnect happens at that moment. When the rest of the reply arrives, it belongs to an ended
// generation and must not fill properties or set the recording state. Because the wire was held,
// no CloseSession is sent.
TEST_F(SessionTest, DisconnectEndsThePollDuringItsRead)
{
    connect();
    // The camera holds back its answer to the poll's read.
    Sim::Reply held;
    held.data = ptpsim::propertyListDataset({recordingProperty(1)});
    held.pauseAfterBytes = 4;
    camera.replyOnce(Sim::sonyAllPropertyInfo, held);
    ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
    sleeper.advance(1.0);
    ASSERT_TRUE(spinUntil([&] { return camera.hasHeldReply(); }, shortWait));
    ASSERT_TRUE(session->wireBusy());

    runTask(session->disconnect(), shortWait);
    camera.resumeHeldReply();
    drainEventLoop();
    EXPECT_EQ(requestsOf(Sim::closeSession), 0);
    EXPECT_EQ(session->phase(), Phase::disconnected);
    EXPECT_EQ(session->recordingState(), State::unknown);
    EXPECT_TRUE(session->properties().isEmpty());
    EXPECT_EQ(session->statusText(), QStringLiteral("Disconnected. Any active recording remains on the camera."));
}

} // namespace
} // namespace kavro
