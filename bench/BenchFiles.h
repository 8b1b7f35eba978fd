#pragma once

// Helpers shared by the benchmarks that work on large files: the input file,
// the way each timed run starts clean, the command-line tools run as peers, and
// running one of our coroutines to its end.

#include <QtCore/QByteArray>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtEndian>
#include <qcoro/qcorotask.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace kavro::bench {

// Writes `size` bytes of reproducible pseudo-random data (a multiple of 4 MiB)
// to `path`, so neither side of a comparison profits from compressible input.
inline bool writeRandomFile(const QString& path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 random(seed);
    QByteArray block(4 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < size; written += block.size()) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / qsizetype(sizeof(quint64)); ++i)
            words[i] = random();
        if (file.write(block) != block.size())
            return false;
    }
    return file.flush();
}

// Writes a playable movie of exactly `size` bytes to `path`: one second of
// H.264 (and AAC sound when `audio`) made by the ffmpeg program, followed by
// a QuickTime "free" atom (with a 64-bit size) of reproducible pseudo-random
// bytes, so that a receiver's playable-movie check passes and the bulk of the
// file is incompressible.
inline bool writeRandomMovie(const QString& path, qint64 size, quint64 seed, bool audio = false)
{
    QStringList arguments {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                           QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=size=320x240:rate=30")};
    if (audio)
        arguments += {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                      QStringLiteral("sine=frequency=440:sample_rate=48000"), QStringLiteral("-c:a"),
                      QStringLiteral("aac")};
    arguments += {QStringLiteral("-t"), QStringLiteral("1"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                  QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-f"), QStringLiteral("mov"),
                  path};
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), arguments);
    if (!ffmpeg.waitForFinished(-1) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return false;
    QFile file(path);
    if (!file.open(QIODevice::Append))
        return false;
    const qint64 padding = size - file.size();
    if (padding < 16)
        return false;
    char header[16];
    qToBigEndian<quint32>(1, header);
    memcpy(header + 4, "free", 4);
    qToBigEndian<quint64>(quint64(padding), header + 8);
    if (file.write(header, 16) != 16)
        return false;
    std::mt19937_64 random(seed);
    QByteArray block(4 << 20, Qt::Uninitialized);
    for (qint64 left = padding - 16; left > 0;) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        for (qsizetype i = 0; i < block.size() / qsizetype(sizeof(quint64)); ++i)
            words[i] = random();
        const qint64 part = std::min<qint64>(left, block.size());
        if (file.write(block.constData(), part) != part)
            return false;
        left -= part;
    }
    return file.flush();
}

// Pins this process (and the children it starts) to the first two CPUs it may use.
inline bool pinToTwoCpus()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    return taken == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
}

// CPU seconds (user + system) used so far by this process (RUSAGE_SELF) or by
// its waited-for children (RUSAGE_CHILDREN).
inline double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Everything dirty written back, so that the next timed run pays for no
// earlier run's writeback.
inline void settle()
{
    ::sync();
}

// Runs a program to its end; its standard output, or nothing when it failed.
inline std::optional<QByteArray> runProgram(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// Makes a benchmark's input file: `write` fills a partial file, which takes
// the final name only once it is complete, so a run stopped midway never leaves
// a short input for the next one. False, the reason printed, when writing failed.
inline bool writeInputOnce(const QString& path, const std::function<void(const QString&)>& write)
{
    const QString partial = path + QStringLiteral(".partial.mp4");
    try {
        write(partial);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "could not write the movie: %s\n", e.what());
        return false;
    }
    return QFile::rename(partial, path);
}

// A benchmark's input movie: written (through `writeInputOnce`) unless an
// earlier run left it, then read into the page cache so that no side pays for
// the first read. False when writing failed.
inline bool prepareInput(const QString& path, const char* description,
                         const std::function<void(const QString&)>& write)
{
    if (!QFileInfo::exists(path)) {
        std::printf("writing %s (%s)…\n", qPrintable(path), description);
        std::fflush(stdout);
        if (!writeInputOnce(path, write))
            return false;
    }
    runProgram(QStringLiteral("cat"), {path});
    return true;
}

// One timed run of one side of a comparison: wall and processor seconds.
struct Measurement {
    double wall = 0;
    double cpu = 0;
};

