// The camera side's command entries: the coordinator's camera messages and
// the USB peer's packets both reach handleCameraCommand.

#include "router/KavroCameraRouter.h"

namespace kavro {

QCoro::Task<void> KavroCameraRouter::handleCoordinatorCameraMessage(VrelV2PeerMessage message, QString peerID)
{
    co_await handleCameraCommand(std::move(message), std::move(peerID), false);
}

QCoro::Task<void> KavroCameraRouter::handleWiredCameraPacket(VrelV2PeerMessage message, QString peerID)
{
    co_await handleCameraCommand(std::move(message), std::move(peerID), true);
}

// Commands are let go until admission is built.
QCoro::Task<void> KavroCameraRouter::handleCameraCommand(VrelV2PeerMessage, QString, bool)
{
    co_return;
}

} // namespace kavro
