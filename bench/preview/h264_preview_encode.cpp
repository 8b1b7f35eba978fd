// H.264 preview encoding of 1920 × 1080 NV12 camera frames into preview
// frames (KavroH264PreviewEncoder, one frame in flight end to end, every
// frame completed as delivered at once) against the ffmpeg command line
// encoding the same frames with libx264 at the same settings in the same
// run, with CABAC on (the chosen setting) and off.
//
// Both sides are timed from the first frame: ours includes the frame that
// opens the session; ffmpeg's run includes its process start and the
// reading of the raw frames from the page cache, which a second ffmpeg run
// that only reads the frames measures apart. The summary prints, for all
// cores and for two cores (the benchmark pins itself, and so ffmpeg, to the
// first two CPUs it may use), both rates and the ratios against ffmpeg's
// whole run and against its run less the reading (goals: at least 0.8 of
// ffmpeg's rate and at least 30 frames per second on two cores).

#include "media/PixelBuffer.h"
#include "preview/KavroH264PreviewEncoder.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sched.h>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kDistinctFrames = 30;
constexpr int kFramesPerRun = 300;

std::vector<kavro::PixelBuffer> g_frames;
std::vector<kavro::PixelBuffer> g_frames4k;
QString g_rawPath;
cpu_set_t g_allCpus;
cpu_set_t g_twoCpus;

// Best frames per second by name.
std::map<std::string, double> g_best;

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

bool writeRawFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (const auto& frame : g_frames) {
        for (int y = 0; y < kHeight; ++y)
            file.write(reinterpret_cast<const char*>(frame.data(0) + y * frame.stride(0)), kWidth);
        for (int y = 0; y < kHeight / 2; ++y)
            file.write(reinterpret_cast<const char*>(frame.data(1) + y * frame.stride(1)), kWidth);
    }
    return file.flush();
}

