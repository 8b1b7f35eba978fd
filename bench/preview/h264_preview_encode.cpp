// H.264 preview encoding of 1920 × 1080 NV12 camera frames into preview
// frames (KavroH264PreviewEncoder, one frame in flight end to end, every frame
// completed as delivered at once) against the ffmpeg command line encoding
// the same frames with libx264 (ultrafast, zerolatency, 8 Mbit/s) in the
// same run. Both read frames already in memory or in the page cache. The
// summary prints both rates and their ratio (goal: at least 0.8 of ffmpeg's
// frames per second, and at least 30 frames per second; run under
// `taskset -c 0,1` for the two-core figure).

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
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kDistinctFrames = 30;
constexpr int kFramesPerRun = 300;

std::vector<kavro::PixelBuffer> g_frames;
std::vector<kavro::PixelBuffer> g_frames4k;
QString g_rawPath;
double g_bestOurs = 0;
double g_bestFfmpeg = 0;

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

// Encodes kFramesPerRun frames; returns the seconds taken, or a negative
// number when frames went missing.
double runOurs(const std::vector<kavro::PixelBuffer>& frames)
{
    kavro::KavroH264PreviewEncoder encoder(true);
    int encoded = 0;
    encoder.setEncodedCallback([&](const kavro::VrelV2H264PreviewFrame& frame) {
        ++encoded;
        encoder.completeTransport(frame.streamID, frame.sequence, true);
    });
    encoder.setEnabled(true);
    // The first frame opens the session; time the steady state.
    encoder.submit(frames[0], { 0, 30, true });
    encoder.waitUntilIdle();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= kFramesPerRun; ++i) {
        encoder.submit(frames[size_t(i) % frames.size()], { i, 30, true });
        encoder.waitUntilIdle();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return encoded == kFramesPerRun + 1 ? seconds : -1;
}

double runFfmpeg()
{
    QProcess process;
    const auto start = std::chrono::steady_clock::now();
    process.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30",
            "-stream_loop", QString::number(kFramesPerRun / kDistinctFrames - 1), "-i", g_rawPath, "-c:v", "libx264",
            "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "8M", "-bf", "0", "-g", "30", "-f", "null", "-" });
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void timeIt(benchmark::State& state, double& best, double (*run)())
{
    for (auto _ : state) {
        const double seconds = run();
        if (seconds <= 0) {
            state.SkipWithError("encoding failed");
            return;
        }
        state.SetIterationTime(seconds);
        best = std::max(best, kFramesPerRun / seconds);
    }
    state.SetItemsProcessed(state.iterations() * kFramesPerRun);
}

void BM_PreviewEncoder1080p(benchmark::State& state)
{
    timeIt(state, g_bestOurs, [] { return runOurs(g_frames); });
}

void BM_PreviewEncoder4KScaled(benchmark::State& state)
{
    double unused = 0;
    timeIt(state, unused, [] { return runOurs(g_frames4k); });
}

void BM_FfmpegLibx264(benchmark::State& state)
{
    timeIt(state, g_bestFfmpeg, &runFfmpeg);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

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
    if (!writeRawFile(g_rawPath) || runFfmpeg() <= 0) {
        std::fprintf(stderr, "cannot write the frames, or ffmpeg is missing\n");
        return EXIT_FAILURE;
    }

    // Alternate the two so that neither always runs on a warmer machine.
    for (int round = 0; round < 2; ++round) {
        benchmark::RegisterBenchmark("KavroH264PreviewEncoder/1080p", BM_PreviewEncoder1080p)
            ->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("ffmpeg_libx264_ultrafast_zerolatency/1080p", BM_FfmpegLibx264)
            ->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("KavroH264PreviewEncoder/2160p_scaled_to_1080p", BM_PreviewEncoder4KScaled)
        ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g_bestOurs > 0 && g_bestFfmpeg > 0) {
        std::printf("\nbest rate: KavroH264PreviewEncoder %.1f frames/s, ffmpeg libx264 %.1f frames/s, ratio %.3f (goals: >= 0.8, >= 30 frames/s)\n",
            g_bestOurs, g_bestFfmpeg, g_bestOurs / g_bestFfmpeg);
    }
    return EXIT_SUCCESS;
}
