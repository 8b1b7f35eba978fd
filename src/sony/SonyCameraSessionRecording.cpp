// REC start and stop with the camera's own confirmation, and setting writes.

#include "sony/SonyCameraSession.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyCameraSessionSupport.h"

#include "base/Clock.h"

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

// Status texts: the "already" pair is used when the camera already reports the requested state,
// the "awaiting" pair is published just before the command goes out, and the "confirmed" pair is
// used once a reread shows the target state.
const QString alreadyRecordingText = QStringLiteral("The camera is already recording.");
const QString alreadyStoppedText = QStringLiteral("The camera confirms recording is stopped.");
const QString awaitingStartText = QStringLiteral("Waiting for the camera to confirm recording\u2026");
const QString awaitingStopText = QStringLiteral("Waiting for the camera to confirm stop\u2026");
const QString confirmedStartText = QStringLiteral("The camera confirms recording.");
const QString confirmedStopText =
    QStringLiteral("The camera confirms recording is stopped. Original files remain on its card.");

// REC failures after which the camera's state is still known: the
// connection stays. Anything else may have left a command half done.
bool keepsConnection(const std::exception_ptr& error)
{
    // cameraErrorOf rethrows the stored exception, so a null pointer or any exception that is not
    // a SonyCameraError gives nothing here, and such a failure drops the connection.
    const std::optional<SonyCameraError> cameraError = sony_detail::cameraErrorOf(error);
    if (!cameraError)
        return false;
    switch (cameraError->kind()) {
    case Kind::response:
    case Kind::busy:
    case Kind::unsupportedControl:
    case Kind::recordingFailed:
    case Kind::unconfirmedRecording:
        return true;
    default:
        return false;
    }
}

// Thrown wherever the camera's operations, controls or states rule the request out; its kind is
// one that keepsConnection lets the connection survive.
[[noreturn]] void refuse()
{
    throw SonyCameraError(Kind::unsupportedControl);
}

} // namespace

QCoro::Task<void> SonyCameraSession::setRecording(bool start)
{
    // A request while not connected, while another operation runs or without a transport is only
    // reported as busy and changes no state.
    if (m_phase != SonyConnectionPhase::connected || m_isBusy || !m_transport) {
        report(SonyCameraError(Kind::busy));
        co_return;
    }
    // Generation and transport are captured before the first suspension, so the tail can tell
    // whether a newer connection replaced this one while it waited.
    const QUuid generation = m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = m_transport;
    const SonyMovieRecordingState target =
        start ? SonyMovieRecordingState::recording : SonyMovieRecordingState::notRecording;
    // Nothing cancels a REC command but the end of its generation.
    const CancellationToken cancellation;
    // A session destroyed during an await makes self null, and the checks on it end the coroutine
    // without touching the session.
    QPointer<SonyCameraSession> self(this);
    // m_isBusy makes both setRecording and applySetting refuse further requests until this one
    // ends, and m_canRecord stays false for the whole operation.
    m_isBusy = true;
    m_canRecord = false;
    m_lastError.reset();
    publish();

    // Records whether acquireWireForCommand returned, which decides how the tail releases the
    // wire.
    bool tookWire = false;
    std::exception_ptr failure;
    try {
        auto acquiring = acquireWireForCommand(generation, cancellation);
        co_await acquiring;
        tookWire = true;
        // Properties are reread on the held wire, so the checks below see the camera's current
        // operations, controls and recording state.
        auto reading = self->refreshProperties(transport, generation, cancellation);
        co_await reading;
        if (!self)
            co_return;

        if (!self->m_supportedOperations.contains(operationControlDevice) || !self->m_controls.contains(controlMovieRecord))
            refuse();
        const auto state = self->m_properties.constFind(propertyRecordingState);
        // A recording-state property that is present with isEnabled 0 refuses; a missing one
        // leaves the decision to the checks that follow.
        if (state != self->m_properties.cend() && state->isEnabled == 0)
            refuse();
        if (!self->isMovieRecordControlEnabled())
            refuse();

        // Asking for the state the camera already reports is not an error: an "already" text is
        // set and the operation ends with no command sent.
        if (self->m_recordingState == target) {
            self->m_statusText = start ? alreadyRecordingText : alreadyStoppedText;
            self->endWireOperation(generation);
            co_return;
        }
        // Only the opposite state may be switched from: starting needs notRecording and stopping
        // needs recording, so unknown, failed or waiting refuse.
        const SonyMovieRecordingState required =
            start ? SonyMovieRecordingState::notRecording : SonyMovieRecordingState::recording;
        if (self->m_recordingState != required)
            refuse();

        // Cleared before sending, so a value left by an earlier operation cannot end this wait as
        // failed.
        self->m_movieOperationFailed = false;
        if (start) {
            self->m_needsRecordingConfirmation = true;
            self->m_startAwaitingConfirmation = true;
        }
        self->m_statusText = start ? awaitingStartText : awaitingStopText;
        self->publish();

        // The parameters name the movie-record control; the two-byte data differs only between
        // start and stop.
        const QList<quint32> parameters {controlMovieRecord, 0};
        const QByteArray command = start ? QByteArray::fromHex("0200") : QByteArray::fromHex("0100");
        auto commanding = transport->transact(operationControlDevice, parameters, command, false,
                                              self->movieTransactionObserver(generation), cancellation);
        const SonyPTPResponse response = co_await commanding;
        // Any answer but OK becomes a response error carrying the camera's code, and
        // keepsConnection keeps the connection for it.
        if (response.code != responseOK)
            throw SonyCameraError::response(response.code);
        if (!self)
            co_return;
        self->checkCurrent(generation, cancellation);

        // The camera has the whole confirmation time from its OK answer.
        const double deadline = self->m_clock.uptime() + self->m_configuration.stateConfirmationTimeout;
        // The timeout check comes before each reread, so a zero timeout throws
        // unconfirmedRecording without polling. With a 5 s timeout and the OK answer at uptime
        // 100, no reread starts at or after uptime 105. Each pass otherwise rereads, fails on the
        // failure flag or a failed state, ends on the target state, or pauses for
        // recordingConfirmationInterval.
        for (;;) {
            if (!(self->m_clock.uptime() < deadline))
                throw SonyCameraError(Kind::unconfirmedRecording);
            auto rereading = self->refreshProperties(transport, generation, cancellation);
            co_await rereading;
            if (!self)
                co_return;
            if (self->m_movieOperationFailed || self->m_recordingState == SonyMovieRecordingState::failed)
                throw SonyCameraError(Kind::recordingFailed);
            if (self->m_recordingState == target) {
                self->m_statusText = start ? confirmedStartText : confirmedStopText;
                self->endWireOperation(generation);
                co_return;
            }
            auto pausing = pause(self, recordingConfirmationInterval, cancellation);
            co_await pausing;
        }
    } catch (...) {
        // Every exception is kept, cancellation included, so the shared tail below decides between
        // reporting and failing the connection.
        failure = std::current_exception();
    }

    if (!self || self->m_generation != generation)
        co_return; // overtaken: the operation that replaced it owns the state
    // Refusals, busy, recording failures and unconfirmed states are only reported; any other
    // failure fails the connection for this generation.
    if (!keepsConnection(failure))
        self->failConnection(transport, generation, failure);
    else
        self->report(failure);
    if (!tookWire) {
        // The wire belongs to whoever holds it; only the command's own state ends.
        const bool wire = self->m_wireBusy;
        self->endWireOperation(generation);
        self->m_wireBusy = wire;
        co_return;
    }
    self->endWireOperation(generation);
}

