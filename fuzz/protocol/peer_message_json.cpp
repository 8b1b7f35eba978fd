// Feeds arbitrary bytes to the peer message decoder. A decoded message must
// survive validation, and its encoding must decode back to an equal message.
#include "protocol/VrelV2PeerMessage.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const auto message = VrelV2PeerMessage::decode(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!message)
        return 0;
    (void)message->isValid();
    QByteArray encoded;
    try {
        encoded = message->encode();
    } catch (const EncodingError&) {
        return 0;
    }
    const auto again = VrelV2PeerMessage::decode(encoded);
    if (!again || !(*again == *message))
        std::abort();
    return 0;
}
