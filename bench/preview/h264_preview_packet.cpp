// Reading, checking and admitting H.264 preview packets, against a plain
// copy of the same bytes, for two kinds of packet:
// - the real mix: one second of 1080p preview from the preview encoder (a
//   key frame and 29 P frames of a moving, detailed picture), admitted in
//   order as a receiver sees them; this is the common case;
// - the largest packet the format allows, a key frame with the largest
//   parameter sets and 512 NAL units filling the largest AVCC payload, where
//   both the copy and the unit walk are at their worst.
// Each is measured two ways: decodePacket then admit (two walks), and
// admitPacket (one). The copy, decode and admit runs take turns round by
// round (in a rotated order), so that a change in the machine's load falls on
// all three; each run is the thread's processor time for a batch of passes
// over the mix. The summary prints, per way, the minimum and the median time
// per pass and their ratios to the copy's, with the min, median and max of
// each round's own admitPacket-to-copy ratio (goal for admitPacket on the real mix: at
// most 1.3 at the median), and the load average.
//
// Usage: bench_h264_preview_packet [rounds]   (default 41)
#include "../BenchFiles.h"
#include "media/PixelBuffer.h"
#include "preview/KavroH264PreviewEncoder.h"
#include "protocol/VrelV2H264PreviewAdmission.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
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

double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// One way of handling a mix: `pass` goes once over every packet.
struct Way {
    const char* name;
    std::function<void()> pass;
    std::vector<double> perPass; // seconds, one entry per round
};

std::vector<Way> waysFor(const std::vector<QByteArray>& packets)
{
    auto targets = std::make_shared<std::vector<QByteArray>>();
    for (const QByteArray& packet : packets)
        targets->emplace_back(packet.size(), Qt::Uninitialized);
    auto admission = std::make_shared<VrelV2H264PreviewAdmission>();
    const auto* source = &packets;
    return {
        { "memcpy",
            [source, targets] {
                for (size_t i = 0; i < source->size(); ++i) {
                    std::memcpy((*targets)[i].data(), (*source)[i].constData(), static_cast<size_t>((*source)[i].size()));
                    benchmark::DoNotOptimize((*targets)[i].data());
                }
                benchmark::ClobberMemory();
            },
            {} },
        { "decodePacket+admit",
            [source, admission] {
                admission->reset();
                for (const QByteArray& packet : *source) {
                    auto decoded = VrelV2H264PreviewFrame::decodePacket(packet);
                    if (!decoded
                        || admission->admit(decoded->frame, decoded->projectID) != VrelV2H264PreviewAdmission::Outcome::accepted)
                        std::abort();
                    benchmark::DoNotOptimize(decoded);
                }
            },
            {} },
        { "admitPacket",
            [source, admission] {
                admission->reset();
                for (const QByteArray& packet : *source) {
                    auto admitted = admission->admitPacket(packet);
                    if (!admitted || admitted->outcome != VrelV2H264PreviewAdmission::Outcome::accepted)
                        std::abort();
                    benchmark::DoNotOptimize(admitted);
                }
            },
            {} },
    };
}

// Passes per timed run: enough for about 20 ms of copying.
int passesPerRun(Way& copy)
{
    int passes = 1;
    for (;;) {
        const double start = threadSeconds();
        for (int i = 0; i < passes; ++i)
            copy.pass();
        if (threadSeconds() - start >= 0.02 || passes >= (1 << 20))
            return passes;
        passes *= 2;
    }
}

double minimumOf(std::vector<double> values)
{
    return *std::min_element(values.begin(), values.end());
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
    const std::string loadBefore = loadAverage();
    mix(0); // encode the real packets before anything is timed
    std::printf("real mix: %zu packets, %lld bytes (key frame %lld bytes); %d interleaved rounds\n", mix(0).size(),
        static_cast<long long>(bytesOf(mix(0))), static_cast<long long>(mix(0).front().size()), rounds);
    for (int which : { 0, 1 }) {
        std::vector<Way> ways = waysFor(mix(which));
        const int passes = passesPerRun(ways[0]);
        for (Way& way : ways) // warm up every way once
            way.pass();
        for (int round = 0; round < rounds; ++round) {
            for (size_t k = 0; k < ways.size(); ++k) {
                Way& way = ways[(size_t(round) + k) % ways.size()];
                const double start = threadSeconds();
                for (int i = 0; i < passes; ++i)
                    way.pass();
                way.perPass.push_back((threadSeconds() - start) / passes);
            }
        }
        const double bytes = double(bytesOf(mix(which)));
        const double copyMin = minimumOf(ways[0].perPass);
        const double copyMedian = medianOf(ways[0].perPass);
        std::printf("\n%s (%d passes per run)\n%-20s %12s %12s %10s %10s %12s\n", mixName(which), passes, "way",
            "min us", "median us", "min x", "median x", "median GB/s");
        for (const Way& way : ways) {
            const double low = minimumOf(way.perPass);
            const double mid = medianOf(way.perPass);
            std::printf("%-20s %12.2f %12.2f %10.2f %10.2f %12.2f\n", way.name, low * 1e6, mid * 1e6, low / copyMin,
                mid / copyMedian, bytes / mid / 1e9);
        }
        // Each round's own ratio as well: its runs followed one another under the same load.
        std::vector<double> paired;
        for (int round = 0; round < rounds; ++round)
            paired.push_back(ways[2].perPass[size_t(round)] / ways[0].perPass[size_t(round)]);
        kavro::bench::printRoundRatios(
            "time admitPacket / memcpy", kavro::bench::spreadOf(paired), which == 0 ? "at most 1.3" : nullptr);
    }
    std::printf("\nload average before: %s, after: %s\n", loadBefore.c_str(), loadAverage().c_str());
    return EXIT_SUCCESS;
}
