// Feeds arbitrary bytes to the JPEG preview packet reader; what reads must be
// written back to the same bytes apart from the identifier's letter case.
#include "protocol/JPEGPreviewPacket.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArrayView input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto packet = decodeJPEGPreviewPacket(input);
    if (!packet)
        return 0;
    const auto written = encodeJPEGPreviewPacket(packet->projectID, packet->jpeg);
    if (!written || written->sliced(36) != input.sliced(36)
        || written->left(36).toUpper() != input.first(36).toByteArray().toUpper())
        std::abort();
    return 0;
}
