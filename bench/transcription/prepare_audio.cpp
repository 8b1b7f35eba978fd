// Preparing the 16 kHz work file of a 30-minute movie (small H.264 video,
// AAC 48 kHz stereo) against the ffmpeg command line doing the same
// conversion, on the same file, in the same run:
//
//   ours:    KavroRecordingTranscriber::prepareAudio (decode the first audio
//            track, convert to 16 kHz mono float, fill pauses, write CAF)
//   theirs:  ffmpeg -i MOVIE -vn -ac 1 -ar 16000 -c:a pcm_f32le out.caf
//
// Both read the same page-cached file and write into the same folder. The
// sides take turns round by round, in a rotated order, so that drift in the
// machine's load falls on both.
//
// Usage: bench_prepare_audio [rounds] [movie]   (default 5 rounds; the movie
// is written once into the system's temporary folder and reused)
// Prints each run, the median and best wall time of each side and the ratio
// of ours to ffmpeg's (goal: at most 1.2).

#include "transcription/KavroRecordingTranscriber.h"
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QString movie = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                   : QDir::temp().filePath(QStringLiteral("kavro-bench-prepare-audio.mp4"));
    constexpr double duration = 1800;

    kavro::testing::SyntheticMovie spec;
    spec.frameRate = 30;
    spec.duration = duration;
    spec.channels = 2;
    spec.pattern = {{2.5, true}, {0.7, false}};
    spec.headerFirst = true;
    if (!kavro::bench::prepareInput(movie, "30 minutes, 320x240 at 30 fps, AAC 48 kHz stereo", [&](const QString& partial) {
            kavro::testing::writeSyntheticMovie(partial, spec);
        }))
        return 1;

    QTemporaryDir work;
    const QString ourFile = work.filePath(QStringLiteral("original.caf"));
    const QString theirFile = work.filePath(QStringLiteral("ffmpeg.caf"));
    const auto prepare = [&](Measurement& m) {
        QFile::remove(ourFile);
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        try {
            kavro::KavroRecordingTranscriber::prepareAudio(movie, ourFile, duration);
        } catch (const kavro::Error& e) {
            std::fprintf(stderr, "prepareAudio failed: %s\n", qPrintable(e.message()));
            return false;
        }
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        return true;
    };
    const auto convert = [&](Measurement& m) {
        QFile::remove(theirFile);
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const auto out = kavro::bench::runProgram(
            QStringLiteral("ffmpeg"),
            {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), movie,
             QStringLiteral("-vn"), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
             QStringLiteral("16000"), QStringLiteral("-c:a"), QStringLiteral("pcm_f32le"), theirFile});
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        return out.has_value();
    };
    const char* names[2] = {"prepareAudio (ours)", "ffmpeg to caf"};
    const std::function<bool(Measurement&)> runs[2] = {prepare, convert};
    std::vector<Measurement> results[2];

    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;

    std::printf("\nwork file %lld bytes, ffmpeg's %lld bytes\n", QFileInfo(ourFile).size(),
                QFileInfo(theirFile).size());
    kavro::bench::printRoundRatios("wall time ours / ffmpeg", kavro::bench::reportMedians(names, results), "at most 1.2");
    return 0;
}
