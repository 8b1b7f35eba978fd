// Attaching a 1 GiB camera original to a project (write-ahead record, copy
// through a temporary flushed to storage, digest of the copy, move into place,
// index commit) against the tools a person would chain for the same result,
// in the same run on the same page-cached source:
//
//   like for like:  cp SRC COPY && sync COPY && openssl dgst -sha256 COPY
//                   (the copy reaches storage and the copy that landed is
//                   hashed, with OpenSSL's SHA-256 as ours)
//   for reference:  cp SRC COPY && sha256sum COPY   (no flush: not durable)
//
// The sides take turns round by round, each round in a rotated order, so that
// drift in the machine's load falls on all of them. Before each timed run
// every dirty page is written back (sync) and the previous run's copy is
// deleted and that deletion written back too, so no side pays for another's
// writeback. The source is flushed once after it is written, for the same
// reason.
//
// Usage: bench_attach_original [rounds]   (default 5)
// Prints each run, then per side the median and best wall time and the CPU
// time (user + system) of the median run, and the ratios of ours to the
// like-for-like peer (goal: at most 1.1).

#include "../BenchFiles.h"
#include "base/FileDigest.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

using kavro::bench::cpuSeconds;
using kavro::bench::runProgram;
using kavro::bench::runToCompletion;
using kavro::bench::settle;

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;

struct Measurement {
    double wall = 0;
    double cpu = 0;
};

struct Side {
    const char* name;
    // Prepares the run (untimed), then times it; false on failure.
    std::function<bool(Measurement&)> run;
    std::vector<Measurement> runs;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QString source = dir.filePath(QStringLiteral("source.mov"));
    if (!kavro::bench::writeRandomFile(source, kFileSize, 7)) {
        std::fprintf(stderr, "could not write the source\n");
        return 1;
    }
    settle();                                                // the source's own writeback is nobody's cost
    const QString digest = kavro::fileSHA256Hex(source);     // also brings the source into the page cache

    kavro::ProjectStore::Options options;
    options.settings = std::make_shared<kavro::InMemorySettingsStore>();
    options.homePath = dir.path();
    kavro::ProjectStore store(dir.filePath(QStringLiteral("store")), options);
    store.setAccount(QStringLiteral("bench"));
    std::optional<QUuid> lastProject;
    const QString copy = dir.filePath(QStringLiteral("copy.mov"));

    std::array<Side, 3> sides {{
        {"attach (ours)",
         [&](Measurement& m) {
             if (lastProject)
                 store.deleteProject(*lastProject);
             QFile::remove(copy);
             const QUuid project = store.createProject(QStringLiteral("Bench"), QStringLiteral("Script"));
             lastProject = project;
             const QUuid capture = QUuid::createUuid();
             store.beginRecording(project, capture);
             const kavro::KavroCollectedOriginal original {QStringLiteral("bench"), project, capture, source,
                                                          kFileSize, digest};
             settle();
             const double cpu0 = cpuSeconds(RUSAGE_SELF);
             const auto start = std::chrono::steady_clock::now();
             const QString failure = runToCompletion(store.attachCollectedOriginal(original, project));
             m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
             m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
             if (!failure.isEmpty()) {
                 std::fprintf(stderr, "attach failed: %s\n", qPrintable(failure));
                 return false;
             }
             return store.project(project)->originalSHA256 == digest;
         },
         {}},
        {"cp + sync + openssl dgst",
         [&](Measurement& m) {
             if (lastProject)
                 store.deleteProject(*lastProject);
             lastProject.reset();
             QFile::remove(copy);
             settle();
             const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
             const auto start = std::chrono::steady_clock::now();
             const bool copied = runProgram(QStringLiteral("cp"), {source, copy}).has_value()
                 && runProgram(QStringLiteral("sync"), {copy}).has_value();
             const auto out = copied ? runProgram(QStringLiteral("openssl"), {QStringLiteral("dgst"),
                                                                             QStringLiteral("-sha256"), copy})
                                     : std::nullopt;
             m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
             m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
             return out && out->trimmed().endsWith(digest.toLatin1());
         },
         {}},
        {"cp + sha256sum (no flush)",
         [&](Measurement& m) {
             if (lastProject)
                 store.deleteProject(*lastProject);
             lastProject.reset();
             QFile::remove(copy);
             settle();
             const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
             const auto start = std::chrono::steady_clock::now();
             const bool copied = runProgram(QStringLiteral("cp"), {source, copy}).has_value();
             const auto out = copied ? runProgram(QStringLiteral("sha256sum"), {copy}) : std::nullopt;
             m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
             m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
             return out && out->startsWith(digest.toLatin1());
         },
         {}},
    }};

    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < sides.size(); ++k) {
            Side& side = sides[(size_t(round) + k) % sides.size()];
            Measurement m;
            if (!side.run(m)) {
                std::fprintf(stderr, "%s failed in round %d\n", side.name, round + 1);
                return 1;
            }
            side.runs.push_back(m);
            std::printf("round %d  %-26s %7.3f s  (cpu %.3f s)\n", round + 1, side.name, m.wall, m.cpu);
            std::fflush(stdout);
        }
    }
    if (lastProject)
        store.deleteProject(*lastProject);
    QFile::remove(copy);

    const auto summary = [](const Side& side) {
        std::vector<Measurement> runs = side.runs;
        std::sort(runs.begin(), runs.end(), [](const Measurement& a, const Measurement& b) { return a.wall < b.wall; });
        return std::pair {runs[runs.size() / 2], runs.front()};
    };
    std::printf("\n%-26s %10s %10s %14s\n", "side", "median s", "best s", "median cpu s");
    for (const Side& side : sides) {
        const auto [median, best] = summary(side);
        std::printf("%-26s %10.3f %10.3f %14.3f\n", side.name, median.wall, best.wall, median.cpu);
    }
    const auto [oursMedian, oursBest] = summary(sides[0]);
    const auto [peerMedian, peerBest] = summary(sides[1]);
    const auto [refMedian, refBest] = summary(sides[2]);
    std::printf("\nours / like-for-like peer: median %.2f, best %.2f (goal <= 1.1)\n", oursMedian.wall / peerMedian.wall,
                oursBest.wall / peerBest.wall);
    std::printf("ours / cp + sha256sum:     median %.2f, best %.2f\n", oursMedian.wall / refMedian.wall,
                oursBest.wall / refBest.wall);
    return 0;
}
