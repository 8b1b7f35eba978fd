// Reading, checking and admitting H.264 preview packets, against a plain
// copy of the same bytes, for two kinds of packet:
// - the real mix: one second of 1080p preview from the preview encoder (a
//   key frame and 29 P frames of a moving, detailed picture), admitted in
//   order as a receiver sees them; this is the common case;
// - the largest packet the format allows, a key frame with the largest
//   parameter sets and 512 NAL units filling the largest AVCC payload, where
//   both the copy and the unit walk are at their worst.
// Each is measured two ways: decodePacket then admit (two walks), and
// admitPacket (one). The summary prints each one's processor time as a
// ratio to the copy's (goal for admitPacket on the real mix: at most 1.3);
// processor time, as all three run on one thread, keeps the ratio steady on
// a busy machine.
#include "media/PixelBuffer.h"
#include "preview/KavroH264PreviewEncoder.h"
#include "protocol/VrelV2H264PreviewAdmission.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace kavro;

namespace {

const QUuid kProject = QUuid::createUuid();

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

std::vector<QByteArray> largestPacket()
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
    const auto encoded = VrelV2H264PreviewFrame::encodePacket(kProject, frame);
    if (!encoded || encoded->size() != VrelV2H264PreviewFrame::maximumPacketBytes)
        std::abort();
    return { *encoded };
}

// A moving picture with detail everywhere, as a camera would give it.
PixelBuffer movingPicture(int width, int height, int t)
{
    PixelBuffer picture = PixelBuffer::allocate(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.mutableData(0) + y * picture.stride(0);
        for (int x = 0; x < width; ++x)
            row[x] = static_cast<std::uint8_t>(128 + 60 * std::sin((x + 6 * t) / 23.0) * std::cos((y + 3 * t) / 17.0)
                + ((x * 7 + y * 13 + t) & 15));
    }
    for (int y = 0; y < height / 2; ++y) {
        std::uint8_t* row = picture.mutableData(1) + y * picture.stride(1);
        for (int x = 0; x < width / 2; ++x) {
            row[2 * x] = static_cast<std::uint8_t>(128 + 40 * std::sin((x + 2 * t) / 31.0));
            row[2 * x + 1] = static_cast<std::uint8_t>(128 + 40 * std::cos((y + t) / 29.0));
        }
    }
    return picture;
}

std::vector<QByteArray> realPackets()
{
    std::vector<QByteArray> packets;
    KavroH264PreviewEncoder encoder(true);
    encoder.setEncodedCallback([&](const VrelV2H264PreviewFrame& frame) {
        const auto packet = VrelV2H264PreviewFrame::encodePacket(kProject, frame);
        if (!packet)
            std::abort();
        packets.push_back(*packet);
        encoder.completeTransport(frame.streamID, frame.sequence, true);
    });
    encoder.setEnabled(true);
    for (int t = 0; t < 30; ++t) {
        encoder.submit(movingPicture(1920, 1080, t), { t, 30, true });
        encoder.waitUntilIdle();
    }
    if (packets.size() != 30)
        std::abort();
    return packets;
}

const std::vector<QByteArray>& mix(int which)
{
    static const std::vector<QByteArray> real = realPackets();
    static const std::vector<QByteArray> largest = largestPacket();
    return which == 0 ? real : largest;
}

const char* mixName(int which)
{
    return which == 0 ? "real_mix" : "largest";
}

qint64 bytesOf(const std::vector<QByteArray>& packets)
{
    qint64 total = 0;
    for (const QByteArray& packet : packets)
        total += packet.size();
    return total;
}

void copyPackets(benchmark::State& state)
{
    const auto& packets = mix(int(state.range(0)));
    std::vector<QByteArray> targets;
    for (const QByteArray& packet : packets)
        targets.emplace_back(packet.size(), Qt::Uninitialized);
    for (auto _ : state) {
        for (size_t i = 0; i < packets.size(); ++i) {
            std::memcpy(targets[i].data(), packets[i].constData(), static_cast<size_t>(packets[i].size()));
            benchmark::DoNotOptimize(targets[i].data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytesOf(packets));
}

void decodeThenAdmit(benchmark::State& state)
{
    const auto& packets = mix(int(state.range(0)));
    VrelV2H264PreviewAdmission admission;
    for (auto _ : state) {
        admission.reset();
        for (const QByteArray& packet : packets) {
            auto decoded = VrelV2H264PreviewFrame::decodePacket(packet);
            if (!decoded || admission.admit(decoded->frame, decoded->projectID) != VrelV2H264PreviewAdmission::Outcome::accepted)
                std::abort();
            benchmark::DoNotOptimize(decoded);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytesOf(packets));
}

void admitPacket(benchmark::State& state)
{
    const auto& packets = mix(int(state.range(0)));
    VrelV2H264PreviewAdmission admission;
    for (auto _ : state) {
        admission.reset();
        for (const QByteArray& packet : packets) {
            auto admitted = admission.admitPacket(packet);
            if (!admitted || admitted->outcome != VrelV2H264PreviewAdmission::Outcome::accepted)
                std::abort();
            benchmark::DoNotOptimize(admitted);
        }
    }
    state.SetBytesProcessed(state.iterations() * bytesOf(packets));
}

// Keeps each run's time per byte for the summary.
class Summary : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The median of the repetitions.
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

BENCHMARK(copyPackets)->Arg(0)->Arg(1)->Repetitions(7)->ReportAggregatesOnly();
BENCHMARK(decodeThenAdmit)->Arg(0)->Arg(1)->Repetitions(7)->ReportAggregatesOnly();
BENCHMARK(admitPacket)->Arg(0)->Arg(1)->Repetitions(7)->ReportAggregatesOnly();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    mix(0); // encode the real packets before anything is timed
    std::printf("real mix: %zu packets, %lld bytes (key frame %lld bytes)\n", mix(0).size(),
        static_cast<long long>(bytesOf(mix(0))), static_cast<long long>(mix(0).front().size()));
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    for (int which : { 0, 1 }) {
        const std::string arg = "/" + std::to_string(which);
        const double copy = summary.times["copyPackets" + arg];
        if (copy <= 0)
            continue;
        std::printf("%s: decodePacket+admit %.2f x copy, admitPacket %.2f x copy%s\n", mixName(which),
            summary.times["decodeThenAdmit" + arg] / copy, summary.times["admitPacket" + arg] / copy,
            which == 0 ? " (goal: admitPacket <= 1.3)" : "");
    }
    return EXIT_SUCCESS;
}
