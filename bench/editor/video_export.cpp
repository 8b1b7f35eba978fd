// Exporting ten kept ranges of a 60-second 1080p30 H.264 + AAC movie into one
// MPEG-4 movie against the ffmpeg command line doing the same trim and concat
// in the same run:
//
//   ours:    VideoExport::export_ (seek to each range, decode, encode with
//            libx264 medium CRF 17 High and AAC 192 kb/s stereo, mux, probe)
//   theirs:  ffmpeg with each range an input of its own (-ss START -t LENGTH
//            -i MOVIE, seeking as ours does), joined by the concat filter,
//            with the same encoder settings
//
// The ranges start and end on frame boundaries, so both keep the same
// pictures; each run's output is counted with ffprobe and a run whose frame
// count differs from the ranges' fails. The whole benchmark is pinned to two
// CPUs (the first two it may use; ffmpeg inherits the pinning), and the sides
// take turns round by round, in a rotated order, so that drift in the
// machine's load falls on both.
//
// Usage: bench_video_export [rounds] [movie]   (default 3 rounds; the movie
// is written once into the system's temporary folder and reused)
// Prints each run, the median and best wall time of each side, the CPU time
// of the median run, and the rounds' ratios of ours to ffmpeg's (min, median,
// max; goal: at most 1.15).

#include "editor/VideoExport.h"
#include "testing/MovieInspection.h"
#include "testing/SyntheticMedia.h"
#include "../BenchFiles.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using kavro::bench::cpuSeconds;
using kavro::bench::Measurement;

constexpr int kFrameRate = 30;

// Ten ranges of 1.5 s, one every 6 s from 1 s: 450 frames in all.
QList<kavro::ClipRange> keptRanges()
{
    QList<kavro::ClipRange> ranges;
    for (int i = 0; i < 10; ++i)
        ranges.append({1.0 + 6.0 * i, 2.5 + 6.0 * i});
    return ranges;
}

qint64 expectedFrames(const QList<kavro::ClipRange>& ranges)
{
    qint64 frames = 0;
    for (const kavro::ClipRange& range : ranges)
        frames += std::llround((range.end - range.start) * kFrameRate);
    return frames;
}

// The same cut on the command line as a player would make it: each range an
// input of its own, seeked to its start (-ss before -i: to the key frame
// before it, then decoding up to it) and read for its length, each restamped
// from 0, then all joined in order.
QStringList seekingInputs(const QList<kavro::ClipRange>& ranges, const QString& movie)
{
    QStringList arguments;
    for (const kavro::ClipRange& range : ranges)
        arguments << QStringLiteral("-ss") << QString::number(range.start, 'f', 6) << QStringLiteral("-t")
                  << QString::number(range.end - range.start, 'f', 6) << QStringLiteral("-i") << movie;
    return arguments;
}

QString concatGraph(const QList<kavro::ClipRange>& ranges)
{
    QString graph;
    QString inputs;
    for (int i = 0; i < ranges.size(); ++i) {
        graph += QStringLiteral("[%1:v]setpts=PTS-STARTPTS[v%1];[%1:a]asetpts=PTS-STARTPTS[a%1];").arg(i);
        inputs += QStringLiteral("[v%1][a%1]").arg(i);
    }
    return graph + inputs + QStringLiteral("concat=n=%1:v=1:a=1[v][a]").arg(ranges.size());
}

qint64 videoFrames(const QString& movie)
{
    const kavro::testing::ProbedMovie probed = kavro::testing::ffprobe(movie);
    const QList<kavro::testing::ProbedStream> video = probed.ofType(QStringLiteral("video"));
    return probed.ok && video.size() == 1 ? video.first().packets : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (!kavro::bench::pinToTwoCpus()) {
        std::fprintf(stderr, "cannot pin to two CPUs\n");
        return 1;
    }
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const QString movie = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                   : QDir::temp().filePath(QStringLiteral("kavro-bench-video-export.mp4"));

    kavro::testing::SyntheticMovie spec;
    spec.size = QSize(1920, 1080);
    spec.frameRate = kFrameRate;
    spec.duration = 60;
    spec.channels = 2;
    spec.headerFirst = true;
    if (!kavro::bench::prepareInput(movie, "60 s, 1920x1080 at 30 fps, AAC 48 kHz stereo", [&](const QString& partial) {
            kavro::testing::writeSyntheticMovie(partial, spec);
        }))
        return 1;

    QTemporaryDir outputs;
    if (!outputs.isValid())
        return 1;
    const QList<kavro::ClipRange> ranges = keptRanges();
    const qint64 frames = expectedFrames(ranges);
    const auto counted = [&](const QString& output) {
        const qint64 got = videoFrames(output);
        if (got != frames)
            std::fprintf(stderr, "%s: %lld frames, expected %lld\n", qPrintable(output), qlonglong(got), qlonglong(frames));
        QFile::remove(output);
        return got == frames;
    };

    const auto exportOurs = [&](Measurement& m) {
        const QString output = outputs.filePath(QStringLiteral("ours.mp4"));
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const QString failure = kavro::bench::runToCompletion(kavro::VideoExport::export_(movie, ranges, output));
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        if (!failure.isEmpty())
            std::fprintf(stderr, "export failed: %s\n", qPrintable(failure));
        return failure.isEmpty() && counted(output);
    };
    const auto exportFfmpeg = [&](Measurement& m) {
        const QString output = outputs.filePath(QStringLiteral("ffmpeg.mp4"));
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const auto out = kavro::bench::runProgram(
            QStringLiteral("ffmpeg"),
            QStringList {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")}
                + seekingInputs(ranges, movie)
                + QStringList {QStringLiteral("-filter_complex"), concatGraph(ranges), QStringLiteral("-map"),
             QStringLiteral("[v]"), QStringLiteral("-map"), QStringLiteral("[a]"), QStringLiteral("-c:v"),
             QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("medium"), QStringLiteral("-crf"),
             QStringLiteral("17"), QStringLiteral("-profile:v"), QStringLiteral("high"), QStringLiteral("-pix_fmt"),
             QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
             QStringLiteral("192k"), output});
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        return out.has_value() && counted(output);
    };
    const char* names[2] = {"export_ (ours)", "ffmpeg -ss -t per range"};
    const std::function<bool(Measurement&)> runs[2] = {exportOurs, exportFfmpeg};
    std::vector<Measurement> results[2];

    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;

    std::printf("\n%lld frames a run, on two CPUs\n", qlonglong(frames));
    kavro::bench::printRoundRatios("wall time ours / ffmpeg", kavro::bench::reportMedians(names, results), "at most 1.15");
    return 0;
}
