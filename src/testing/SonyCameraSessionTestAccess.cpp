#include "testing/SonyCameraSessionTestAccess.h"

#include "sony/SonyCameraError.h"
#include "testing/PtpIpCameraSimulator.h"

namespace kavro {

namespace {

void requireOK(const SonyPTPResponse& response)
{
    if (response.code != PtpIpCameraSimulator::responseOK)
        throw SonyCameraError::response(response.code);
}

} // namespace

QCoro::Task<void> SonyCameraSessionTestAccess::connect(SonyCameraSession& session, const PtpIpCameraSimulator&,
                                                       Options options)
{
    QPointer<SonyCameraSession> self(&session);
    const QUuid generation = session.beginAttempt();
    session.m_phase = SonyConnectionPhase::connecting;
    const std::shared_ptr<SonyPTPTransport> transport = session.makeTransport();
    const QString host = PtpIpCameraSimulator::host();
    const QString name = QStringLiteral("Vrel 2");
    auto pairing = transport->connect(host, session.initiatorGUID(), name, session.eventHandler(generation),
                                      session.failureHandler(generation));
    co_await pairing;
    const QList<quint32> sessionID {1};
    auto opening = transport->transact(PtpIpCameraSimulator::openSession, sessionID, std::nullopt, true);
    const SonyPTPResponse opened = co_await opening;
    requireOK(opened);
    const QList<quint32> none;
    auto identifying = transport->transact(PtpIpCameraSimulator::getDeviceInfo, none, std::nullopt, true);
    const SonyPTPResponse identity = co_await identifying;
    requireOK(identity);
    const SonyPTPDeviceInfo deviceInfo(identity.data);
    const QList<quint32> version {300};
    auto extending = transport->transact(PtpIpCameraSimulator::sonyExtendedDeviceInfo, version);
    const SonyPTPResponse extended = co_await extending;
    requireOK(extended);
    const SonyExtendedDeviceInfo extendedInfo = parseSonyExtendedDeviceInfo(extended.data);
    if (!self)
        throw SonyCameraError(SonyCameraError::Kind::staleSession);

    SonyCameraSession::ConnectedCamera camera;
    camera.operations = deviceInfo.operations;
    camera.events = deviceInfo.events;
    camera.controls = extendedInfo.controls;
    camera.supportsWirelessImport = options.supportsWirelessImport;
    camera.isUSBConnection = options.isUSBConnection;
    camera.sourceDeviceID = options.sourceDeviceID;
    self->adoptConnection(transport, generation, camera);
    if (options.readProperties) {
        self->m_wireBusy = true;
        try {
            auto reading = self->refreshProperties(transport, generation);
            co_await reading;
        } catch (...) {
            if (self)
                self->releaseWire(generation);
            throw;
        }
        self->releaseWire(generation);
    }
    if (options.startPolling)
        self->startPolling(transport, generation);
}

QCoro::Task<void> SonyCameraSessionTestAccess::refresh(SonyCameraSession& session)
{
    QPointer<SonyCameraSession> self(&session);
    const QUuid generation = session.m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = session.m_transport;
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
