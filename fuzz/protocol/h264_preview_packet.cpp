// Feeds arbitrary bytes to the H.264 preview packet reader. A packet that
// reads must be written back byte for byte (apart from the identifier's
// letter case) and pass through an admission; admitting the bytes in one
// pass must answer as reading then admitting does.
#include "protocol/VrelV2H264PreviewAdmission.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArrayView input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto packet = VrelV2H264PreviewFrame::decodePacket(input);
    // Admitting in one pass reads exactly what decoding reads, and hands out
    // the same frame when it accepts it.
    VrelV2H264PreviewAdmission onePass;
    const auto admitted = onePass.admitPacket(input);
    if (admitted.has_value() != packet.has_value())
        std::abort();
    if (!packet)
        return 0;
    if (admitted->projectID != packet->projectID
        || (admitted->outcome == VrelV2H264PreviewAdmission::Outcome::accepted) != admitted->frame.has_value()
        || (admitted->frame && !(*admitted->frame == packet->frame)))
        std::abort();
    const auto written = VrelV2H264PreviewFrame::encodePacket(packet->projectID, packet->frame);
    if (!written || written->size() != input.size() || written->sliced(36) != input.sliced(36)
        || written->left(36).toUpper() != input.first(36).toByteArray().toUpper())
        std::abort();
    VrelV2H264PreviewAdmission admission;
    const auto first = admission.admit(packet->frame, packet->projectID);
    if (first != admitted->outcome || !(admission == onePass))
        std::abort();
    if (packet->frame.keyframe != (first == VrelV2H264PreviewAdmission::Outcome::accepted))
        std::abort();
    if (admission.admit(packet->frame, packet->projectID) != VrelV2H264PreviewAdmission::Outcome::stale
        && first == VrelV2H264PreviewAdmission::Outcome::accepted)
        std::abort();
    return 0;
}
