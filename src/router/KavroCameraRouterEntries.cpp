// Where the router's hooks lead: the camera side's command entries, the
// intake of the selected camera's previews and the publishing of this
// computer's preview. The features that do this work fill these in; until
// then each lets go of what it is given, as the coordinator and the USB link
// do while no hook is installed, and a local H.264 frame is released at once
// so that the encoder is never left holding it.

#include "router/KavroCameraRouter.h"

namespace kavro {

QCoro::Task<void> KavroCameraRouter::handleCoordinatorCameraMessage(VrelV2PeerMessage, QString)
{
    co_return;
}

QCoro::Task<void> KavroCameraRouter::handleWiredCameraPacket(VrelV2PeerMessage, QString)
{
    co_return;
}

void KavroCameraRouter::receiveRemotePreview(const QUuid&, const QByteArray&, const QString&) {}

void KavroCameraRouter::receiveRemoteH264Preview(const QUuid&, const VrelV2H264PreviewFrame&, const QString&) {}

void KavroCameraRouter::remoteKeyframeNeeded(const QUuid&, const QString&) {}

void KavroCameraRouter::sendLocalPreview(const QByteArray&) {}

void KavroCameraRouter::sendPreviewInfo(const KavroCameraPreviewInfo&) {}

void KavroCameraRouter::sendLocalH264Preview(const VrelV2H264PreviewFrame& frame)
{
    m_service.completeLocalPreviewTransport(frame, false);
}

void KavroCameraRouter::updatePreviewDetail(const KavroCameraPreviewFrames::Metadata&) {}

void KavroCameraRouter::requestKeyframe() {}

void KavroCameraRouter::selectCameraAgain() {}

} // namespace kavro
