// The preview player on a polished cut of ten ranges of a 60-second 1080p30
// H.264 movie (the ranges 1.5 s long, one every 6 s from 1 s: 450 pictures).
//
// Throughput: the player decoding the cut as fast as it can (its clock runs a
// thousand times faster than real time, so every picture is due at once) into
// a sink that keeps nothing, against one ffmpeg process decoding the same
// ranges (`-ss START -t LENGTH -i MOVIE` for each, every input mapped to
// `-f null -`), the sides taking turns round by round. Goal: the player's
// throughput at least that of ffmpeg (printed: the rounds' ratios of
// ffmpeg's wall time over ours, min, median and max).
//
// Frame pacing: the same cut played in real time with the monotonic clock;
// each picture's lateness is the time it reached the sink less its due time
// (the start of play plus its cut time). Prints the 99th percentile and the
// largest lateness, the pictures later than one frame interval (33.3 ms) and
// the pictures repeated or skipped (a presented cut time that is not the
// previous one plus one frame).
//
// The peak resident memory is printed after the throughput rounds and after
// the pacing run: with the bounded queues the later plays add nothing to it.
//
// Everything runs pinned to two CPUs (the first two it may use; ffmpeg
// inherits the pinning).
//
// Usage: bench_cut_player [rounds] [movie]   (default 3 rounds; the movie is
// written once into the system's temporary folder and reused)

#include "base/Clock.h"
#include "media/FfmpegPreviewPlayer.h"
#include "testing/SyntheticMedia.h"
#include "../BenchFiles.h"

#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using kavro::bench::cpuSeconds;
using kavro::bench::Measurement;

constexpr int kFrameRate = 30;
constexpr int64_t kFrameTicks = kavro::kPlaybackTimescale / kFrameRate;

kavro::PlayableSource cut(const QString& movie)
{
    kavro::PlayableSource source;
    source.file = movie;
    source.videoStream = 0;
    int64_t cutStart = 0;
    for (int i = 0; i < 10; ++i) {
        const int64_t start = kavro::playbackTicks(1.0 + 6.0 * i);
        const int64_t end = kavro::playbackTicks(2.5 + 6.0 * i);
        source.videoRanges.append({start, end, cutStart});
        cutStart += end - start;
    }
    return source;
}

// The monotonic clock, `speed` times faster.
class FastClock final : public kavro::Clock {
public:
    explicit FastClock(double speed) : m_speed(speed) {}
    kavro::Date now() const override { return m_system.now(); }
    double uptime() const override { return m_system.uptime() * m_speed; }

private:
    kavro::SystemClock m_system;
    double m_speed;
};

// Plays the source from its start to its end; false on a failure.
bool playThrough(kavro::FfmpegPreviewPlayer& player, const kavro::PlayableSource& source)
{
    QEventLoop loop;
    bool ended = false;
    const auto endConnection = QObject::connect(&player, &kavro::PreviewPlayer::itemDidPlayToEnd, &loop, [&] {
        ended = true;
        loop.quit();
    });
    const auto statusConnection = QObject::connect(&player, &kavro::PreviewPlayer::itemStatusChanged, &loop, [&] {
        if (player.itemStatus() == kavro::PreviewPlayer::ItemStatus::failed)
            loop.quit();
    });
    player.setSource(source);
    player.play();
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(endConnection);
    QObject::disconnect(statusConnection);
    if (!ended)
        std::fprintf(stderr, "playing failed: %s\n", qPrintable(player.itemError()));
    player.setSource(std::nullopt);
    return ended;
}

} // namespace

