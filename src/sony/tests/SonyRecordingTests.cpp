/*
 * Drives a Sony camera session against a simulated camera to check movie recording and setting
 * writes from request to final state. Each test connects through the SessionTest fixture and runs
 * a session task with runTask, or with start and spinUntil when it must act mid-task. It then
 * inspects the requests the simulator logged, the session's phase, status text and last error, and
 * the pauses the sleeper recorded. Simulator handlers and one-shot replies script the camera's
 * answers, events, stalls and held replies, while the fake clock and sleeper keep the confirmation
 * timing deterministic.
 */
#include "sony/tests/SonySessionTestSupport.h"

namespace kavro {
namespace {

using namespace kavro::sonytest;

// The session's sentences are compared exactly, so a change to its wording must be mirrored in
// these texts.
const QString unsupportedText = QStringLiteral("Recording control is not available in the camera's current mode.");
const QString confirmedStartText = QStringLiteral("The camera confirms recording.");
const QString confirmedStopText =
    QStringLiteral("The camera confirms recording is stopped. Original files remain on its card.");

class RecordingTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // The 25 ms and 150 ms pauses pass at once; a poll's second waits.
        sleeper.setAutoAdvance(true, 0.5);
    }

    // Checks what a finished task must leave behind: no user-level or wire busy flag, no stored
    // movie transaction and no start awaiting confirmation. A leaked busy flag would make the next
    // setRecording refuse, as the busy case below shows.
    void expectIdleAndConnected()
    {
        EXPECT_EQ(session->phase(), Phase::connected);
        EXPECT_FALSE(session->isBusy());
        EXPECT_FALSE(session->wireBusy());
        EXPECT_FALSE(session->activeMovieTransaction().has_value());
        EXPECT_FALSE(session->startAwaitingConfirmation());
    }
};

TEST_F(RecordingTest, CommandsTheCameraAndWaitsForItsConfirmation)
{
    connect(options(true, false));
    runTask(session->setRecording(true), shortWait);
    QList<Sim::Request> commands = requestsFor(Sim::sonyControlDevice);
    ASSERT_EQ(commands.size(), 1);
    // Start and stop both go out as one control-device request with the same parameters; only the
    // payload differs, 02 00 for start and 01 00 for stop.
    EXPECT_EQ(commands[0].parameters, (QList<quint32> {0xD2C8, 0}));
    EXPECT_EQ(commands[0].data, QByteArray::fromHex("0200"));
    // A nonzero transaction id matters because failure events are matched against it in
    // FailureReportedByEventForThisCommandOnly.
    EXPECT_NE(commands[0].transaction, 0u);
    EXPECT_EQ(session->recordingState(), State::recording);
    EXPECT_EQ(session->statusText(), confirmedStartText);
    EXPECT_FALSE(session->lastError().has_value());
    // A confirmed start sets the confirmation requirement, and only the confirmed stop below
    // clears it.
    EXPECT_TRUE(session->needsRecordingConfirmation());
    EXPECT_TRUE(session->canRecord()); // offered again, as a stop
    EXPECT_TRUE(sleeper.history().isEmpty()); // confirmed on the first read: no pause
    expectIdleAndConnected();

    // The camera takes three reads to report the stop.
    camera.setRecordingConfirmationReads(3);
    // Counted before the stop so the check below measures only the reads this command causes.
    const int readsBefore = int(requestsFor(Sim::sonyAllPropertyInfo).size());
    runTask(session->setRecording(false), shortWait);
    commands = requestsFor(Sim::sonyControlDevice);
    ASSERT_EQ(commands.size(), 2);
    EXPECT_EQ(commands[1].parameters, (QList<quint32> {0xD2C8, 0}));
    EXPECT_EQ(commands[1].data, QByteArray::fromHex("0100"));
    EXPECT_EQ(session->recordingState(), State::notRecording);
    EXPECT_EQ(session->statusText(), confirmedStopText);
    EXPECT_FALSE(session->needsRecordingConfirmation());
    // One read before the command, four after it, 150 ms apart.
    EXPECT_EQ(int(requestsFor(Sim::sonyAllPropertyInfo).size()), readsBefore + 5);
    // The four reads after the command have three gaps, each one 0.15 s poll pause; the read
    // before the command adds no pause.
    EXPECT_EQ(sleeper.history(), (QList<double> {0.15, 0.15, 0.15}));
    expectIdleAndConnected();
}

