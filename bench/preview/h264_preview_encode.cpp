// H.264 preview encoding of 1920 × 1080 NV12 camera frames into preview
// frames (KavroH264PreviewEncoder, one frame in flight end to end, every
// frame completed as delivered at once) against libx264 doing only its own
// part of that work: the same frames, as they are, handed to libx264 through
// libavcodec with the settings our sessions use, and its packets dropped.
// The difference is our share: the queue, the session's pacing and key-frame
// choice, turning the Annex B output into AVCC and the preview frame, and
// admission. Both sides are timed from their opening, the session's setup
// included, over the same frames, with CABAC (the chosen setting).
//
// Within a round both sides are open at once and take turns every ten
// frames (who goes first alternates), so that a change in the machine's
// speed during the round (a neighbour waking, the clock stepping) falls on
// both alike; when the sides took whole runs in turn, the rounds' ratios
// on a quiet machine ran from 0.89 to 1.05, more than the difference being
// measured. Every round runs on all cores and then pinned to two (the
// first two CPUs the benchmark may use, as `taskset -c 0,1` would on an idle
// machine). The summary prints, per core count, the median and best frames
// per second of each side, and the min, median and max of the rounds' own
// ratios (goals: at least 0.95 of libx264's rate, so our share stays within
// 5 %, and at least 30 frames per second on two cores), the least processor
// time per frame of each side (all threads; steadier than the rates on a
// busy machine), and the load average before and after. A last run scales
// 2160p frames to 1080p first (ours only).
//
// Usage: bench_h264_preview_encode [rounds]   (default 5)

#include "../BenchFiles.h"
#include "media/PixelBuffer.h"
#include "preview/KavroH264PreviewEncoder.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kDistinctFrames = 30;
constexpr int kFramesPerRun = 600;
// Frames each side encodes before the other takes its turn.
constexpr int kStretch = 10;

std::vector<kavro::PixelBuffer> g_frames;
std::vector<kavro::PixelBuffer> g_frames4k;
cpu_set_t g_allCpus;
cpu_set_t g_twoCpus;

using Clocked = std::chrono::steady_clock;

double secondsSince(Clocked::time_point start)
{
    return std::chrono::duration<double>(Clocked::now() - start).count();
}

std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2).toStdString();
}

// A moving picture with detail everywhere, so the encoder has real work.
kavro::PixelBuffer makeFrame(int width, int height, int t)
{
    kavro::PixelBuffer picture = kavro::PixelBuffer::allocate(width, height);
    std::vector<std::uint8_t> wave(width + height + 64 * kDistinctFrames);
    for (size_t i = 0; i < wave.size(); ++i)
        wave[i] = static_cast<std::uint8_t>(128 + 90 * std::sin(i / 23.0) + 20 * std::sin(i / 3.1));
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = picture.mutableData(0) + y * picture.stride(0);
        for (int x = 0; x < width; ++x)
            row[x] = static_cast<std::uint8_t>((wave[x + 8 * t] + wave[y + 5 * t]) / 2 + ((x * 7 + y * 13 + t) & 7));
    }
    for (int y = 0; y < height / 2; ++y) {
        std::uint8_t* row = picture.mutableData(1) + y * picture.stride(1);
        for (int x = 0; x < width / 2; ++x) {
            row[2 * x] = wave[x + 3 * t];
            row[2 * x + 1] = wave[y + 2 * t];
        }
    }
    return picture;
}

// One side's encoder, opened and fed one frame at a time, so that the two
// sides can take turns in short stretches within a round.
class Encoding {
public:
    virtual ~Encoding() = default;
    virtual bool open() = 0;
    virtual bool encode(const kavro::PixelBuffer& picture, int index) = 0;
    // True when every frame fed came out.
    virtual bool finish() = 0;
};

// Ours with one frame in flight end to end: each frame is completed as
// delivered at once, and the next is offered only once the encoder's queue
// is idle again.
class OursEncoding final : public Encoding {
public:
    // The encoder goes first: its callback counts into this.
    ~OursEncoding() override { m_encoder.reset(); }
    bool open() override
    {
        m_encoder = std::make_unique<kavro::KavroH264PreviewEncoder>(true);
        m_encoder->setEncodedCallback([this](const kavro::VrelV2H264PreviewFrame& frame) {
            ++m_encoded;
            m_encoder->completeTransport(frame.streamID, frame.sequence, true);
        });
        m_encoder->setEnabled(true);
        return true;
    }
    bool encode(const kavro::PixelBuffer& picture, int index) override
    {
        ++m_fed;
        m_encoder->submit(picture, { index, 30, true });
        m_encoder->waitUntilIdle();
        return true;
    }
    bool finish() override
    {
        m_encoder.reset();
        return m_encoded == m_fed;
    }

private:
    std::unique_ptr<kavro::KavroH264PreviewEncoder> m_encoder;
    int m_fed = 0;
    int m_encoded = 0;
};

