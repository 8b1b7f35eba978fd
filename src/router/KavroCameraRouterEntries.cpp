// Where the router's hooks lead: the camera side's command entries and the
// publishing of this computer's preview (the selected camera's preview
// intake is KavroCameraRouterPreviewIntake.cpp). The features that do this
// work fill these in; until then each lets go of what it is given, as the coordinator and the USB link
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

void KavroCameraRouter::sendLocalPreview(const QByteArray&) {}

void KavroCameraRouter::sendPreviewInfo(const KavroCameraPreviewInfo&) {}

void KavroCameraRouter::sendLocalH264Preview(const VrelV2H264PreviewFrame& frame)
{
    m_service.completeLocalPreviewTransport(frame, false);
}

void KavroCameraRouter::selectCameraAgain() {}

} // namespace kavro