int main(int argc, char** argv)
{
    if (!kavro::bench::pinToTwoCpus()) {
        std::fprintf(stderr, "cannot pin to two CPUs\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const QString movie = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                   : QDir::temp().filePath(QStringLiteral("kavro-bench-cut-player.mp4"));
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
    const kavro::PlayableSource source = cut(movie);
    const int64_t frames = source.cutDuration() / kFrameTicks;

    FastClock fast(1000);
    kavro::FfmpegPreviewPlayer fastPlayer(fast);
    QVideoSink discard;
    fastPlayer.setVideoSink(&discard);
    const auto ours = [&](Measurement& m) {
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = playThrough(fastPlayer, source);
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        return ok;
    };
    // One ffmpeg process for the whole cut, as one player is: each range an
    // input seeked to its start and read for its length, every picture
    // decoded and dropped.
    QStringList arguments {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error")};
    for (const kavro::PlayableRange& range : source.videoRanges)
        arguments << QStringLiteral("-ss") << QString::number(kavro::playbackSeconds(range.sourceStart), 'f', 6)
                  << QStringLiteral("-t") << QString::number(kavro::playbackSeconds(range.duration()), 'f', 6)
                  << QStringLiteral("-i") << movie;
    for (qsizetype i = 0; i < source.videoRanges.size(); ++i)
        arguments << QStringLiteral("-map") << QStringLiteral("%1:v").arg(i) << QStringLiteral("-f")
                  << QStringLiteral("null") << QStringLiteral("-");
    const auto ffmpeg = [&](Measurement& m) {
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const auto out = kavro::bench::runProgram(QStringLiteral("ffmpeg"), arguments);
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        return out.has_value();
    };
    const char* names[2] = {"player (ours)", "ffmpeg, ten inputs"};
    const std::function<bool(Measurement&)> runs[2] = {ours, ffmpeg};
    std::vector<Measurement> results[2];
    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;
    std::printf("\n%lld frames a run, on two CPUs\n", qlonglong(frames));
    kavro::bench::reportMedians(names, results);
    kavro::bench::printRoundRatios("throughput ours / ffmpeg", kavro::bench::throughputRatios(results), "at least 1.0");
    const auto peakMegabytes = [] {
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_maxrss) / 1024.0;
    };
    std::printf("peak resident memory after %d plays: %.0f MB\n", rounds, peakMegabytes());

    // Pacing in real time.
    kavro::SystemClock clock;
    kavro::FfmpegPreviewPlayer player(clock);
    QVideoSink sink;
    player.setVideoSink(&sink);
    std::vector<std::pair<double, int64_t>> presented; // uptime, cut time (ticks)
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [&](const QVideoFrame& frame) {
        presented.emplace_back(clock.uptime(), frame.startTime() * kavro::kPlaybackTimescale / 1000000);
    });
    // The first picture arrives paused; timing starts with play.
    double started = 0;
    QObject::connect(&player, &kavro::PreviewPlayer::timeControlStatusChanged, &player, [&] {
        if (player.timeControlStatus() == kavro::PreviewPlayer::TimeControlStatus::playing && started == 0)
            started = clock.uptime();
    });
    if (!playThrough(player, source))
        return 1;
    std::vector<double> lateness;
    int repeatedOrSkipped = 0;
    for (size_t i = 1; i < presented.size(); ++i) {
        lateness.push_back(presented[i].first - (started + kavro::playbackSeconds(presented[i].second)));
        if (std::llabs(presented[i].second - presented[i - 1].second - kFrameTicks) > 1)
            ++repeatedOrSkipped;
    }
    std::sort(lateness.begin(), lateness.end());
    const double p99 = lateness.empty() ? 0 : lateness[std::min(lateness.size() - 1, size_t(0.99 * lateness.size()))];
    const auto late = std::count_if(lateness.begin(), lateness.end(), [](double l) { return l > 1.0 / kFrameRate; });
    std::printf("\npacing: %zu pictures presented of %lld; lateness p99 %.1f ms, largest %.1f ms; "
                "%lld later than 33.3 ms; %d repeated or skipped\n",
                presented.size(), qlonglong(frames), p99 * 1000, lateness.empty() ? 0.0 : lateness.back() * 1000,
                qlonglong(late), repeatedOrSkipped);
    std::printf("peak resident memory after the pacing run too: %.0f MB\n", peakMegabytes());
    return 0;
}