// libx264 alone, through libavcodec, set up as our preview sessions set it
// up (1080p: 8 Mbit/s average and peak, half a second of buffer, a key frame
// at least every 30 frames, no B frames, ultrafast, zero latency, High
// profile with the 8×8 transform and CABAC). Each frame goes in as it is and
// its packet comes out at once, as in our sessions.
class Libx264Encoding final : public Encoding {
public:
    ~Libx264Encoding() override { finish(); }
    bool open() override
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        m_context = codec ? avcodec_alloc_context3(codec) : nullptr;
        m_packet = av_packet_alloc();
        if (!m_context || !m_packet)
            return false;
        AVCodecContext* c = m_context;
        c->width = kWidth;
        c->height = kHeight;
        c->pix_fmt = AV_PIX_FMT_NV12;
        c->color_range = AVCOL_RANGE_MPEG;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
        c->time_base = AVRational { 1, 90'000 };
        c->framerate = AVRational { 30, 1 };
        c->bit_rate = 8'000'000;
        c->rc_max_rate = 8'000'000;
        c->rc_buffer_size = 4'000'000;
        c->gop_size = 30;
        c->keyint_min = 1;
        c->max_b_frames = 0;
        c->thread_count = 0;
        return av_opt_set(c->priv_data, "preset", "ultrafast", 0) >= 0 && av_opt_set(c->priv_data, "tune", "zerolatency", 0) >= 0
            && av_opt_set(c->priv_data, "profile", "high", 0) >= 0 && av_opt_set(c->priv_data, "forced-idr", "1", 0) >= 0
            && av_opt_set(c->priv_data, "8x8dct", "1", 0) >= 0 && av_opt_set(c->priv_data, "coder", "cabac", 0) >= 0
            && avcodec_open2(c, codec, nullptr) >= 0;
    }
    bool encode(const kavro::PixelBuffer& picture, int index) override
    {
        ++m_fed;
        AVFrame* frame = av_frame_clone(picture.avFrame());
        if (!frame)
            return false;
        frame->pts = std::int64_t(index) * 3000;
        frame->pict_type = index == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const bool sent = avcodec_send_frame(m_context, frame) >= 0;
        av_frame_free(&frame);
        if (sent && avcodec_receive_packet(m_context, m_packet) >= 0) {
            ++m_encoded;
            av_packet_unref(m_packet);
        }
        return sent;
    }
    bool finish() override
    {
        av_packet_free(&m_packet);
        avcodec_free_context(&m_context);
        return m_encoded == m_fed;
    }

private:
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    int m_fed = 0;
    int m_encoded = 0;
};

void pin(bool twoCores)
{
    const cpu_set_t& set = twoCores ? g_twoCpus : g_allCpus;
    sched_setaffinity(0, sizeof(set), &set);
}

struct Side {
    const char* name;
    std::function<std::unique_ptr<Encoding>()> make;
    std::vector<double> fps[2]; // per round, all cores then two cores
    double leastCpu[2] = { 0, 0 }; // processor seconds per frame, all threads
};

struct Stretch {
    double seconds = 0;
    double cpu = 0;
};

