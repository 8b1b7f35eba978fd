// A peer's H.264 preview stream from its packets into the decoder, the way
// the link session and the camera router take it: each packet through the
// session's admission (a packet that does not read resets it), and each
// admitted frame of a size the router shows into the decoder, one at a time.
// The input is a sequence of packets, each after its length (2 bytes, big
// endian). The decoder hands out only pictures of a size some decoded frame
// declared, with a positive timescale and for its own generation, and
// reports every failure as a sentence.
#include "preview/KavroH264PreviewDecoder.h"
#include "protocol/VrelV2H264PreviewAdmission.h"

#include <QtCore/QtEndian>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

namespace {

// The largest side the camera router decodes.
constexpr qint32 kMaximumSide = 1920;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QUuid generation = QUuid::fromString(QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000A1"));
    std::mutex mutex;
    std::set<std::pair<int, int>> declared;
    int pictures = 0;

    KavroH264PreviewDecoder decoder;
    decoder.onFrame = [&](const KavroDecodedPreviewSample& sample, const QUuid& from) {
        std::lock_guard lock(mutex);
        if (from != generation || sample.ptsTimescale <= 0 || sample.image.isNull()
            || !declared.count({sample.image.width(), sample.image.height()}))
            std::abort();
        ++pictures;
    };
    decoder.onFailure = [&](const QString& text, const QUuid& from) {
        if (from != generation || text.isEmpty())
            std::abort();
    };
    decoder.reset(generation);

    VrelV2H264PreviewAdmission admission;
    std::size_t at = 0;
    while (size - at >= 2) {
        const std::size_t length = qFromBigEndian<quint16>(data + at);
        at += 2;
        if (size - at < length)
            break;
        const QByteArrayView packet(reinterpret_cast<const char*>(data) + at, qsizetype(length));
        at += length;
        const auto outcome = admission.admitPacket(packet);
        if (!outcome) {
            admission.reset();
            continue;
        }
        if (outcome->outcome != VrelV2H264PreviewAdmission::Outcome::accepted || !outcome->frame)
            continue;
        const VrelV2H264PreviewFrame& frame = *outcome->frame;
        if (!frame.isValid() || frame.width > kMaximumSide || frame.height > kMaximumSide)
            continue;
        {
            std::lock_guard lock(mutex);
            declared.insert({frame.width, frame.height});
        }
        decoder.decode(frame, generation);
        decoder.waitUntilIdle();
    }
    decoder.waitUntilIdle();
    return 0;
}
