// Exporting ten kept ranges of a 60-second 1080p30 H.264 + AAC movie of a
// moving, noisy picture (ffmpeg's test pattern with temporal noise at 20 Mb/s,
// the way a camera's picture of a person reading never stands still) into
// one MPEG-4 movie, against the ffmpeg command line doing the same cut in the
// same run:
//
//   ours:    VideoExport::export_ (seek to each range, decode, encode with
//            libx264 and AAC, mux, probe)
//   theirs:  ffmpeg with each range an input of its own (-ss START -t LENGTH
//            -i MOVIE, seeking as ours does), joined by the concat filter,
//            with the same encoder settings (x264 "ultrafast" with the 8x8
//            transform, CRF 19)
//
// The ranges start and end on frame boundaries, so both keep the same
// pictures; each run's output is counted with ffprobe and a run whose frame
// count differs from the ranges' fails. The whole benchmark is pinned to two
// CPUs (the first two it may use; ffmpeg inherits the pinning), and the sides
// take turns round by round, in a rotated order, so that drift in the
// machine's load falls on both. After the rounds, ffmpeg makes the same cut
// once more with the former settings (x264 "medium", CRF 17), and our last
// output and that one are measured against the source's own pictures.
//
// Usage: bench_video_export [rounds] [movie]   (default 3 rounds; the movie
// is written once into the system's temporary folder and reused)
// Prints each run, the median and best wall time of each side, the CPU time
// of the median run, the rounds' ratios of ours to ffmpeg's (min, median,
// max; goal: at most 1.15), our frames per second (goal: at least 60), and
// our luma PSNR and size against the former settings' (goals: at most 0.5 dB
// lower, at most 1.5 times the size).

#include "editor/VideoExport.h"
#include "testing/MovieInspection.h"
#include "../BenchFiles.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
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

