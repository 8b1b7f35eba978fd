// The one channel of the controller's requests to the selected camera: the
// message built for the selected project and this device, the route of the
// selected camera, and the reply checked against the request and against
// the account, camera and project selected when it arrives.

#include "router/KavroCameraRouter.h"

#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

QCoro::Task<VrelV2PeerMessage> KavroCameraRouterController::sendCameraRequest(VrelV2PeerMessage::Kind kind,
                                                                    std::optional<QUuid> captureID,
                                                                    RequestConfiguration configure,
                                                                    double timeoutSeconds)
{
    const QPointer<QObject> self(routerObject());
    if (!m_selectedProject || !m_selectedPeer)
        throw VrelV2PeerFailure::unverifiedPeer();
    const std::optional<VrelV2AccountSession> session = m_account.session();
    if (!session)
        throw VrelV2PeerFailure::unverifiedPeer();
    const QUuid projectID = *m_selectedProject;
    const QString peerID = *m_selectedPeer;
    const QString accountID = session->accountID;
    const QString deviceID = session->deviceID;

    VrelV2PeerMessage request = VrelV2PeerMessage::make(projectID, deviceID, kind);
    request.captureID = captureID;
    if (configure)
        configure(request);
    const QUuid requestID = request.id;

    QCoro::Task<VrelV2PeerMessage> sending = m_selectedWired
                                                 ? m_wire.request(std::move(request), timeoutSeconds)
                                                 : m_coordinator.sendRequest(std::move(request), peerID, timeoutSeconds);
    VrelV2PeerMessage reply = co_await sending;

    // The main thread ran other work meanwhile: the selection and the
    // account are read again, so a reply for a selection left behind fails.
    if (!self)
        throw VrelV2PeerFailure::identity();
    const std::optional<VrelV2AccountSession> now = m_account.session();
    const bool matches = now && now->accountID == accountID && m_selectedPeer == peerID
                         && m_selectedProject == projectID && reply.projectID == projectID
                         && reply.controllerID == deviceID && reply.replyTo == requestID
                         && (!captureID || reply.captureID == captureID);
    if (!matches)
        throw VrelV2PeerFailure::identity();
    co_return reply;
}

} // namespace kavro
