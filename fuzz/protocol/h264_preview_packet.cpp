// Feeds arbitrary bytes to the H.264 preview packet reader. A packet that
// reads must be written back byte for byte (apart from the identifier's
// letter case) and pass through an admission.
#include "protocol/VrelV2H264PreviewAdmission.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArrayView input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto packet = VrelV2H264PreviewFrame::decodePacket(input);
    if (!packet)
        return 0;
    const auto written = VrelV2H264PreviewFrame::encodePacket(packet->projectID, packet->frame);
    if (!written || written->size() != input.size() || written->sliced(36) != input.sliced(36)
        || written->left(36).toUpper() != input.first(36).toByteArray().toUpper())
        std::abort();
    VrelV2H264PreviewAdmission admission;
    const auto first = admission.admit(packet->frame, packet->projectID);
    if (packet->frame.keyframe != (first == VrelV2H264PreviewAdmission::Outcome::accepted))
        std::abort();
    if (admission.admit(packet->frame, packet->projectID) != VrelV2H264PreviewAdmission::Outcome::stale
        && first == VrelV2H264PreviewAdmission::Outcome::accepted)
        std::abort();
    return 0;
}