// Encodes kFramesPerRun frames from the first one on, the session's opening
// included; returns the seconds taken, or a negative number when frames
// went missing.
double runOurs(const std::vector<kavro::PixelBuffer>& frames, bool cabac)
{
    const auto start = std::chrono::steady_clock::now();
    kavro::KavroH264PreviewEncoder::Options options;
    options.openSession = [cabac](kavro::H264EncoderSettings settings, kavro::H264Encoder::SetupFailure& failure) {
        settings.cabac = cabac;
        return kavro::H264Encoder::open(settings, failure);
    };
    kavro::KavroH264PreviewEncoder encoder(true, options);
    int encoded = 0;
    encoder.setEncodedCallback([&](const kavro::VrelV2H264PreviewFrame& frame) {
        ++encoded;
        encoder.completeTransport(frame.streamID, frame.sequence, true);
    });
    encoder.setEnabled(true);
    for (int i = 0; i < kFramesPerRun; ++i) {
        encoder.submit(frames[size_t(i) % frames.size()], { i, 30, true });
        encoder.waitUntilIdle();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return encoded == kFramesPerRun ? seconds : -1;
}

// The settings of our sessions, on the command line.
QStringList encoderArguments(bool cabac)
{
    return { "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "high", "-8x8dct", "1", "-coder",
        cabac ? "cabac" : "cavlc", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "4M", "-g", "30", "-keyint_min", "1", "-bf", "0",
        "-forced-idr", "1" };
}

// Runs ffmpeg over the raw frames (looped to kFramesPerRun), encoding them
// or, without encoder arguments, only reading them; returns the seconds
// from process start to exit.
double runFfmpeg(const QStringList& encoder)
{
    QStringList arguments { "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
        "1920x1080", "-r", "30", "-stream_loop", QString::number(kFramesPerRun / kDistinctFrames - 1), "-i", g_rawPath };
    arguments += encoder.isEmpty() ? QStringList { "-c:v", "copy" } : encoder;
    arguments += { "-f", "null", "-" };
    QProcess process;
    const auto start = std::chrono::steady_clock::now();
    process.start(QStringLiteral("ffmpeg"), arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void pin(bool twoCores)
{
    const cpu_set_t& set = twoCores ? g_twoCpus : g_allCpus;
    sched_setaffinity(0, sizeof(set), &set);
}

void timeIt(benchmark::State& state, const std::string& name, bool twoCores, const std::function<double()>& run)
{
    pin(twoCores);
    for (auto _ : state) {
        const double seconds = run();
        if (seconds <= 0) {
            state.SkipWithError("encoding failed");
            break;
        }
        state.SetIterationTime(seconds);
        g_best[name] = std::max(g_best[name], kFramesPerRun / seconds);
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerRun);
    pin(false);
}

std::string key(const char* what, bool twoCores, bool cabac)
{
    return std::string(what) + (twoCores ? "/2cores" : "/allcores") + (cabac ? "/cabac" : "/cavlc");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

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

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return EXIT_FAILURE;
    }
    g_rawPath = dir.filePath(QStringLiteral("frames.nv12"));
    // The first run also brings the raw file into the page cache.
    if (!writeRawFile(g_rawPath) || runFfmpeg(encoderArguments(true)) <= 0) {
        std::fprintf(stderr, "cannot write the frames, or ffmpeg is missing\n");
        return EXIT_FAILURE;
    }

    for (const bool twoCores : { false, true }) {
        for (const bool cabac : { true, false }) {
            // Alternate the sides so that neither always runs on a warmer machine.
            for (int round = 0; round < 2; ++round) {
                const std::string ours = key("KavroH264PreviewEncoder", twoCores, cabac);
                benchmark::RegisterBenchmark(ours.c_str(), [=](benchmark::State& state) {
                    timeIt(state, ours, twoCores, [cabac] { return runOurs(g_frames, cabac); });
                })->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
                const std::string theirs = key("ffmpeg_libx264", twoCores, cabac);
                benchmark::RegisterBenchmark(theirs.c_str(), [=](benchmark::State& state) {
                    timeIt(state, theirs, twoCores, [cabac] { return runFfmpeg(encoderArguments(cabac)); });
                })->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
            }
        }
        const std::string reading = std::string("ffmpeg_start_and_read") + (twoCores ? "/2cores" : "/allcores");
        benchmark::RegisterBenchmark(reading.c_str(), [=](benchmark::State& state) {
            timeIt(state, reading, twoCores, [] { return runFfmpeg({}); });
        })->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("KavroH264PreviewEncoder/2160p_scaled_to_1080p", [](benchmark::State& state) {
        timeIt(state, "scaled", false, [] { return runOurs(g_frames4k, true); });
    })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nbest rates over %d frames (frames/s); the chosen setting is CABAC\n", kFramesPerRun);
    for (const bool twoCores : { false, true }) {
        const double readRate = g_best[std::string("ffmpeg_start_and_read") + (twoCores ? "/2cores" : "/allcores")];
        const double readSeconds = readRate > 0 ? kFramesPerRun / readRate : 0;
        for (const bool cabac : { true, false }) {
            const double ours = g_best[key("KavroH264PreviewEncoder", twoCores, cabac)];
            const double theirs = g_best[key("ffmpeg_libx264", twoCores, cabac)];
            if (ours <= 0 || theirs <= 0)
                continue;
            const double theirsEncoding = kFramesPerRun / std::max(1e-9, kFramesPerRun / theirs - readSeconds);
            std::printf("%s %s: ours %.1f, ffmpeg %.1f (%.1f without its %.2f s of start and reading); ratio %.3f, "
                        "%.3f against its encoding alone (goals: >= 0.8, >= 30 frames/s on two cores)\n",
                twoCores ? "two cores" : "all cores", cabac ? "CABAC" : "CAVLC", ours, theirs, theirsEncoding, readSeconds,
                ours / theirs, ours / theirsEncoding);
        }
    }
    return EXIT_SUCCESS;
}
