// This computer's preview, sent to the one controller subscribed to it over
// the route it subscribed on. Each local H.264 frame's transport is ended
// exactly once, by the route that took it or at once as not delivered, so
// the preview encoder (one frame in flight) never stalls.

#include "router/KavroCameraRouter.h"

#include "preview/KavroLinkPreviewRelay.h"

namespace kavro {

void KavroCameraRouterCameraSide::sendLocalPreview(const QByteArray& jpeg)
{
    if (!m_previewSubscription)
        return;
    const PreviewSubscription& subscription = *m_previewSubscription;
    if (subscription.wired) {
        if (m_wire.authenticatedPeerID() == subscription.controllerID)
            m_wire.sendPreview(subscription.projectID, jpeg);
        return;
    }
    m_linkEngine.sendProjectPreview(jpeg, subscription.projectID, subscription.controllerID);
}

void KavroCameraRouterCameraSide::sendPreviewInfo(const KavroCameraPreviewInfo& info)
{
    if (!m_previewSubscription)
        return;
    const PreviewSubscription& subscription = *m_previewSubscription;
    VrelV2PeerMessage message =
        VrelV2PeerMessage::make(subscription.projectID, subscription.controllerID, VrelV2PeerMessage::Kind::cameraPreview);
    if (info.width > 0 && info.height > 0) {
        message.previewWidth = info.width;
        message.previewHeight = info.height;
    }
    message.previewFullHD = info.fullHD;
    message.previewDetail = info.detail;
    try {
        sendReply(message, subscription.controllerID, subscription.wired);
    } catch (const std::exception&) {
        // The next description is sent afresh.
    }
}

void KavroCameraRouterCameraSide::sendLocalH264Preview(const VrelV2H264PreviewFrame& frame)
{
    bool taken = false;
    if (m_previewSubscription) {
        const PreviewSubscription& subscription = *m_previewSubscription;
        // The completion holds the tap, not the router: a route may end the
        // frame after the router is gone, on any thread.
        auto completion = [tap = m_localTransportCompletion, frame](bool delivered) {
            completeLocalH264PreviewTransport(tap, frame, delivered);
        };
        if (!subscription.wired)
            taken = m_linkEngine.sendH264Preview(frame, subscription.projectID, subscription.controllerID,
                                                 std::move(completion));
        else if (m_wire.authenticatedPeerID() == subscription.controllerID)
            taken = m_wire.sendH264Preview(subscription.projectID, frame, std::move(completion));
    }
    if (!taken)
        completeLocalH264PreviewTransport(m_localTransportCompletion, frame, false);
}

void KavroCameraRouterCameraSide::completeLocalH264PreviewTransport(const KavroRouterCameraService::TransportCompletion& tap,
                                                          const VrelV2H264PreviewFrame& frame, bool delivered)
{
    if (tap)
        tap(frame, delivered);
}

void KavroCameraRouterCameraSide::stopFastPreviewSender()
{
    if (m_fastPreviewSender) {
        if (const std::shared_ptr<KavroLinkPreviewRelay>& relay = m_fastPreviewSender->relay())
            relay->removeSender(m_fastPreviewSender->id());
    }
    m_fastPreviewSender.reset();
}

} // namespace kavro