TEST_F(RecordingTest, RefusesWithoutSendingACommand)
{
    connect(options(true, false));
    // Captured once so each case can restore the full sets after an earlier case removed a member.
    const QSet<quint16> operations = session->supportedOperations();
    const QSet<quint16> controls = session->controls();
    struct Case {
        const char* name;
        bool start;
        std::function<void()> setUp;
        QString status; // the sentence in statusText
        bool isError;   // and in lastError
    };
    // Being in the requested state already is not an error: the status says so and lastError ends
    // empty even though a timeout was reported just before, so the earlier failure is cleared.
    const QList<Case> cases = {
        {"start while recording", true, [&] { camera.setProperty(recordingProperty(1)); },
         QStringLiteral("The camera is already recording."), false},
        {"stop while stopped", false, [] {}, QStringLiteral("The camera confirms recording is stopped."), false},
        {"start while waiting", true, [&] { camera.setProperty(recordingProperty(3)); }, unsupportedText, true},
        {"start after a failure", true, [&] { camera.setProperty(recordingProperty(2)); }, unsupportedText, true},
        {"stop while waiting", false, [&] { camera.setProperty(recordingProperty(3)); }, unsupportedText, true},
        {"start in an unknown state", true, [&] { camera.setProperty(recordingProperty(7)); }, unsupportedText, true},
        {"no control operation",
         true,
         [&] { Access::setSupportedOperations(*session, operations - QSet<quint16> {0x9207}); },
         unsupportedText,
         true},
        {"no record control", true, [&] { Access::setControls(*session, controls - QSet<quint16> {0xD2C8}); },
         unsupportedText, true},
        {"state disabled", true, [&] { camera.setProperty(recordingProperty(0, 0x0002, 0)); }, unsupportedText, true},
        {"record control unavailable", true, [&] { camera.setProperty(movieControlProperty(2)); }, unsupportedText,
         true},
    };
    // Each pass resets to a stopped camera without the movie-control property and restores
    // operations and controls, so one case's setup cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.setProperty(recordingProperty(0));
        camera.removeProperty(SonyCameraSession::controlMovieRecord);
        Access::setSupportedOperations(*session, operations);
        Access::setControls(*session, controls);
        session->report(SonyCameraError(Kind::timeout)); // an earlier failure
        c.setUp();
        runTask(session->setRecording(c.start), shortWait);
        // The request log accumulates across cases, so emptiness here proves that no case so far
        // sent a command.
        EXPECT_TRUE(requestsFor(Sim::sonyControlDevice).isEmpty());
        EXPECT_EQ(session->statusText(), c.status);
        EXPECT_EQ(session->lastError(), c.isError ? std::optional<QString>(c.status) : std::nullopt);
        expectIdleAndConnected();
    }

    // Busy or not connected: refused before anything is read.
    const int reads = int(requestsFor(Sim::sonyAllPropertyInfo).size());
    // Busy is set directly; the refusal must leave it set because it belongs to the other
    // operation.
    Access::setBusy(*session, true);
    runTask(session->setRecording(true), shortWait);
    EXPECT_EQ(session->lastError(), QStringLiteral("Wait for the current camera operation to finish."));
    EXPECT_TRUE(session->isBusy()); // the other operation's
    Access::setBusy(*session, false);
    // After disconnect the session is not connected, and the refusal gives the same sentence.
    runTask(session->disconnect(), shortWait);
    runTask(session->setRecording(true), shortWait);
    EXPECT_EQ(session->lastError(), QStringLiteral("Wait for the current camera operation to finish."));
    EXPECT_EQ(int(requestsFor(Sim::sonyAllPropertyInfo).size()), reads);
}

