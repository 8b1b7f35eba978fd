/*
 * Holds the state of one camera connection and the machinery its operations share. The generation
 * UUID is replaced by each attempt, disconnect and destruction. The wire flag lets one PTP
 * transaction run at a time. Operations capture the generation, take the wire, and call
 * checkCurrent after each await; checkCurrent also refuses once the phase is failed.
 * refreshProperties reads every property, and applyProperties derives the settings, recording
 * state and canRecord from them; the state poll repeats this while the wire is free.
 * failConnection and handleTransportFailure end a connection without a new generation, while
 * disconnect replaces it before closing the transport.
 */
#include "sony/SonyCameraSession.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyCameraSessionSupport.h"
#include "sony/SonySleeper.h"

#include "base/Async.h"
#include "base/Clock.h"
#include "base/UuidText.h"
#include "platform/SettingsStore.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

// The && short-circuits, so the response code is read only once the error is known to be of kind
// `response`.
bool isResponse(const std::exception_ptr& error, quint16 code)
{
    return sony_detail::isKind(error, Kind::response) && sony_detail::cameraErrorOf(error)->responseCode() == code;
}

// Gives unknown when the property is missing, disabled, not UInt8, or has no readable value. Only
// values 0 to 3 map to states: 2 gives failed, and 7 gives unknown.
SonyMovieRecordingState recordingStateFrom(const QHash<quint16, SonyPTPProperty>& properties)
{
    const auto it = properties.constFind(SonyCameraSession::propertyRecordingState);
    if (it == properties.cend() || it->isEnabled == 0 || it->dataType != SonyCameraSession::dataTypeUInt8)
        return SonyMovieRecordingState::unknown;
    const std::optional<quint64> value = it->unsignedValue();
    if (!value)
        return SonyMovieRecordingState::unknown;
    switch (*value) {
    case 0:
        return SonyMovieRecordingState::notRecording;
    case 1:
        return SonyMovieRecordingState::recording;
    case 2:
        return SonyMovieRecordingState::failed;
    case 3:
        return SonyMovieRecordingState::waiting;
    default:
        return SonyMovieRecordingState::unknown;
    }
}

} // namespace