// Same entry guard and captures as setRecording, but a failure here is only ever reported and
// never drops the connection.
QCoro::Task<void> SonyCameraSession::applySetting(quint16 code, QByteArray value)
{
    if (m_phase != SonyConnectionPhase::connected || m_isBusy || !m_transport) {
        report(SonyCameraError(Kind::busy));
        co_return;
    }
    const QUuid generation = m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = m_transport;
    const CancellationToken cancellation;
    QPointer<SonyCameraSession> self(this);
    m_isBusy = true;
    m_lastError.reset();
    publish();

    bool tookWire = false;
    std::exception_ptr failure;
    try {
        auto acquiring = acquireWireForCommand(generation, cancellation);
        co_await acquiring;
        tookWire = true;
        auto reading = self->refreshProperties(transport, generation, cancellation);
        co_await reading;
        if (!self)
            co_return;

        // Shutter speed is never written here, whatever the camera offers; every other code needs
        // the set-property operation.
        if (code == propertyShutterSpeed || !self->m_supportedOperations.contains(operationSetProperty))
            refuse();
        const auto property = self->m_properties.constFind(code);
        // The property must be present, settable (getSet 1) and enabled (isEnabled 1), and the
        // value must equal one of the camera's own offered values byte for byte.
        if (property == self->m_properties.cend() || property->getSet != 1 || property->isEnabled != 1
            || !property->setValues.contains(value))
            refuse();

        const QList<quint32> parameters {code};
        // Unlike REC, the write passes no transaction observer and waits for no state change; a
        // single reread afterwards refreshes the properties.
        auto writing = transport->transact(operationSetProperty, parameters, value, false, {}, cancellation);
        const SonyPTPResponse response = co_await writing;
        if (response.code != responseOK)
            throw SonyCameraError::response(response.code);
        if (!self)
            co_return;
        auto rereading = self->refreshProperties(transport, generation, cancellation);
        co_await rereading;
    } catch (...) {
        failure = std::current_exception();
    }

    // A replaced generation or a destroyed session leaves all state to whatever owns it now.
    if (!self || self->m_generation != generation)
        co_return;
    if (failure)
        self->report(failure);
    // The wire is released by clearing m_wireBusy directly, and only when this operation took it;
    // updateCanRecord then recomputes the REC availability now that m_isBusy is false.
    if (tookWire)
        self->m_wireBusy = false;
    self->m_isBusy = false;
    self->updateCanRecord();
}

} // namespace kavro
