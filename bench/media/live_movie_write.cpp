// Recording 1920 × 1080 NV12 camera frames at 30 frames per second with 48 kHz
// mono sound through LiveMovieWriter (libx264 veryfast CRF 18, AAC, fragmented
// QuickTime movie on disk) against the ffmpeg command line doing the same
// from the same pictures and sound in a raw file (page cache) in the same run.
// The writer is fed as fast as its queue takes pictures, so both figures are
// sustained encoding rates.
//
// The sides take turns round by round (in a rotated order) so that a change
// in the machine's load falls on both; every round runs on all cores and
// then pinned to two (the first two CPUs the benchmark may use, as
// `taskset -c 0,1` would on an idle machine; ffmpeg inherits the pinning).
// The summary prints, per core count, both sides' median and best frames per
// second, and the min, median and max of the rounds' own ratios
// (goals: at least 0.8 of ffmpeg's rate, and at least 30 frames per second),
// the least processor time per frame (and the rate two idle cores would
// allow at that cost), and the load average before and after.
//
// Usage: bench_live_movie_write [rounds]   (default 3)

#include "../BenchFiles.h"
#include "media/LiveMovieWriter.h"
#include "media/PixelBuffer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kRate = 30;
constexpr int kDistinctFrames = 30;
constexpr int kFramesPerRun = 300;
constexpr int kSampleRate = 48000;
constexpr int kAudioChunk = 480; // 10 ms

std::vector<kavro::PixelBuffer> g_frames;
QByteArray g_sound; // kFramesPerRun / kRate seconds, 16-bit mono
QString g_folder;
QString g_rawVideo;
QString g_rawSound;
// Processor seconds per frame (all threads, or the ffmpeg child), the least
// seen: on a busy machine the rate measures the load, this does not.
double g_cpuOurs = 0;
double g_cpuFfmpeg = 0;

void keepLeast(double& least, double value)
{
    if (value > 0 && (least == 0 || value < least))
        least = value;
}
int g_run = 0;

// A moving picture with detail everywhere, so the encoder has real work.
kavro::PixelBuffer makeFrame(int t)
{
    kavro::PixelBuffer picture = kavro::PixelBuffer::allocate(kWidth, kHeight);
    std::vector<std::uint8_t> wave(kWidth + kHeight + 64 * kDistinctFrames);
    for (size_t i = 0; i < wave.size(); ++i)
        wave[i] = static_cast<std::uint8_t>(128 + 90 * std::sin(i / 23.0) + 20 * std::sin(i / 3.1));
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* row = picture.mutableData(0) + y * picture.stride(0);
        for (int x = 0; x < kWidth; ++x)
            row[x] = static_cast<std::uint8_t>((wave[x + 8 * t] + wave[y + 5 * t]) / 2 + ((x * 7 + y * 13 + t) & 7));
    }
    for (int y = 0; y < kHeight / 2; ++y) {
        std::uint8_t* row = picture.mutableData(1) + y * picture.stride(1);
        for (int x = 0; x < kWidth / 2; ++x) {
            row[2 * x] = wave[x + 3 * t];
            row[2 * x + 1] = wave[y + 2 * t];
        }
    }
    return picture;
}