// The ffmpeg arguments of an export of the cut with x264's `preset` at `crf`,
// the rest as ours: High profile, 4:2:0, AAC at 192 kb/s for the stereo source.
QStringList ffmpegExport(const QList<kavro::ClipRange>& ranges, const QString& movie, const QString& preset,
                         const QString& crf, const QString& output)
{
    return QStringList {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")}
        + seekingInputs(ranges, movie)
        + QStringList {QStringLiteral("-filter_complex"), concatGraph(ranges), QStringLiteral("-map"),
                       QStringLiteral("[v]"), QStringLiteral("-map"), QStringLiteral("[a]"), QStringLiteral("-c:v"),
                       QStringLiteral("libx264"), QStringLiteral("-preset"), preset, QStringLiteral("-crf"), crf,
                       QStringLiteral("-x264-params"), QStringLiteral("8x8dct=1"),
                       QStringLiteral("-profile:v"), QStringLiteral("high"), QStringLiteral("-pix_fmt"),
                       QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-b:a"),
                       QStringLiteral("192k"), output};
}

// The luma PSNR of an exported cut against the source's own pictures of the
// same ranges (dB); nullopt when ffmpeg failed.
std::optional<double> lumaPsnr(const QString& exported, const QList<kavro::ClipRange>& ranges, const QString& movie)
{
    QString graph;
    QString inputs;
    for (int i = 0; i < ranges.size(); ++i) {
        graph += QStringLiteral("[%1:v]setpts=PTS-STARTPTS[s%1];").arg(i + 1);
        inputs += QStringLiteral("[s%1]").arg(i + 1);
    }
    graph += inputs + QStringLiteral("concat=n=%1:v=1:a=0[source];[0:v][source]psnr").arg(ranges.size());
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::MergedChannels);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringList {QStringLiteral("-nostdin"), QStringLiteral("-nostats"), QStringLiteral("-i"), exported}
                     + seekingInputs(ranges, movie)
                     + QStringList {QStringLiteral("-filter_complex"), graph, QStringLiteral("-f"),
                                    QStringLiteral("null"), QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitCode() != 0)
        return std::nullopt;
    const QString log = QString::fromUtf8(ffmpeg.readAll());
    const qsizetype at = log.lastIndexOf(QStringLiteral("PSNR y:"));
    if (at < 0)
        return std::nullopt;
    bool ok = false;
    const double value = log.mid(at + 7).section(QLatin1Char(' '), 0, 0).toDouble(&ok);
    return ok ? std::optional(value) : std::nullopt;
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
                                   : QDir::temp().filePath(QStringLiteral("kavro-bench-video-export-noisy.mp4"));

    // A camera's picture of a person reading: everything moves a little and
    // the sensor's noise changes every picture, so no block is skipped for
    // free (ffmpeg's moving test pattern with temporal noise, at about the
    // bit rate and with the one-second groups of pictures of a phone's 1080p).
    if (!kavro::bench::prepareInput(movie, "60 s, 1920x1080 at 30 fps, moving and noisy, AAC 48 kHz stereo",
                                    [&](const QString& partial) {
            const auto written = kavro::bench::runProgram(
                QStringLiteral("ffmpeg"),
                {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                 QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("testsrc2=size=1920x1080:rate=%1,noise=alls=10:allf=t+u").arg(kFrameRate),
                 QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                 QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-t"), QStringLiteral("60"),
                 QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                 QStringLiteral("-preset"), QStringLiteral("veryfast"), QStringLiteral("-b:v"), QStringLiteral("20M"),
                 QStringLiteral("-g"), QStringLiteral("%1").arg(kFrameRate),
                 QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                 QStringLiteral("-movflags"), QStringLiteral("+faststart"), partial});
            if (!written)
                throw std::runtime_error("ffmpeg could not write the source");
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
        return got == frames;
    };

    // Ours keeps its last output for the quality check.
    const QString ours = outputs.filePath(QStringLiteral("ours.mp4"));
    const auto exportOurs = [&](Measurement& m) {
        QFile::remove(ours);
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const QString failure = kavro::bench::runToCompletion(kavro::VideoExport::export_(movie, ranges, ours));
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        if (!failure.isEmpty())
            std::fprintf(stderr, "export failed: %s\n", qPrintable(failure));
        return failure.isEmpty() && counted(ours);
    };
    const auto exportFfmpeg = [&](Measurement& m) {
        const QString output = outputs.filePath(QStringLiteral("ffmpeg.mp4"));
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const auto out = kavro::bench::runProgram(
            QStringLiteral("ffmpeg"), ffmpegExport(ranges, movie, QStringLiteral("ultrafast"), QStringLiteral("19"), output));
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        const bool ok = out.has_value() && counted(output);
        QFile::remove(output);
        return ok;
    };
    const char* names[2] = {"export_ (ours)", "ffmpeg -ss -t per range"};
    const std::function<bool(Measurement&)> runs[2] = {exportOurs, exportFfmpeg};
    std::vector<Measurement> results[2];

    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;

    std::printf("\n%lld frames a run, on two CPUs\n", qlonglong(frames));
    kavro::bench::printRoundRatios("wall time ours / ffmpeg", kavro::bench::reportMedians(names, results), "at most 1.15");
    std::vector<double> rates;
    for (const Measurement& m : results[0])
        rates.push_back(double(frames) / m.wall);
    kavro::bench::printRoundRatios("ours, frames per second", kavro::bench::spreadOf(rates), "at least 60");

    // The former export settings (x264 "medium", CRF 17) as the reference for
    // quality and size, made once by ffmpeg, untimed.
    const QString former = outputs.filePath(QStringLiteral("former.mp4"));
    if (!kavro::bench::runProgram(QStringLiteral("ffmpeg"),
                                  ffmpegExport(ranges, movie, QStringLiteral("medium"), QStringLiteral("17"), former))
        || !counted(former))
        return 1;
    const std::optional<double> oursPsnr = lumaPsnr(ours, ranges, movie);
    const std::optional<double> formerPsnr = lumaPsnr(former, ranges, movie);
    if (!oursPsnr || !formerPsnr) {
        std::fprintf(stderr, "the PSNR could not be measured\n");
        return 1;
    }
    const double oursSize = double(QFileInfo(ours).size());
    const double formerSize = double(QFileInfo(former).size());
    std::printf("luma PSNR against the source: ours %.2f dB, medium CRF 17 %.2f dB, difference %+.2f dB   "
                "goal: at least -0.5\n",
                *oursPsnr, *formerPsnr, *oursPsnr - *formerPsnr);
    std::printf("size: ours %.1f MB, medium CRF 17 %.1f MB, ratio %.2f   goal: at most 1.5\n", oursSize / 1e6,
                formerSize / 1e6, oursSize / formerSize);
    return 0;
}