// The run of median wall time.
inline Measurement median(std::vector<Measurement> runs)
{
    std::sort(runs.begin(), runs.end(), [](const Measurement& a, const Measurement& b) { return a.wall < b.wall; });
    return runs[runs.size() / 2];
}

// Runs the two sides `rounds` times, the side that goes first alternating, so
// neither profits from what the other left in the caches. Prints each run;
// false as soon as a run fails.
inline bool runAlternatingRounds(int rounds, const char* const names[2],
                                 const std::function<bool(Measurement&)> runs[2], std::vector<Measurement> results[2])
{
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 2; ++k) {
            const int side = (k + round) % 2;
            Measurement m;
            if (!runs[side](m)) {
                std::fprintf(stderr, "%s failed\n", names[side]);
                return false;
            }
            results[side].push_back(m);
            std::printf("round %d  %-22s %7.3f s wall  %7.3f s cpu\n", round + 1, names[side], m.wall, m.cpu);
            std::fflush(stdout);
        }
    }
    return true;
}

// The spread of one ratio over the rounds: both sides of a round ran under the
// same load, so a goal means the ratios of the rounds, not a ratio of two
// medians or of the two best runs, which may come from rounds far apart.
struct RoundRatios {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline RoundRatios spreadOf(std::vector<double> ratios)
{
    RoundRatios spread;
    if (ratios.empty())
        return spread;
    std::sort(ratios.begin(), ratios.end());
    spread.min = ratios.front();
    spread.median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                      : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    spread.max = ratios.back();
    return spread;
}

// Each round's first side's wall time over the second's.
inline RoundRatios wallRatios(const std::vector<Measurement> results[2])
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(results[0].size(), results[1].size()); ++i)
        ratios.push_back(results[0][i].wall / results[1][i].wall);
    return spreadOf(std::move(ratios));
}

// Each round's second side's wall time over the first's: the first side's
// throughput relative to the second's.
inline RoundRatios throughputRatios(const std::vector<Measurement> results[2])
{
    const RoundRatios wall = wallRatios(results);
    return { 1 / wall.max, 1 / wall.median, 1 / wall.min };
}

// `goal` may be null: a ratio without one.
inline void printRoundRatios(const char* what, const RoundRatios& ratios, const char* goal)
{
    std::printf("%s, per round: min %.3f  median %.3f  max %.3f", what, ratios.min, ratios.median, ratios.max);
    if (goal)
        std::printf("   goal: %s", goal);
    std::printf("\n");
}

// Prints each side's median and best wall time and the processor time of its
// median run; the rounds' ratios of the first side's wall time to the second's.
inline RoundRatios reportMedians(const char* const names[2], const std::vector<Measurement> results[2])
{
    for (int side = 0; side < 2; ++side) {
        const Measurement mid = median(results[side]);
        const double best = std::min_element(results[side].begin(), results[side].end(), [](auto& a, auto& b) {
                                return a.wall < b.wall;
                            })->wall;
        std::printf("%-22s median %7.3f s  best %7.3f s  cpu of median %7.3f s\n", names[side], mid.wall, best,
                    mid.cpu);
    }
    return wallRatios(results);
}

namespace detail {

struct Run {
    bool done = false;
    QString failure;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<Run> run)
{
    try {
        co_await task;
    } catch (const std::exception& e) {
        run->failure = QString::fromUtf8(e.what());
    }
    run->done = true;
    if (run->loop)
        run->loop->quit();
}

template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    try {
        outcome->value.emplace(co_await task);
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    if (outcome->loop)
        outcome->loop->quit();
}

} // namespace detail

// Runs the task on this thread's event loop until it finishes; its value, or
// its exception thrown again.
template <typename T>
T resultOf(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<detail::Outcome<T>>();
    QEventLoop loop;
    outcome->loop = &loop;
    auto driver = detail::keep(std::move(task), outcome);
    if (!outcome->done)
        loop.exec();
    outcome->loop = nullptr;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    return std::move(*outcome->value);
}

// Runs the task on this thread's event loop until it finishes; its failure
// text, empty when it succeeded.
template <typename T>
QString runToCompletion(QCoro::Task<T> task)
{
    auto run = std::make_shared<detail::Run>();
    QEventLoop loop;
    run->loop = &loop;
    auto driver = detail::drive(std::move(task), run);
    if (!run->done)
        loop.exec();
    run->loop = nullptr;
    return run->failure;
}

} // namespace kavro::bench