QByteArray makeSound()
{
    const int samples = kFramesPerRun / kRate * kSampleRate;
    QByteArray bytes(samples * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(bytes.data());
    for (int i = 0; i < samples; ++i)
        out[i] = qint16(std::lround(12000 * std::sin(2 * 3.141592653589793 * 440 * i / kSampleRate)));
    return bytes;
}

bool writeRawFiles()
{
    QFile video(g_rawVideo);
    if (!video.open(QIODevice::WriteOnly))
        return false;
    for (const auto& frame : g_frames) {
        for (int y = 0; y < kHeight; ++y)
            video.write(reinterpret_cast<const char*>(frame.data(0) + y * frame.stride(0)), kWidth);
        for (int y = 0; y < kHeight / 2; ++y)
            video.write(reinterpret_cast<const char*>(frame.data(1) + y * frame.stride(1)), kWidth);
    }
    QFile sound(g_rawSound);
    return video.flush() && sound.open(QIODevice::WriteOnly) && sound.write(g_sound) == g_sound.size() && sound.flush();
}

QString nextOutput()
{
    const QString path = g_folder + QStringLiteral("/out-%1.mov").arg(++g_run);
    QFile::remove(path);
    return path;
}

// Records kFramesPerRun frames and their sound; returns the seconds from
// start to the finished event, or a negative number on failure.
double runOurs()
{
    const QString path = nextOutput();
    kavro::LiveMovieSettings settings;
    settings.videoSize = QSize(kWidth, kHeight);
    settings.frameRate = kRate;
    bool failed = false;
    kavro::LiveMovieEvents events;
    events.finished = [&](const QString&, const std::optional<QString>& error) { failed = error.has_value(); };
    kavro::LiveMovieWriter writer(path, settings, events);
    const double cpuStart = kavro::bench::cpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    writer.start();
    const kavro::LivePcmFormat pcm{kSampleRate, 1, false};
    qint64 sample = 0;
    for (int i = 0; i < kFramesPerRun; ++i) {
        const qint64 time = qint64(i) * 1000000 / kRate;
        // The sound up to this picture, in microphone-sized pieces.
        while (sample * 1000000 / kSampleRate <= time && sample * 2 < g_sound.size()) {
            const QByteArray chunk = g_sound.mid(sample * 2, kAudioChunk * 2);
            while (!writer.appendAudio(chunk, pcm, sample * 1000000 / kSampleRate))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            sample += kAudioChunk;
        }
        while (!writer.appendVideo(g_frames[size_t(i) % g_frames.size()], time))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.stop();
    writer.waitUntilFinished();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    keepLeast(g_cpuOurs, (kavro::bench::cpuSeconds(RUSAGE_SELF) - cpuStart) / kFramesPerRun);
    QFile::remove(path);
    return failed || writer.statistics().videoFramesWritten != kFramesPerRun ? -1 : seconds;
}

double runFfmpeg()
{
    const QString path = nextOutput();
    QProcess process;
    const double cpuStart = kavro::bench::cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    process.start(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1920x1080", "-r", "30",
            "-stream_loop", QString::number(kFramesPerRun / kDistinctFrames - 1), "-i", g_rawVideo, "-f", "s16le",
            "-ar", "48000", "-ac", "1", "-i", g_rawSound, "-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
            "-g", "60", "-c:a", "aac", "-f", "mov", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", path });
    const bool ok = process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    keepLeast(g_cpuFfmpeg, (kavro::bench::cpuSeconds(RUSAGE_CHILDREN) - cpuStart) / kFramesPerRun);
    QFile::remove(path);
    return ok ? seconds : -1;
}

cpu_set_t g_allCpus;
cpu_set_t g_twoCpus;

void pin(bool twoCores)
{
    const cpu_set_t& set = twoCores ? g_twoCpus : g_allCpus;
    sched_setaffinity(0, sizeof(set), &set);
}

std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2).toStdString();
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Side {
    const char* name;
    double (*run)();
    double* cpuPerFrame;
    std::vector<double> fps[2]; // per round, all cores then two cores
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
        g_frames.push_back(makeFrame(t));
    g_sound = makeSound();

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return EXIT_FAILURE;
    }
    g_folder = dir.path();
    g_rawVideo = dir.filePath(QStringLiteral("frames.nv12"));
    g_rawSound = dir.filePath(QStringLiteral("sound.s16"));
    // The first runs also bring the raw files into the page cache.
    if (!writeRawFiles() || runFfmpeg() <= 0 || runOurs() <= 0) {
        std::fprintf(stderr, "cannot write the input, or ffmpeg is missing\n");
        return EXIT_FAILURE;
    }
    g_cpuOurs = g_cpuFfmpeg = 0;

    Side sides[] = {
        { "LiveMovieWriter", &runOurs, &g_cpuOurs, {} },
        { "ffmpeg (libx264 veryfast crf 18, aac, mov)", &runFfmpeg, &g_cpuFfmpeg, {} },
    };
    std::printf("%d rounds of %d frames of %dx%d at %d frames/s with sound; frames per second\n", rounds, kFramesPerRun,
        kWidth, kHeight, kRate);
    for (int round = 0; round < rounds; ++round) {
        for (const bool twoCores : { false, true }) {
            pin(twoCores);
            for (size_t k = 0; k < 2; ++k) {
                Side& side = sides[(size_t(round) + k) % 2];
                const double seconds = side.run();
                if (seconds <= 0) {
                    std::fprintf(stderr, "%s failed\n", side.name);
                    return EXIT_FAILURE;
                }
                side.fps[twoCores].push_back(kFramesPerRun / seconds);
                std::printf("round %d %-9s %-44s %7.1f\n", round + 1, twoCores ? "2 cores" : "all cores", side.name,
                    kFramesPerRun / seconds);
                std::fflush(stdout);
            }
            pin(false);
        }
    }

    std::printf("\n%-6s %-44s %10s %10s\n", "cores", "side", "median", "best");
    for (const int twoCores : { 0, 1 }) {
        for (const Side& side : sides) {
            std::printf("%-6s %-44s %10.1f %10.1f\n", twoCores ? "2" : "all", side.name, medianOf(side.fps[twoCores]),
                *std::max_element(side.fps[twoCores].begin(), side.fps[twoCores].end()));
        }
        std::vector<double> paired;
        for (size_t i = 0; i < sides[0].fps[twoCores].size(); ++i)
            paired.push_back(sides[0].fps[twoCores][i] / sides[1].fps[twoCores][i]);
        kavro::bench::printRoundRatios(twoCores ? "2 cores, frames/s ours / ffmpeg" : "all cores, frames/s ours / ffmpeg",
            kavro::bench::spreadOf(paired), ">= 0.8, ours >= 30 frames/s");
    }
    std::printf("least processor time: LiveMovieWriter %.1f ms/frame, ffmpeg %.1f ms/frame; rate that two idle cores "
                "allow: %.1f and %.1f frames/s\n",
        1000 * g_cpuOurs, 1000 * g_cpuFfmpeg, 2 / g_cpuOurs, 2 / g_cpuFfmpeg);
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), loadAverage().c_str());
    return EXIT_SUCCESS;
}