TEST_F(RecordingTest, FailureReportedByEventForThisCommandOnly)
{
    connect(options(true, false));
    // The camera never changes state; it announces the command's failure.
    camera.setRecordingConfirmationReads(std::nullopt);
    // Three events arrive before the reply: one naming the next transaction, and two for this
    // transaction with results 1 and 2. Only the last matches both this transaction and the
    // failure result, and it alone must mark the failure.
    camera.setHandler(Sim::sonyControlDevice, [](const Sim::Request& request) {
        Sim::Reply reply;
        reply.eventsBefore = {{0xC224, request.transaction + 1, {2}},
                              {0xC224, request.transaction, {1}},
                              {0xC224, request.transaction, {2}}};
        return reply;
    });
    runTask(session->setRecording(true), shortWait);
    EXPECT_EQ(session->lastError(),
              QStringLiteral("The camera reported that recording failed. Check the camera before continuing."));
    EXPECT_TRUE(session->movieOperationFailed());
    // A failed start still leaves confirmation required.
    EXPECT_TRUE(session->needsRecordingConfirmation());
    expectIdleAndConnected();

    // Events naming another transaction or another result change nothing.
    camera.setHandler(Sim::sonyControlDevice, [this](const Sim::Request& request) {
        // The handler sets state 1 itself, so the start is confirmed on the first read and the
        // events alone could mark a failure.
        camera.setProperty(recordingProperty(1));
        Sim::Reply reply;
        reply.eventsBefore = {{0xC224, request.transaction + 1, {2}}, {0xC224, request.transaction, {1}}};
        return reply;
    });
    runTask(session->setRecording(true), shortWait);
    // The failure flag from the previous run is cleared by this successful start.
    EXPECT_FALSE(session->movieOperationFailed());
    EXPECT_EQ(session->statusText(), confirmedStartText);
    EXPECT_FALSE(session->lastError().has_value());

    // A state of 2 read back is a failure too.
    camera.setHandler(Sim::sonyControlDevice, [this](const Sim::Request&) {
        camera.setProperty(recordingProperty(2));
        return Sim::Reply {};
    });
    // A stop that reads back state 2 gives the same failure text, and the connection stays up.
    runTask(session->setRecording(false), shortWait);
    EXPECT_EQ(session->lastError(),
              QStringLiteral("The camera reported that recording failed. Check the camera before continuing."));
    EXPECT_EQ(session->phase(), Phase::connected);
}

