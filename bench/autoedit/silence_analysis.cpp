// Measuring the audio levels of a 10-minute 1080p H.264 + AAC movie (one level
// per video frame) against ffmpeg's own silence detection on the same file,
// in the same run:
//
//   ours:    PhoneSilenceAnalyzer::measure (probe, then decode and convert the
//            first audio track and close a level every frame)
//   theirs:  ffmpeg -i MOVIE -vn -af silencedetect -f null -
//
// Both read the same page-cached file and decode the same AAC track; neither
// decodes the pictures. The sides take turns round by round, in a rotated
// order, so that drift in the machine's load falls on both.
//
// Usage: bench_silence_analysis [rounds] [movie]   (default 5 rounds; the
// movie is written once into the system's temporary folder and reused)
// Prints each run, the median and best wall time of each side, the CPU time
// of the median run, and the ratio of ours to ffmpeg's (goal: at most 1.25).

#include "autoedit/PhoneSilenceAnalyzer.h"
#include "testing/SyntheticMedia.h"
#include "../BenchFiles.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

using kavro::bench::cpuSeconds;
using kavro::bench::Measurement;

QCoro::Task<void> measureInto(QString path, std::shared_ptr<kavro::PhoneSilenceAnalysis> out)
{
    QCoro::Task<kavro::PhoneSilenceAnalysis> measuring = kavro::PhoneSilenceAnalyzer::measure(path);
    *out = co_await measuring;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QString movie = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                   : QDir::temp().filePath(QStringLiteral("kavro-bench-silence-analysis.mp4"));

    kavro::testing::SyntheticMovie spec;
    spec.size = QSize(1920, 1080);
    spec.frameRate = 30;
    spec.duration = 600;
    spec.channels = 2;
    spec.pattern = {{2.5, true}, {0.7, false}};
    spec.headerFirst = true;
    if (!kavro::bench::prepareInput(movie, "10 minutes, 1920x1080 at 30 fps, AAC 48 kHz stereo", [&](const QString& partial) {
            kavro::testing::writeSyntheticMovie(partial, spec);
        }))
        return 1;

    auto ours = std::make_shared<kavro::PhoneSilenceAnalysis>();
    const auto measureOurs = [&](Measurement& m) {
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const QString failure = kavro::bench::runToCompletion(measureInto(movie, ours));
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        if (!failure.isEmpty())
            std::fprintf(stderr, "measure failed: %s\n", qPrintable(failure));
        return failure.isEmpty() && ours->levels.size() >= 17990;
    };
    const auto detectSilence = [&](Measurement& m) {
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const auto out = kavro::bench::runProgram(
            QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                       QStringLiteral("-i"), movie, QStringLiteral("-vn"), QStringLiteral("-af"),
                                       QStringLiteral("silencedetect"), QStringLiteral("-f"), QStringLiteral("null"),
                                       QStringLiteral("-")});
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        return out.has_value();
    };
    const char* names[2] = {"measure (ours)", "ffmpeg silencedetect"};
    const std::function<bool(Measurement&)> runs[2] = {measureOurs, detectSilence};
    std::vector<Measurement> results[2];

    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;

    std::printf("\n%zd levels at %.3f fps\n", ours->levels.size(), ours->fps);
    kavro::bench::printRoundRatios("wall time ours / ffmpeg", kavro::bench::reportMedians(names, results), "at most 1.25");
    return 0;
}
