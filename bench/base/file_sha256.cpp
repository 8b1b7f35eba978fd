// SHA-256 of a 1 GiB file: fileSHA256Hex against `openssl dgst -sha256` of the
// same file in the same run. The file is created in a temporary folder, read
// once to bring it into the page cache, and removed at the end; both sides are
// then timed on the same cached file, so the comparison is of hashing and
// reading, not of the disk. The ratio printed at the end is our throughput
// divided by OpenSSL's (goal: at least 0.9).

#include "../BenchFiles.h"
#include "base/FileDigest.h"

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

constexpr qint64 kFileSize = qint64(1) << 30;

QString g_path;
QString g_expected;
double g_bestOurs = 0;    // bytes per second, best iteration
double g_bestOpenSsl = 0; // bytes per second, best iteration

QString openSslDigest(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), path});
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        return {};
    // "-r" prints "<hex> *<path>".
    return QString::fromLatin1(process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

template <typename F>
void timeIt(benchmark::State& state, double& best, F&& hash)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const QString digest = hash();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (digest != g_expected) {
            state.SkipWithError("digest differs");
            return;
        }
        best = std::max(best, double(kFileSize) / seconds);
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_FileSHA256Hex(benchmark::State& state)
{
    timeIt(state, g_bestOurs, [] { return kavro::fileSHA256Hex(g_path); });
}

void BM_OpenSslDgst(benchmark::State& state)
{
    timeIt(state, g_bestOpenSsl, [] { return openSslDigest(g_path); });
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return EXIT_FAILURE;
    }
    g_path = dir.filePath(QStringLiteral("one-gibibyte.bin"));
    if (!kavro::bench::writeRandomFile(g_path, kFileSize, 42)) {
        std::fprintf(stderr, "cannot write the test file\n");
        return EXIT_FAILURE;
    }
    // Warm the page cache and learn the digest both sides must produce.
    g_expected = kavro::fileSHA256Hex(g_path);
    if (openSslDigest(g_path) != g_expected) {
        std::fprintf(stderr, "openssl is missing or disagrees with fileSHA256Hex\n");
        return EXIT_FAILURE;
    }

    // Alternate the two so that neither always runs on a warmer machine.
    for (int round = 0; round < 3; ++round) {
        benchmark::RegisterBenchmark("fileSHA256Hex/1GiB", BM_FileSHA256Hex)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("openssl_dgst_sha256/1GiB", BM_OpenSslDgst)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (g_bestOurs > 0 && g_bestOpenSsl > 0) {
        std::printf("\nbest throughput: fileSHA256Hex %.0f MiB/s, openssl dgst %.0f MiB/s, ratio %.3f (goal >= 0.9)\n",
                    g_bestOurs / (1 << 20), g_bestOpenSsl / (1 << 20), g_bestOurs / g_bestOpenSsl);
    }
    QFile::remove(g_path);
    return EXIT_SUCCESS;
}