// One round on the cores set now: both sides open and encode the same
// kFramesPerRun frames, taking turns every kStretch frames (which side goes
// first alternates), so that a change in the machine's speed within the
// round falls on both alike. Each side's time runs from its opening (the
// session's setup included) through its last frame.
bool runRound(Side* sides, int round, Stretch* totals)
{
    std::unique_ptr<Encoding> encodings[2];
    for (size_t k = 0; k < 2; ++k) {
        const size_t s = (size_t(round) + k) % 2;
        const double cpuStart = kavro::bench::cpuSeconds(RUSAGE_SELF);
        const auto start = Clocked::now();
        encodings[s] = sides[s].make();
        const bool opened = encodings[s]->open();
        totals[s].seconds += secondsSince(start);
        totals[s].cpu += kavro::bench::cpuSeconds(RUSAGE_SELF) - cpuStart;
        if (!opened)
            return false;
    }
    for (int first = 0; first < kFramesPerRun; first += kStretch) {
        for (size_t k = 0; k < 2; ++k) {
            const size_t s = (size_t(round) + size_t(first / kStretch) + k) % 2;
            const double cpuStart = kavro::bench::cpuSeconds(RUSAGE_SELF);
            const auto start = Clocked::now();
            for (int i = first; i < std::min(kFramesPerRun, first + kStretch); ++i) {
                if (!encodings[s]->encode(g_frames[size_t(i) % g_frames.size()], i))
                    return false;
            }
            totals[s].seconds += secondsSince(start);
            totals[s].cpu += kavro::bench::cpuSeconds(RUSAGE_SELF) - cpuStart;
        }
    }
    return encodings[0]->finish() && encodings[1]->finish();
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
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string loadBefore = loadAverage();

    sched_getaffinity(0, sizeof(g_allCpus), &g_allCpus);
    CPU_ZERO(&g_twoCpus);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &g_allCpus)) {
            CPU_SET(cpu, &g_twoCpus);
            ++taken;
        }
    }
    for (int t = 0; t < kDistinctFrames; ++t)
        g_frames.push_back(makeFrame(kWidth, kHeight, t));
    for (int t = 0; t < 4; ++t)
        g_frames4k.push_back(makeFrame(2 * kWidth, 2 * kHeight, t));

    Side sides[] = {
        { "KavroH264PreviewEncoder", [] { return std::make_unique<OursEncoding>(); }, {} },
        { "libx264 (via libavcodec)", [] { return std::make_unique<Libx264Encoding>(); }, {} },
    };
    // Warm both up once (libraries loaded, pages touched).
    {
        Stretch warm[2];
        if (!runRound(sides, 0, warm)) {
            std::fprintf(stderr, "encoding failed\n");
            return EXIT_FAILURE;
        }
    }
    std::printf("%d rounds of %d frames of %dx%d, CABAC, the sides taking turns every %d frames; frames per second\n", rounds,
        kFramesPerRun, kWidth, kHeight, kStretch);
    for (int round = 0; round < rounds; ++round) {
        for (const bool twoCores : { false, true }) {
            pin(twoCores);
            Stretch totals[2];
            if (!runRound(sides, round, totals)) {
                std::fprintf(stderr, "encoding failed\n");
                return EXIT_FAILURE;
            }
            pin(false);
            for (size_t s = 0; s < 2; ++s) {
                Side& side = sides[s];
                const double cpu = totals[s].cpu / kFramesPerRun;
                if (side.leastCpu[twoCores] == 0 || cpu < side.leastCpu[twoCores])
                    side.leastCpu[twoCores] = cpu;
                side.fps[twoCores].push_back(kFramesPerRun / totals[s].seconds);
                std::printf("round %d %-9s %-26s %7.1f\n", round + 1, twoCores ? "2 cores" : "all cores", side.name,
                    kFramesPerRun / totals[s].seconds);
            }
            std::fflush(stdout);
        }
    }
    double scaled = -1;
    {
        OursEncoding ours;
        const auto start = Clocked::now();
        bool ok = ours.open();
        for (int i = 0; ok && i < kFramesPerRun; ++i)
            ok = ours.encode(g_frames4k[size_t(i) % g_frames4k.size()], i);
        const double seconds = secondsSince(start);
        if (ok && ours.finish())
            scaled = seconds;
    }

    std::printf("\n%-10s %-26s %10s %10s %14s\n", "cores", "side", "median", "best", "least ms cpu");
    for (const int twoCores : { 0, 1 }) {
        for (const Side& side : sides) {
            std::printf("%-10s %-26s %10.1f %10.1f %14.2f\n", twoCores ? "2" : "all", side.name, medianOf(side.fps[twoCores]),
                *std::max_element(side.fps[twoCores].begin(), side.fps[twoCores].end()), 1000 * side.leastCpu[twoCores]);
        }
        std::vector<double> paired;
        for (size_t i = 0; i < sides[0].fps[twoCores].size(); ++i)
            paired.push_back(sides[0].fps[twoCores][i] / sides[1].fps[twoCores][i]);
        kavro::bench::printRoundRatios(twoCores ? "2 cores, frames/s ours / libx264" : "all cores, frames/s ours / libx264",
            kavro::bench::spreadOf(paired), twoCores ? ">= 0.95; ours >= 30 frames/s" : ">= 0.95");
    }
    if (scaled > 0)
        std::printf("\nours, 2160p scaled to 1080p first, all cores: %.1f frames/s\n", kFramesPerRun / scaled);
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), loadAverage().c_str());
    return EXIT_SUCCESS;
}
