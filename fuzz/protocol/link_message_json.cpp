// Feeds arbitrary bytes to the nearby-link message decoder, then measures and
// re-encodes whatever decodes.
#include "protocol/VrelLinkMessage.h"
#include "protocol/VrelLinkPeer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const auto message = VrelLinkMessage::decode(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!message)
        return 0;
    VrelLinkPeer peer;
    // Any decoded message is applied as a hello to a fresh peer; only a crash or abort here counts
    // as a finding.
    peer.applyHello(*message);
    (void)message->fitsMeasuringLimit();
    if (message->sessionMessage)
        (void)message->sessionMessage->isValid();
    QByteArray encoded;
    try {
        encoded = message->encode();
    } catch (const EncodingError&) {
        // A decoded value that cannot be written back counts as a refusal.
        return 0;
    }
    // A re-encoding within the received-frame limit must decode again; a larger one may be
    // refused.
    if (!VrelLinkMessage::decode(encoded) && encoded.size() <= VrelLinkMessage::maximumReceivedFrameBytes)
        std::abort();
    return 0;
}
