/*
 * Drives a SonyCameraSession to the connected phase against the PTP/IP simulator and runs single
 * property reads, working directly on the session's private members. connect swaps the session's
 * camera reader for one that answers with a fixed camera record, runs the session's own
 * connectSelectedCamera, then restores the reader and poll interval before checking the phase.
 * refresh takes the wire itself and releases it for the captured generation whether the read
 * succeeds or throws.
 */
#include "testing/SonyCameraSessionTestAccess.h"

#include "sony/SonyCameraError.h"
#include "testing/PtpIpCameraSimulator.h"

#include <utility>

namespace kavro {

// Only the combined-transfer flag varies; every other field is fixed, and the host comes from the
// simulator so the session dials loopback.
SonyDiscoveredCamera SonyCameraSessionTestAccess::simulatedCamera(bool supportsCombinedTransfer)
{
    SonyDiscoveredCamera camera;
    camera.id = QStringLiteral("uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4");
    camera.name = QStringLiteral("ILCE-7M4");
    camera.host = PtpIpCameraSimulator::host();
    camera.descriptorURL = QUrl(QStringLiteral("http://192.168.122.20:64321/dd.xml"));
    camera.firmwareVersion = QStringLiteral("2.01");
    camera.serverVersion = QStringLiteral("3.00");
    camera.ptpVersion = QStringLiteral("3.00");
    camera.requiresPairing = true;
    camera.requiresSSH = false;
    camera.supportsRemoteControl = true;
    camera.supportsContentsTransfer = true;
    camera.supportsCombinedTransfer = supportsCombinedTransfer;
    return camera;
}

QCoro::Task<void> SonyCameraSessionTestAccess::connect(SonyCameraSession& session, const PtpIpCameraSimulator& camera,
                                                       Options options)
{
    // A port mismatch is reported as a closed session before any session state is changed, so
    // nothing needs restoring.
    if (session.configuration().ptpPort != camera.port())
        throw SonyCameraError(SonyCameraError::Kind::closed);
    // The session may be destroyed while this task is suspended; the guarded pointer lets each
    // step after the await detect that and throw staleSession instead.
    QPointer<SonyCameraSession> self(&session);
    const SonyDiscoveredCamera described = simulatedCamera(options.supportsWirelessImport);
    // std::exchange installs the scripted reader and keeps the real one in reader for restoring
    // later; the lambda returns a fresh copy of the same record on every call.
    const SonyCameraSession::CameraReader reader = std::exchange(
        session.m_cameraReader, [described](QUrl, double, CancellationToken) -> QCoro::Task<SonyDiscoveredCamera> {
            SonyDiscoveredCamera copy = described;
            co_return copy;
        });
    // Without the poll, not even its first cycle may run: a test's sleeper
    // may end pauses at once, and a poll read would then hold the wire. An
    // interval that cannot be slept ends the poll before its first pause.
    const double pollInterval = session.m_configuration.pollInterval;
    if (!options.startPolling)
        session.m_configuration.pollInterval = -1.0;
    auto connecting = session.connectSelectedCamera(described);
    co_await connecting;
    if (!self)
        throw SonyCameraError(SonyCameraError::Kind::staleSession);
    // The reader and interval are put back before the phase check, so a failed handshake still
    // leaves the session configured as it was.
    self->m_cameraReader = reader;
    self->m_configuration.pollInterval = pollInterval;
    // Falls back to the session's generic error text when no last error was recorded.
    if (self->m_phase != SonyConnectionPhase::connected)
        throw Error(self->m_lastError.value_or(SonyCameraSession::otherErrorText));
    // The interval has just been restored to its usual value, so polling is stopped explicitly
    // when the caller asked for none.
    if (!options.startPolling)
        self->stopPolling();
}

QCoro::Task<void> SonyCameraSessionTestAccess::refresh(SonyCameraSession& session)
{
    QPointer<SonyCameraSession> self(&session);
    // Generation and transport are captured before the await, so the read and the release both
    // refer to the attempt current when refresh began.
    const QUuid generation = session.m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = session.m_transport;
    // Takes the wire unconditionally, without checking whether another operation already holds it.
    session.m_wireBusy = true;
    try {
        auto reading = session.refreshProperties(transport, generation);
        co_await reading;
    } catch (...) {
        if (self)
            self->releaseWire(generation);
        throw;
    }
    if (self)
        self->releaseWire(generation);
}

} // namespace kavro
