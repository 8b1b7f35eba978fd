// Delivering a 2 GiB export into a chosen folder (hash of the export, durable
// copy into a hidden temporary, hash of the copy, move to its name) against
// the chain of tools a person would use for the same result, in the same run
// on the same page-cached export:
//
//   ours:    KavroExportDestinationStore::deliver (Files destination)
//   theirs:  sha256sum EXPORT && cp EXPORT FOLDER/ && sync FOLDER/NAME
//            && sha256sum FOLDER/NAME
//
// Before each timed run the previous run's copy is deleted and every dirty
// page written back (sync), so no side pays for another's writeback. The
// sides take turns round by round, in a rotated order, so that drift in the
// machine's load falls on both.
//
// Usage: bench_export_delivery [rounds]   (default 5)
// Prints each run, the median and best wall time of each side, the CPU time
// of the median run, and the ratio of ours to the tools' (goal: at most 1.3).

#include "../BenchFiles.h"
#include "base/FileDigest.h"
#include "editor/KavroExportDestinationStore.h"
#include "platform/SettingsStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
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
using kavro::bench::runProgram;
using kavro::bench::settle;

constexpr qint64 kExportSize = 2LL << 30;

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
    const QString exportPath = dir.filePath(QStringLiteral("KavroVrel-bench.mp4"));
    if (!kavro::bench::writeRandomFile(exportPath, kExportSize, 11)) {
        std::fprintf(stderr, "could not write the export\n");
        return 1;
    }
    settle();                                                  // the export's own writeback is nobody's cost
    const QString digest = kavro::fileSHA256Hex(exportPath);  // also brings it into the page cache

    const QString folder = dir.filePath(QStringLiteral("Movies"));
    QDir().mkpath(folder);
    const QString copy = folder + QStringLiteral("/KavroVrel-bench.mp4");
    const QString account = QStringLiteral("bench");
    kavro::InMemorySettingsStore settings;
    kavro::KavroExportDestinationStore store(settings);
    store.bind(account);
    store.setFolder(folder);
    // The folder is checked off this thread; it answers through the event loop.
    while (store.folderCheck() != kavro::KavroExportDestinationStore::FolderCheck::none)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (!store.folder()) {
        std::fprintf(stderr, "the folder was refused\n");
        return 1;
    }

    const auto fresh = [&] {
        QFile::remove(copy);
        settle();
    };
    const auto deliverOurs = [&](Measurement& m) {
        fresh();
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const QString failure = kavro::bench::runToCompletion(store.deliver(exportPath, account));
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        if (!failure.isEmpty())
            std::fprintf(stderr, "deliver failed: %s\n", qPrintable(failure));
        return failure.isEmpty() && QFile(copy).size() == kExportSize;
    };
    const auto deliverWithTools = [&](Measurement& m) {
        fresh();
        const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = std::chrono::steady_clock::now();
        const auto before = runProgram(QStringLiteral("sha256sum"), {exportPath});
        const bool copied = before && runProgram(QStringLiteral("cp"), {exportPath, folder + QLatin1Char('/')})
            && runProgram(QStringLiteral("sync"), {copy});
        const auto after = copied ? runProgram(QStringLiteral("sha256sum"), {copy}) : std::nullopt;
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        return after && before->left(64) == digest.toLatin1() && after->left(64) == digest.toLatin1();
    };
    const char* names[2] = {"deliver (ours)", "sha256sum+cp+sync+sha"};
    const std::function<bool(Measurement&)> runs[2] = {deliverOurs, deliverWithTools};
    std::vector<Measurement> results[2];

    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;
    QFile::remove(copy);

    std::printf("\n%lld bytes a run\n", qlonglong(kExportSize));
    kavro::bench::printRoundRatios("wall time ours / tools", kavro::bench::reportMedians(names, results), "at most 1.3");
    return 0;
}