// The camera has the whole confirmation time from its OK answer to the
// command, however long the command itself took.
TEST_F(RecordingTest, ConfirmationTimeCountsFromTheCamerasAnswer)
{
    const QString unconfirmedText = QStringLiteral("The camera has not confirmed the requested recording state. "
                                                   "Check the camera before trying again.");
    // The first case polls at 0.15 s steps with a 1.0 s limit: six pauses reach only 0.9 s, so a
    // seventh gives the 1.05 s elapsed. Elapsed is checked to within 0.1 s.
    const struct {
        const char* label;
        double confirmationTime;
        double commandSeconds; // the clock moves this far before the camera answers REC
        std::optional<int> oldStateReads;
        bool confirmed;
        double elapsed; // from the answer to the end
    } cases[] = {
        {"never confirmed", 1.0, 0.0, std::nullopt, false, 1.05},
        // The state changes on the third read, 0.3 s after an answer that
        // came 11.9 s into the command: past 12 s from the command's start.
        {"slow answer, then confirmed", 12.0, 11.9, 2, true, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        configuration.stateConfirmationTimeout = c.confirmationTime;
        // Rebuilt after each configuration change so the new timeout applies to this case's
        // session.
        remakeSession();
        connect(options(true, false));
        camera.setRecordingConfirmationReads(c.oldStateReads);
        double answered = 0.0;
        // Moving the clock inside the command and noting when the camera answered lets the elapsed
        // check start at the answer rather than at the call.
        camera.setHandler(Sim::sonyControlDevice, [&](const Sim::Request& request) {
            clock.advance(c.commandSeconds);
            answered = clock.uptime();
            // scripted gives the simulator's normal reply, so only the timing differs from an
            // ordinary command.
            return camera.scripted(request);
        });
        runTask(session->setRecording(true), shortWait);
        if (c.confirmed) {
            EXPECT_EQ(session->statusText(), confirmedStartText);
            EXPECT_FALSE(session->lastError().has_value());
            EXPECT_EQ(session->recordingState(), State::recording);
        } else {
            EXPECT_EQ(session->lastError(), unconfirmedText);
            EXPECT_EQ(session->recordingState(), State::notRecording);
            EXPECT_TRUE(session->needsRecordingConfirmation()); // the camera may still be recording
        }
        EXPECT_NEAR(clock.uptime() - answered, c.elapsed, 0.1);
        expectIdleAndConnected();
        // Every pause is the 0.15 s poll interval; none is stretched to make up for a slow answer.
        for (double length : sleeper.history())
            EXPECT_EQ(length, 0.15);
        // Cleared so no later command runs a lambda holding references to this iteration's locals.
        camera.setHandler(Sim::sonyControlDevice, {});
    }
}

TEST_F(RecordingTest, RefusedCommandKeepsTheConnection)
{
    connect(options(true, false));
    // refusal builds a reply carrying that response code, which the session reports as PTP 2019
    // and treats as a failure that keeps the link.
    camera.replyOnce(Sim::sonyControlDevice, refusal(0x2019));
    const int reads = int(requestsFor(Sim::sonyAllPropertyInfo).size());
    runTask(session->setRecording(true), shortWait);
    EXPECT_EQ(session->lastError(), QStringLiteral("The camera rejected the operation (PTP 2019)."));
    EXPECT_EQ(int(requestsFor(Sim::sonyAllPropertyInfo).size()), reads + 1); // no confirmation reads
    expectIdleAndConnected();
}

// A timeout while confirming is treated as a lost link: the session fails, stops polling and
// closes its transport, unlike the refused command above.
TEST_F(RecordingTest, TimeOutWhileConfirmingEndsTheConnection)
{
    // A short command timeout makes the stalled read fail quickly.
    configuration.commandTimeout = 0.3;
    remakeSession();
    connect();
    ASSERT_TRUE(session->isPolling());
    camera.setRecordingConfirmationReads(std::nullopt);
    int reads = 0;
    camera.setHandler(Sim::sonyAllPropertyInfo, [&reads](const Sim::Request&) {
        Sim::Reply reply;
        reply.data = ptpsim::propertyListDataset({recordingProperty(0)});
        reply.stall = ++reads > 1; // the read after the command never ends
        return reply;
    });
    // Taken before the task, since the session drops its transport; the held pointer still shows
    // that it was closed.
    const auto transport = Access::transport(*session);
    runTask(session->setRecording(true), shortWait);
    EXPECT_EQ(session->lastError(),
              QStringLiteral("The camera did not respond in time. Check its pairing screen and connection."));
    EXPECT_EQ(session->phase(), Phase::failed);
    EXPECT_EQ(session->recordingState(), State::unknown);
    EXPECT_FALSE(session->isPolling());
    EXPECT_FALSE(session->hasTransport());
    EXPECT_TRUE(transport->isClosed());
    EXPECT_FALSE(session->isBusy());
    EXPECT_FALSE(session->wireBusy());
    EXPECT_FALSE(session->canRecord());
}

TEST_F(RecordingTest, DisconnectDuringTheCommandPublishesNothingFurther)
{
    connect(options(true, false));
    Sim::Reply held;
    // The reply stops after its first 4 bytes, keeping the command in flight while disconnect
    // runs.
    held.pauseAfterBytes = 4;
    camera.replyOnce(Sim::sonyControlDevice, held);
    auto recording = start(session->setRecording(true));
    ASSERT_TRUE(spinUntil([&] { return camera.hasHeldReply(); }, shortWait));
    ASSERT_TRUE(session->activeMovieTransaction().has_value()); // stored before the command went out
    runTask(session->disconnect(), shortWait);
    camera.resumeHeldReply();
    ASSERT_TRUE(spinUntil([&] { return recording->done; }, shortWait));
    drainEventLoop();
    // The interrupted task ends without an error, and nothing it learns afterwards overwrites the
    // disconnect's status or error.
    EXPECT_FALSE(recording->error);
    EXPECT_EQ(session->phase(), Phase::disconnected);
    EXPECT_EQ(session->statusText(), QStringLiteral("Disconnected. Any active recording remains on the camera."));
    EXPECT_FALSE(session->lastError().has_value());
    EXPECT_EQ(session->recordingState(), State::unknown);
    EXPECT_TRUE(session->needsRecordingConfirmation()); // kept through disconnect
}

TEST_F(RecordingTest, CommandWaitsForTheWire)
{
    connect(options(true, false));
    // With auto-advance off, each wait for the wire becomes a pending sleep that the test releases
    // by hand.
    sleeper.setAutoAdvance(false);
    ASSERT_TRUE(Access::tryAcquireWire(*session)); // a listing holds it
    auto recording = start(session->setRecording(true));
    // The task polls for the wire by sleeping; while it waits the session is already busy and
    // recording is not offered.
    ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
    EXPECT_TRUE(session->isBusy());
    EXPECT_FALSE(session->canRecord());
    sleeper.advanceToNext();
    ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
    // A waiting listing does not overtake it: the user-level command goes first.
    EXPECT_TRUE(throwsKind([&] { runTask(session->requireStoppedCamera(), shortWait); }, Kind::busy));
    // Releasing the wire lets the command take it at its next wake-up.
    Access::setWireBusy(*session, false);
    sleeper.advanceToNext();
    ASSERT_TRUE(spinUntil([&] { return recording->done; }, shortWait));
    EXPECT_EQ(session->statusText(), confirmedStartText);
    expectIdleAndConnected();
}

TEST_F(RecordingTest, SettingWrites)
{
    connect(options(true, false));
    // Adds a read-only property (getSet 0) and a settable but disabled one (isEnabled 2), both
    // offering 0x8050 and 0x8051, then refreshes so the session knows them.
    PropertySpec readOnly;
    readOnly.code = 0x500E;
    readOnly.getSet = 0;
    readOnly.currentValue = ptpsim::u16Value(0x8050);
    readOnly.form = 2;
    readOnly.setValues = {ptpsim::u16Value(0x8050), ptpsim::u16Value(0x8051)};
    camera.setProperty(readOnly);
    PropertySpec unavailable = readOnly;
    unavailable.code = 0xD20F;
    unavailable.getSet = 1;
    unavailable.isEnabled = 2;
    camera.setProperty(unavailable);
    runTask(Access::refresh(*session), shortWait);
    const QSet<quint16> operations = session->supportedOperations();

    struct Case {
        const char* name;
        quint16 code;
        QByteArray value;
        bool withoutOperation = false;
    };
    // Each refused write must send no set-property request and report the unsupported text. A
    // value must match an offered value byte for byte, so an offered value with an extra or
    // missing byte is refused like one never offered.
    const QList<Case> refused = {
        {"shutter speed", 0xD20D, ptpsim::u32Value(0x00010032)},
        {"value not offered", 0x5007, ptpsim::u16Value(300)},
        {"offered value with a byte more", 0x5007, ptpsim::u16Value(400) + QByteArray(1, '\0')},
        {"offered value cut short", 0x5007, QByteArray(1, char(0x90))},
        {"read-only", 0x500E, ptpsim::u16Value(0x8051)},
        {"not available now", 0xD20F, ptpsim::u16Value(0x8051)},
        {"unknown property", 0x1234, ptpsim::u16Value(1)},
        {"no set operation", 0x5007, ptpsim::u16Value(400), true},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Only the last case removes 0x9205 from the supported operations; every other case gets
        // the full set back.
        Access::setSupportedOperations(*session, c.withoutOperation ? operations - QSet<quint16> {0x9205} : operations);
        runTask(session->applySetting(c.code, c.value), shortWait);
        EXPECT_TRUE(requestsFor(Sim::sonySetProperty).isEmpty());
        EXPECT_EQ(session->lastError(), unsupportedText);
        expectIdleAndConnected();
    }
    Access::setSupportedOperations(*session, operations);

    // A refusal by the camera: reported, not read back, connection kept.
    camera.replyOnce(Sim::sonySetProperty, refusal(0x2005));
    int reads = int(requestsFor(Sim::sonyAllPropertyInfo).size());
    runTask(session->applySetting(0x5007, ptpsim::u16Value(400)), shortWait);
    EXPECT_EQ(session->lastError(), QStringLiteral("The camera rejected the operation (PTP 2005)."));
    EXPECT_EQ(int(requestsFor(Sim::sonyAllPropertyInfo).size()), reads + 1);
    expectIdleAndConnected();

    // Written as offered, then read back: the setting shows the camera's value.
    reads = int(requestsFor(Sim::sonyAllPropertyInfo).size());
    runTask(session->applySetting(0x5007, ptpsim::u16Value(400)), shortWait);
    const QList<Sim::Request> writes = requestsFor(Sim::sonySetProperty);
    ASSERT_EQ(writes.size(), 2);
    EXPECT_EQ(writes.back().parameters, (QList<quint32> {0x5007}));
    EXPECT_EQ(writes.back().data, ptpsim::u16Value(400));
    // Two reads: one before the write and one after it to read the value back.
    EXPECT_EQ(int(requestsFor(Sim::sonyAllPropertyInfo).size()), reads + 2);
    EXPECT_FALSE(session->lastError().has_value()); // the earlier failure is gone
    // Returns the display text of setting 0x5007, or an empty string if the session lists no such
    // setting.
    auto aperture = [&] {
        for (const SonyCameraSetting& setting : session->cameraSettings()) {
            if (setting.code == 0x5007)
                return setting.valueText(setting.currentValue);
        }
        return QString();
    };
    EXPECT_EQ(aperture(), QStringLiteral("f/4"));
    // The simulator answers the read-back with 560 whatever is written, so the displayed f/5.6
    // proves the value comes from the read-back, not the request.
    camera.setWriteReadBack(0x5007, ptpsim::u16Value(560));
    runTask(session->applySetting(0x5007, ptpsim::u16Value(280)), shortWait);
    EXPECT_EQ(aperture(), QStringLiteral("f/5.6"));
    EXPECT_TRUE(session->canRecord());
    expectIdleAndConnected();
}

// Unlike a timeout while confirming recording, a stalled setting write only reports the error and
// leaves the phase connected.
TEST_F(RecordingTest, SettingWriteFailuresNeverEndTheConnection)
{
    configuration.commandTimeout = 0.3;
    remakeSession();
    connect(options(true, false));
    Sim::Reply stalled;
    stalled.stall = true;
    // One stalled reply with the 0.3 s command timeout makes this single write time out.
    camera.replyOnce(Sim::sonySetProperty, stalled);
    runTask(session->applySetting(0x5007, ptpsim::u16Value(400)), shortWait);
    EXPECT_EQ(session->lastError(),
              QStringLiteral("The camera did not respond in time. Check its pairing screen and connection."));
    // The transport closed itself; the session leaves that to its poll.
    EXPECT_EQ(session->phase(), Phase::connected);
    EXPECT_FALSE(session->isBusy());
    EXPECT_FALSE(session->wireBusy());
}

} // namespace
} // namespace kavro
