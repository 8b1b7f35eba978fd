#pragma once

#include "base/CancellationToken.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

// What the camera side keeps of one controller command from its arrival to
// its answer.
struct KavroCameraCommand {
    VrelV2PeerMessage request;
    // The sender's device identifier (the request's controllerID once admitted).
    QString peer;
    // Came over the USB camera link; the answer goes back the same way.
    bool wired = false;
    // The signed-in account when the command was admitted.
    QString admittedAccountID;
    // A cameraStart of a capture this camera had never seen when the command
    // arrived: no owner record, not the service's pending capture and no
    // stored receipt. Only such a start can be proved never dispatched.
    bool freshStart = false;
    // The start was handed to the camera service. From then on only the
    // service's own not-dispatched failure proves that REC never left.
    bool startHandedOver = false;
    // The original's receipt some kinds answer with.
    std::optional<VrelV2OriginalReceipt> commandReceipt;
    // Ends a long wait of the command (the hand-over) when cancelled.
    CancellationToken cancellation;
};

} // namespace kavro
