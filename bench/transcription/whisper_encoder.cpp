// The speech model's encoder on one 30 s window, against cblas_sgemm alone on
// the same matrix shapes, in the same run:
//
//   ours:    WhisperModel::encode on a model generated with the "small.en"
//            encoder dimensions (state 768, 12 heads, 12 layers, audio
//            context 1,500; float16 in the file, float32 once loaded; random
//            weights). The decoder has one layer only, to spare memory: it
//            takes no part in the encoder.
//   sgemm:   the encoder's products alone (both convolutions as im2col, per
//            layer the four attention projections, per head the scores and
//            the weighted values, the two MLP products), with the same
//            OpenBLAS threads, on buffers written before timing.
//
// The sides take turns round by round. Run it under `taskset -c 0,1` for two
// cores and without for all.
//
// Usage: bench_whisper_encoder [rounds]   (default 5)
// Prints each run, the median and best wall time of each side, and the ratio
// of ours to the products' (goal: at most 1.25).

#include "testing/WhisperTestModel.h"
#include "transcription/WhisperModel.h"
#include "../BenchFiles.h"
#include "EncoderProducts.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using kavro::bench::cpuSeconds;
using kavro::bench::Measurement;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    kavro::testing::WhisperTestModelSpec spec = kavro::testing::WhisperTestModelSpec::smallEn();
    spec.textLayers = 1;
    QTemporaryDir dir;
    const QString path = dir.filePath("model.bin");
    std::printf("generating the model...\n");
    kavro::testing::writeWhisperTestModel(path, spec);
    const kavro::WhisperModel model = kavro::WhisperModel::load(path);
    std::printf("OpenBLAS threads: %d\n", openblas_get_num_threads());

    const int d = spec.audioState, ctx = spec.audioContext, frames = 2 * ctx, heads = spec.audioHeads;
    const int mels = 80;
    std::vector<float> mel(size_t(mels) * frames);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : mel)
        v = value(random);

    kavro::bench::EncoderProducts encoderProducts(d, ctx, frames, heads, mels, spec.audioLayers, random);
    const auto products = [&] { encoderProducts.run(); };

    const auto measureOurs = [&](Measurement& m) {
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<float> encoded = model.encode(mel);
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        return std::isfinite(encoded[0]) && std::isfinite(encoded.back());
    };
    const auto measureProducts = [&](Measurement& m) {
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        products();
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        return true;
    };
    // One of each before timing: OpenBLAS's threads and buffers start up.
    Measurement warm;
    measureOurs(warm);
    measureProducts(warm);

    const char* names[2] = {"encoder (ours)", "cblas_sgemm alone"};
    const std::function<bool(Measurement&)> runs[2] = {measureOurs, measureProducts};
    std::vector<Measurement> results[2];
    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;
    kavro::bench::printRoundRatios("wall time ours / products", kavro::bench::reportMedians(names, results), "at most 1.25");
    return 0;
}
