// Attaching a 1 GiB camera original to a project (write-ahead record, verified
// copy through a temporary, digest of the copy, move into place, index commit)
// against `cp` of the same file followed by `sha256sum` of the copy, in the
// same run on the same page-cached source. The ratio printed at the end is our
// best time divided by theirs (goal: at most 1.3).
//
// The attachment flushes its verified copy to storage before moving it into
// place (so a power loss cannot leave a torn original behind a committed
// index); `cp` does not. Both sides write to the same file system.

#include "../BenchFiles.h"
#include "base/FileDigest.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;

QTemporaryDir* g_dir = nullptr;
QString g_source;
QString g_digest;
double g_bestOurs = std::numeric_limits<double>::infinity();
double g_bestTheirs = std::numeric_limits<double>::infinity();

struct Run {
    bool done = false;
    QString failure;
    QEventLoop* loop = nullptr;
};

QCoro::Task<void> drive(QCoro::Task<void> task, std::shared_ptr<Run> run)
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

// Runs the task on this thread's event loop until it finishes.
QString runToCompletion(QCoro::Task<void> task)
{
    auto run = std::make_shared<Run>();
    QEventLoop loop;
    run->loop = &loop;
    auto driver = drive(std::move(task), run);
    if (!run->done)
        loop.exec();
    run->loop = nullptr;
    return run->failure;
}

void BM_AttachOriginal(benchmark::State& state)
{
    kavro::ProjectStore::Options options;
    options.settings = std::make_shared<kavro::InMemorySettingsStore>();
    options.homePath = g_dir->path();
    kavro::ProjectStore store(g_dir->filePath(QStringLiteral("store")), options);
    store.setAccount(QStringLiteral("bench"));
    for (auto _ : state) {
        const QUuid project = store.createProject(QStringLiteral("Bench"), QStringLiteral("Script"));
        const QUuid capture = QUuid::createUuid();
        store.beginRecording(project, capture);
        const kavro::KavroCollectedOriginal original{QStringLiteral("bench"), project, capture, g_source, kFileSize,
                                                     g_digest};

        const auto start = std::chrono::steady_clock::now();
        const QString failure = runToCompletion(store.attachCollectedOriginal(original, project));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!failure.isEmpty()) {
            state.SkipWithError(failure.toStdString().c_str());
            return;
        }
        g_bestOurs = std::min(g_bestOurs, seconds);
        store.deleteProject(project);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CpThenSha256sum(benchmark::State& state)
{
    const QString copy = g_dir->filePath(QStringLiteral("cp-copy.mov"));
    for (auto _ : state) {
        QFile::remove(copy);
        const auto start = std::chrono::steady_clock::now();
        QProcess cp;
        cp.start(QStringLiteral("cp"), {g_source, copy});
        QProcess sum;
        const bool copied = cp.waitForFinished(-1) && cp.exitCode() == 0;
        if (copied) {
            sum.start(QStringLiteral("sha256sum"), {copy});
            sum.waitForFinished(-1);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (!copied || sum.exitCode() != 0
            || QString::fromLatin1(sum.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0) != g_digest) {
            state.SkipWithError("cp or sha256sum failed");
            return;
        }
        g_bestTheirs = std::min(g_bestTheirs, seconds);
    }
    QFile::remove(copy);
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_CpThenSha256sum)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_AttachOriginal)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    g_dir = &dir;
    g_source = dir.filePath(QStringLiteral("source.mov"));
    if (!kavro::bench::writeRandomFile(g_source, kFileSize, 7)) {
        std::fprintf(stderr, "could not write the source\n");
        return 1;
    }
    g_digest = kavro::fileSHA256Hex(g_source); // also brings the source into the page cache

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_bestOurs < std::numeric_limits<double>::infinity() && g_bestTheirs < std::numeric_limits<double>::infinity())
        std::printf("best attach %.3f s, best cp + sha256sum %.3f s, ratio %.2f (goal <= 1.3)\n", g_bestOurs,
                    g_bestTheirs, g_bestOurs / g_bestTheirs);
    return 0;
}