// The new generation matches no operation until beginAttempt hands one out.
SonyCameraSession::SonyCameraSession(SonySessionConfiguration configuration, SettingsStore& settings,
                                     const Clock& clock, SonySleeper& sleeper, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_sleeper(sleeper)
    , m_settings(settings)
    , m_configuration(std::move(configuration))
    , m_generation(QUuid::createUuid())
{
    loadInitiatorGUID(settings);
}

// m_ownedClock and m_ownedSleeper are declared before m_clock and m_sleeper, so they are built
// first and the references bind to live objects.
SonyCameraSession::SonyCameraSession(SonySessionConfiguration configuration, SettingsStore& settings,
                                     QObject* parent)
    : QObject(parent)
    , m_ownedClock(std::make_unique<SystemClock>())
    , m_ownedSleeper(std::make_unique<SonyTimerSleeper>())
    , m_clock(*m_ownedClock)
    , m_sleeper(*m_ownedSleeper)
    , m_settings(settings)
    , m_configuration(std::move(configuration))
    , m_generation(QUuid::createUuid())
{
    loadInitiatorGUID(settings);
}

SonyCameraSession::~SonyCameraSession()
{
    // A new generation makes every suspended operation of this session
    // stale; the cancelled tokens end the poll's and the import's pauses.
    m_generation = QUuid::createUuid();
    if (m_pollingTask)
        m_pollingTask->cancel();
    if (m_originalTask)
        m_originalTask->cancel();
    m_sleeper.interrupt();
    // The camera takes one client at a time: a transaction still waiting
    // for its answer would otherwise keep both connections open until its
    // deadline, and its suspended operations alive with them. Closed, they
    // fail at once and end on the next turn of the event loop.
    if (const std::shared_ptr<SonyPTPTransport> transport = std::exchange(m_transport, nullptr))
        transport->close();
}

// Reuses the stored identity, so one settings store keeps one initiator GUID. Absent or unparsable
// text is replaced by a new UUID, which is stored in upper case.
void SonyCameraSession::loadInitiatorGUID(SettingsStore& settings)
{
    if (const std::optional<QString> stored = settings.string(initiatorGUIDKey)) {
        if (const std::optional<QUuid> parsed = parseUuidText(*stored)) {
            m_initiatorGUID = *parsed;
            return;
        }
    }
    m_initiatorGUID = QUuid::createUuid();
    settings.setString(initiatorGUIDKey, uuidUpperString(m_initiatorGUID));
}

// ---- Generation and wire ----

void SonyCameraSession::checkCurrent(const QUuid& generation, const CancellationToken& cancellation) const
{
    // Cancellation is tested first, so a cancelled caller sees CancellationError even when it is
    // also stale. The phase test matters because failConnection and handleTransportFailure keep
    // the generation.
    cancellation.throwIfCancelled();
    if (generation != m_generation || m_phase == SonyConnectionPhase::failed)
        throw SonyCameraError(Kind::staleSession);
}

QUuid SonyCameraSession::beginAttempt()
{
    m_generation = QUuid::createUuid();
    return m_generation;
}

// Static and given a QPointer, so a session deleted during the sleep is reported as staleSession,
// never dereferenced.
QCoro::Task<void> SonyCameraSession::pause(QPointer<SonyCameraSession> session, double seconds,
                                           CancellationToken cancellation)
{
    if (!session)
        throw SonyCameraError(Kind::staleSession);
    auto sleeping = session->m_sleeper.sleep(seconds, cancellation);
    co_await sleeping;
    if (!session)
        throw SonyCameraError(Kind::staleSession);
}

// The deadline is fixed once at entry. With stateConfirmationTimeout 10 s and commandTimeout 5 s,
// the limit is 2 × (10 + 15) = 50 s, or about 2000 steps of 25 ms.
QCoro::Task<void> SonyCameraSession::waitForWire(QUuid generation, CancellationToken cancellation, bool orBusy)
{
    QPointer<SonyCameraSession> self(this);
    const double deadline = m_clock.uptime() + wireWaitLimit();
    // `self` is dereferenced without a null test here, which holds because pause() throws when the
    // session is gone, so the loop never resumes without it.
    while (self->m_wireBusy || (orBusy && self->m_isBusy)) {
        cancellation.throwIfCancelled();
        if (generation != self->m_generation || self->m_phase == SonyConnectionPhase::failed)
            throw SonyCameraError(Kind::staleSession);
        if (!(self->m_clock.uptime() < deadline)) {
            // Whoever holds the wire never handed it back: the camera's state
            // is unknown, and every later operation would wait here too.
            const SonyCameraError error(Kind::wireUnavailable);
            self->m_wireBusy = false;
            self->failConnection(self->m_transport, generation, std::make_exception_ptr(error));
            throw error;
        }
        auto waiting = pause(self, wireWaitInterval, cancellation);
        co_await waiting;
    }
}

QCoro::Task<void> SonyCameraSession::beginWireOperation(QUuid generation, CancellationToken cancellation)
{
    QPointer<SonyCameraSession> self(this);
    // When both flags are already free, the loop above never runs and checks nothing, so the
    // checkCurrent below is the only check of generation and cancellation.
    auto waiting = waitForWire(generation, cancellation, true);
    co_await waiting;
    self->checkCurrent(generation, cancellation);
    if (self->m_phase != SonyConnectionPhase::connected || !self->m_supportsWirelessImport)
        throw SonyCameraError(Kind::wirelessImportUnavailable);
    // No await lies between the checks and this assignment, so on the one thread no other
    // coroutine can take the wire in between.
    self->m_wireBusy = true;
}

QCoro::Task<void> SonyCameraSession::acquireWireForCommand(QUuid generation, CancellationToken cancellation)
{
    QPointer<SonyCameraSession> self(this);
    // `isBusy` is not waited for: the command has set it itself, so waiting for it would wait on
    // itself until the limit failed the session.
    auto waiting = waitForWire(generation, cancellation, false);
    co_await waiting;
    self->checkCurrent(generation, cancellation);
    self->m_wireBusy = true;
}

// Never waits: a poll or live-view fetch that finds either flag set skips its turn.
bool SonyCameraSession::tryAcquireWire()
{
    if (m_isBusy || m_wireBusy)
        return false;
    m_wireBusy = true;
    return true;
}

// An overtaken operation leaves the flag alone, since disconnect has already cleared it and a
// newer operation may hold it now.
void SonyCameraSession::releaseWire(const QUuid& generation)
{
    if (generation == m_generation)
        m_wireBusy = false;
}

void SonyCameraSession::releaseWireAfterFailure(const QUuid& generation,
                                                 const std::shared_ptr<SonyPTPTransport>& transport)
{
    releaseWire(generation);
    // Acts only when the failure closed the session's current transport while connected;
    // handleTransportFailure checks the generation again.
    if (transport && transport->isClosed() && transport == m_transport && m_phase == SonyConnectionPhase::connected)
        handleTransportFailure(generation);
}

void SonyCameraSession::endWireOperation(const QUuid& generation)
{
    if (generation != m_generation)
        return;
    m_wireBusy = false;
    m_activeMovieTransaction.reset();
    m_startAwaitingConfirmation = false;
    m_isBusy = false;
    updateCanRecord();
    publish();
}

// The first checks run before any await, so a refused caller fails at once. The transport and
// generation are captured for use across the awaits.
QCoro::Task<void> SonyCameraSession::requireStoppedCamera(CancellationToken cancellation)
{
    if (m_phase != SonyConnectionPhase::connected || !m_transport || m_isBusy)
        throw SonyCameraError(Kind::busy);
    const std::shared_ptr<SonyPTPTransport> transport = m_transport;
    const QUuid generation = m_generation;
    QPointer<SonyCameraSession> self(this);
    auto acquiring = beginWireOperation(generation, cancellation);
    co_await acquiring;
    try {
        auto refreshing = self->refreshProperties(transport, generation, cancellation);
        co_await refreshing;
    } catch (...) {
        if (self)
            self->releaseWire(generation);
        throw;
    }
    if (!self)
        throw SonyCameraError(Kind::staleSession);
    self->releaseWire(generation);
    // Judged only after the wire is released, from the state applyProperties just derived: waiting
    // or failed both give unconfirmedRecording.
    if (self->m_recordingState != SonyMovieRecordingState::notRecording)
        throw SonyCameraError(Kind::unconfirmedRecording);
}

// ---- Properties ----

QCoro::Task<void> SonyCameraSession::refreshProperties(std::shared_ptr<SonyPTPTransport> transport, QUuid generation,
                                                       CancellationToken cancellation)
{
    // A null transport is `closed`. A response other than OK becomes a response error with the
    // camera's code, so a device-busy answer stays recognisable to the poll.
    if (!transport)
        throw SonyCameraError(Kind::closed);
    QPointer<SonyCameraSession> self(this);
    const QList<quint32> parameters {0, 0};
    auto transaction = transport->transact(operationAllPropertyInfo, parameters, std::nullopt, false, {}, cancellation);
    const SonyPTPResponse response = co_await transaction;
    if (response.code != responseOK)
        throw SonyCameraError::response(response.code);
    // The list may hold thousands of entries: it is read off the main thread.
    const QByteArray data = response.data;
    // Only a copy of the bytes goes to the worker, so the parse touches no session state.
    auto parsing = runOnWorker([data] { return parseSonyPropertyList(data); });
    QHash<quint16, SonyPTPProperty> parsed = co_await parsing;
    // The session may be destroyed while the worker parses; applyProperties then drops an
    // overtaken result by throwing staleSession.
    if (!self)
        throw SonyCameraError(Kind::staleSession);
    self->applyProperties(std::move(parsed), generation, cancellation);
}

void SonyCameraSession::applyProperties(QHash<quint16, SonyPTPProperty> properties, const QUuid& generation,
                                        const CancellationToken& cancellation)
{
    // Checked before anything is stored, so an overtaken read changes nothing.
    checkCurrent(generation, cancellation);
    m_properties = std::move(properties);

    QList<quint16> codes;
    // Lists every property with isEnabled other than 0, sorted because QHash order is unspecified.
    for (auto it = m_properties.cbegin(); it != m_properties.cend(); ++it) {
        if (it->isEnabled != 0)
            codes.append(it.key());
    }
    std::sort(codes.begin(), codes.end());
    QList<SonyCameraSetting> settings;
    settings.reserve(codes.size());
    for (quint16 code : codes) {
        const SonyPTPProperty& property = m_properties[code];
        SonyCameraSetting setting;
        setting.code = code;
        setting.dataType = property.dataType;
        setting.currentValue = property.currentValue;
        setting.choices = property.setValues;
        // Stricter than the listing above: a property with isEnabled 2 is shown but not settable,
        // as are shutter speed and any property without offered values.
        setting.canSet = code != propertyShutterSpeed && property.getSet == 1 && property.isEnabled == 1
                         && !property.setValues.isEmpty();
        settings.append(std::move(setting));
    }
    m_cameraSettings = std::move(settings);

    m_recordingState = recordingStateFrom(m_properties);
    // Recording or waiting sets the flag. Only a confirmed notRecording clears it, and not while a
    // start awaits confirmation; failed and unknown leave it as it was.
    if (m_recordingState == SonyMovieRecordingState::recording || m_recordingState == SonyMovieRecordingState::waiting)
        m_needsRecordingConfirmation = true;
    else if (m_recordingState == SonyMovieRecordingState::notRecording && !m_startAwaitingConfirmation)
        m_needsRecordingConfirmation = false;
    updateCanRecord();
}

// A missing property counts as enabled; any isEnabled value other than 1 counts as disabled.
bool SonyCameraSession::isMovieRecordControlEnabled() const
{
    const auto it = m_properties.constFind(controlMovieRecord);
    return it == m_properties.cend() || it->isEnabled == 1;
}

void SonyCameraSession::updateCanRecord()
{
    const bool connected = m_phase == SonyConnectionPhase::connected;
    // Leaving the connected phase also withdraws wireless import.
    if (!connected)
        m_supportsWirelessImport = false;
    const auto recordingProperty = m_properties.constFind(propertyRecordingState);
    const bool recordingReadable = recordingProperty == m_properties.cend() || recordingProperty->isEnabled != 0;
    // A missing recording-state property passes the readability test, but recordingStateFrom then
    // gives unknown, which still blocks REC. Only notRecording or recording allow it.
    m_canRecord = connected && !m_isBusy && m_supportedOperations.contains(operationControlDevice)
                  && m_controls.contains(controlMovieRecord) && recordingReadable && isMovieRecordControlEnabled()
                  && (m_recordingState == SonyMovieRecordingState::notRecording
                      || m_recordingState == SonyMovieRecordingState::recording);
    // Every call publishes, so callers that change state and then call this need no separate
    // publish().
    publish();
}

// ---- State poll ----

void SonyCameraSession::startPolling(std::shared_ptr<SonyPTPTransport> transport, QUuid generation)
{
    // Stopping first leaves at most one poll per session. The copied token lets stopPolling end
    // this poll.
    stopPolling();
    const CancellationToken cancellation;
    m_pollingTask = cancellation;
    // Nothing awaits the poll; it ends only through its own returns.
    runPoll(QPointer<SonyCameraSession>(this), std::move(transport), generation, cancellation);
}

void SonyCameraSession::stopPolling()
{
    if (!m_pollingTask)
        return;
    m_pollingTask->cancel();
    m_pollingTask.reset();
    // Interrupting the sleeper ends a pause now rather than at the end of its interval.
    m_sleeper.interrupt();
}

QCoro::Task<void> SonyCameraSession::runPoll(QPointer<SonyCameraSession> session,
                                             std::shared_ptr<SonyPTPTransport> transport, QUuid generation,
                                             CancellationToken cancellation)
{
    for (;;) {
        if (cancellation.isCancelled() || !session)
            co_return;
        const double interval = session->m_configuration.pollInterval;
        // An interval that cannot be slept would turn the poll into a busy loop.
        if (!std::isfinite(interval) || interval < 0.0)
            co_return;
        try {
            auto sleeping = pause(session, interval, cancellation);
            co_await sleeping;
        } catch (...) {
            co_return;
        }
        if (cancellation.isCancelled() || !session)
            co_return;
        if (session->m_generation != generation || session->m_phase != SonyConnectionPhase::connected)
            co_return;
        if (!session->tryAcquireWire())
            continue;

        // The poll's token is not handed to the transaction: cancelling a
        // transaction closes the connection, and a poll ends only when the
        // connection ends anyway. Its generation check stops it.
        std::exception_ptr failure;
        try {
            auto refreshing = session->refreshProperties(transport, generation);
            co_await refreshing;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!session)
            co_return;
        if (!failure) {
            session->releaseWire(generation);
            continue;
        }
        // An overtaken poll does not touch the wire, which may now belong to the new generation's
        // operations.
        if (session->m_generation != generation)
            co_return;
        session->m_wireBusy = false;
        // A device-busy answer is retried on the next turn without failing the connection.
        if (isResponse(failure, responseDeviceBusy))
            continue;
        // When this poll was cancelled, the slot may already hold another poll's token, which must
        // survive.
        if (!cancellation.isCancelled())
            session->m_pollingTask.reset(); // this poll is the current one, and it ends here
        session->failConnection(transport, generation, failure);
        co_return;
    }
}

void SonyCameraSession::failConnection(const std::shared_ptr<SonyPTPTransport>& transport, const QUuid& generation,
                                       const std::exception_ptr& error)
{
    // Any failing transport is closed, current or not; only the current generation's state moves
    // to failed.
    if (transport)
        transport->close();
    if (generation != m_generation)
        return;
    m_transport.reset();
    m_phase = SonyConnectionPhase::failed;
    m_recordingState = SonyMovieRecordingState::unknown;
    stopPolling();
    report(error);
}

// ---- Events and transport failure ----

void SonyCameraSession::handleEvent(const SonyPTPEvent& event, const QUuid& generation)
{
    // Events of an old transport, unsupported codes and every code but the movie result are
    // ignored.
    if (generation != m_generation || !m_supportedEvents.contains(event.code))
        return;
    if (event.code != eventMovieOperationResult)
        return;
    // Only sets the flag: when the event answers the REC transaction in flight and its first
    // parameter is 2. For example, an event for transaction 7 while 7 is active.
    if (m_activeMovieTransaction && *m_activeMovieTransaction == event.transaction && !event.parameters.isEmpty()
        && event.parameters.first() == movieOperationFailedResult)
        m_movieOperationFailed = true;
}

void SonyCameraSession::handleTransportFailure(const QUuid& generation)
{
    if (generation != m_generation)
        return;
    // A disconnected or already failed session ignores a late failure, so a deliberate close is
    // not reported as an error.
    if (m_phase != SonyConnectionPhase::connecting && m_phase != SonyConnectionPhase::awaitingCameraApproval
        && m_phase != SonyConnectionPhase::connected)
        return;
    if (m_transport)
        m_transport->close();
    m_transport.reset();
    stopPolling();
    m_recordingState = SonyMovieRecordingState::unknown;
    m_canRecord = false;
    m_phase = SonyConnectionPhase::failed;
    m_supportsWirelessImport = false;
    // Unlike failConnection, this also drops the listed movies.
    m_movies.clear();
    report(SonyCameraError(Kind::closed));
}

// Completes without suspending, so the number is stored before the awaiting caller moves on.
QCoro::Task<void> SonyCameraSession::setActiveMovieTransaction(quint32 transaction, QUuid generation)
{
    if (generation == m_generation)
        m_activeMovieTransaction = transaction;
    co_return;
}

SonyPTPTransport::EventHandler SonyCameraSession::eventHandler(const QUuid& generation)
{
    QPointer<SonyCameraSession> session(this);
    // The handler may outlive the session, so it does nothing without it; the captured generation
    // lets handleEvent drop events of an old transport.
    return [session, generation](SonyPTPEvent event) -> QCoro::Task<void> {
        if (session)
            session->handleEvent(event, generation);
        co_return;
    };
}

SonyPTPTransport::FailureHandler SonyCameraSession::failureHandler(const QUuid& generation)
{
    QPointer<SonyCameraSession> session(this);
    return [session, generation]() -> QCoro::Task<void> {
        if (session)
            session->handleTransportFailure(generation);
        co_return;
    };
}

SonyPTPTransport::TransactionObserver SonyCameraSession::movieTransactionObserver(const QUuid& generation)
{
    QPointer<SonyCameraSession> session(this);
    return [session, generation](quint32 transaction) -> QCoro::Task<void> {
        // Stores the number directly, without publishing.
        if (session && generation == session->m_generation)
            session->m_activeMovieTransaction = transaction;
        co_return;
    };
}

// ---- Reporting ----

void SonyCameraSession::report(const std::exception_ptr& error)
{
    const std::optional<SonyCameraError> cameraError = sony_detail::cameraErrorOf(error);
    // Any other error's own text is never shown.
    const QString message = cameraError ? cameraError->message() : otherErrorText;
    m_lastError = message;
    m_statusText = message;
    // updateCanRecord publishes the new texts.
    updateCanRecord();
}

void SonyCameraSession::report(const SonyCameraError& error)
{
    report(std::make_exception_ptr(error));
}

// ---- Connection ----

std::shared_ptr<SonyPTPTransport> SonyCameraSession::makeTransport() const
{
    // The transport's own coroutines may still be winding down when its last
    // owner lets go: it is deleted from the event loop, after them.
    return std::shared_ptr<SonyPTPTransport>(new SonyPTPTransport(m_configuration), [](SonyPTPTransport* transport) {
        transport->close();
        transport->deleteLater();
    });
}

void SonyCameraSession::adoptConnection(std::shared_ptr<SonyPTPTransport> transport, const QUuid& generation,
                                        const ConnectedCamera& camera)
{
    // Uses the default token, so only an overtaken or failed attempt throws, before anything is
    // stored.
    checkCurrent(generation);
    m_transport = std::move(transport);
    m_supportedOperations = camera.operations;
    m_supportedEvents = camera.events;
    m_controls = camera.controls;
    m_isUSBConnection = camera.isUSBConnection;
    m_sourceDeviceID = camera.sourceDeviceID;
    m_phase = SonyConnectionPhase::connected;
    m_supportsWirelessImport = camera.supportsWirelessImport;
    updateCanRecord();
}

void SonyCameraSession::cancelOriginalTask()
{
    // The token is cancelled but kept; interrupting the sleeper ends any pause the import is in.
    if (!m_originalTask)
        return;
    m_originalTask->cancel();
    m_sleeper.interrupt();
}

QCoro::Task<void> SonyCameraSession::disconnect()
{
    cancelOriginalTask();
    const std::shared_ptr<SonyPTPTransport> transport = std::exchange(m_transport, nullptr);
    // Judged before the state below is cleared, since it depends on the phase and both busy flags.
    const bool mayCloseSession = m_phase == SonyConnectionPhase::connected && !m_wireBusy && !m_isBusy;

    // Replaced before the first await, so every suspended operation is stale from here on. The
    // cameras list, selection and lastError are kept.
    m_generation = QUuid::createUuid();
    stopPolling();
    m_canRecord = false;
    m_isBusy = false;
    m_wireBusy = false;
    m_activeMovieTransaction.reset();
    m_startAwaitingConfirmation = false;
    m_controls.clear();
    m_properties.clear();
    m_phase = SonyConnectionPhase::disconnected;
    m_recordingState = SonyMovieRecordingState::unknown;
    m_previewJPEG.reset();
    m_previewEnabled = false;
    m_cameraSettings.clear();
    m_supportsWirelessImport = false;
    m_movies.clear();
    m_isLoadingMovies = false;
    m_statusText = disconnectedStatusText;
    publish();

    if (!transport)
        co_return;
    // A transaction still holding the wire would make the transport refuse a second one, so
    // CloseSession is sent only when idle.
    if (mayCloseSession) {
        // Its answer changes nothing: the connection ends either way.
        try {
            auto closing = transport->transact(operationCloseSession, {});
            co_await closing;
        } catch (...) {
        }
    }
    // Closed whether or not CloseSession was sent or answered.
    transport->close();
}

} // namespace kavro
