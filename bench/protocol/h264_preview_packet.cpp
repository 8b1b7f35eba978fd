// Reading, checking and admitting the largest H.264 preview packet, against a
// plain copy of the same bytes. The packet carries the largest parameter
// sets and 512 NAL units filling the largest AVCC payload, so both the copy
// and the unit walk are at their worst.
#include "protocol/VrelV2H264PreviewAdmission.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <benchmark/benchmark.h>

#include <cstring>

using namespace kavro;

namespace {

QByteArray unitWithLength(quint8 header, qsizetype size)
{
    QByteArray unit;
    const auto length = static_cast<quint32>(size);
    unit.append(static_cast<char>(length >> 24));
    unit.append(static_cast<char>(length >> 16));
    unit.append(static_cast<char>(length >> 8));
    unit.append(static_cast<char>(length));
    unit.append(static_cast<char>(header));
    unit.append(QByteArray(size - 1, '\x5A'));
    return unit;
}

VrelV2H264PreviewFrame largestKeyFrame()
{
    VrelV2H264PreviewFrame frame;
    frame.streamID = QUuid::createUuid();
    frame.width = 4096;
    frame.height = 4096;
    frame.keyframe = true;
    frame.ptsValue = 90'000;
    frame.ptsTimescale = 90'000;
    frame.parameterSets = { QByteArray(1, '\x67') + QByteArray(8191, '\x01'), QByteArray(1, '\x68') + QByteArray(8191, '\x02') };
    constexpr int units = VrelV2H264PreviewFrame::maximumNALUnits;
    constexpr qsizetype total = VrelV2H264PreviewFrame::maximumAVCCBytes;
    const qsizetype each = total / units - 4;
    for (int i = 0; i < units - 1; ++i)
        frame.avcc.append(unitWithLength(i == 0 ? 0x65 : 0x0C, each));
    frame.avcc.append(unitWithLength(0x0C, total - frame.avcc.size() - 4));
    return frame;
}

const QUuid kProject = QUuid::createUuid();

const QByteArray& largestPacket()
{
    static const QByteArray packet = [] {
        const auto encoded = VrelV2H264PreviewFrame::encodePacket(kProject, largestKeyFrame());
        if (!encoded || encoded->size() != VrelV2H264PreviewFrame::maximumPacketBytes)
            std::abort();
        return *encoded;
    }();
    return packet;
}

void copyPacket(benchmark::State& state)
{
    const QByteArray& packet = largestPacket();
    QByteArray target(packet.size(), Qt::Uninitialized);
    for (auto _ : state) {
        std::memcpy(target.data(), packet.constData(), static_cast<size_t>(packet.size()));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * packet.size());
}

void decodeValidateAdmit(benchmark::State& state)
{
    const QByteArray& packet = largestPacket();
    VrelV2H264PreviewAdmission admission;
    for (auto _ : state) {
        auto decoded = VrelV2H264PreviewFrame::decodePacket(packet);
        if (!decoded)
            std::abort();
        // Every packet is the same key frame; a fresh admission takes it each time.
        admission.reset();
        const auto outcome = admission.admit(decoded->frame, decoded->projectID);
        if (outcome != VrelV2H264PreviewAdmission::Outcome::accepted)
            std::abort();
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(state.iterations() * packet.size());
}

} // namespace

BENCHMARK(copyPacket);
BENCHMARK(decodeValidateAdmit);

BENCHMARK_MAIN();
