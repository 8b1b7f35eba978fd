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

    kavro::testing::WhisperTestModelSpec spec;
    spec.audioContext = 1500;
    spec.audioState = spec.textState = 768;
    spec.audioHeads = spec.textHeads = 12;
    spec.audioLayers = 12;
    spec.textLayers = 1;
    spec.float16 = true;
    QTemporaryDir dir;
    const QString path = dir.filePath("model.bin");
    std::printf("generating the model...\n");
    kavro::testing::writeWhisperTestModel(path, spec);
    const kavro::WhisperModel model = kavro::WhisperModel::load(path);
    std::printf("OpenBLAS threads: %d\n", openblas_get_num_threads());

    const int d = spec.audioState, ctx = spec.audioContext, frames = 2 * ctx, heads = spec.audioHeads;
    const int dh = d / heads, mels = 80;
    std::vector<float> mel(size_t(mels) * frames);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (float& v : mel)
        v = value(random);

    // The products' operands, written once so no fresh page is timed.
    const auto filled = [&](size_t count) {
        std::vector<float> v(count);
        for (float& x : v)
            x = value(random) * 0.05f;
        return v;
    };
    std::vector<float> w1 = filled(size_t(d) * mels * 3), cols1 = filled(size_t(mels) * 3 * frames);
    std::vector<float> out1 = filled(size_t(d) * frames);
    std::vector<float> w2 = filled(size_t(d) * d * 3), cols2 = filled(size_t(d) * 3 * ctx);
    std::vector<float> out2 = filled(size_t(d) * ctx);
    std::vector<float> x = filled(size_t(ctx) * d), y = filled(size_t(ctx) * d), wsq = filled(size_t(d) * d);
    std::vector<float> wmlp = filled(size_t(d) * 4 * d), hidden = filled(size_t(ctx) * 4 * d);
    std::vector<float> scores = filled(size_t(ctx) * ctx);

    const auto products = [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, d, frames, mels * 3, 1, w1.data(), mels * 3,
                    cols1.data(), frames, 0, out1.data(), frames);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, d, ctx, d * 3, 1, w2.data(), d * 3, cols2.data(), ctx,
                    0, out2.data(), ctx);
        for (int layer = 0; layer < spec.audioLayers; ++layer) {
            for (int p = 0; p < 4; ++p)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, d, d, 1, x.data(), d, wsq.data(), d, 0,
                            y.data(), d);
            for (int h = 0; h < heads; ++h) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, ctx, dh, 1, x.data() + h * dh, d,
                            y.data() + h * dh, d, 0, scores.data(), ctx);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, ctx, dh, ctx, 1, scores.data(), ctx,
                            y.data() + h * dh, d, 0, x.data() + h * dh, d);
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, 4 * d, d, 1, x.data(), d, wmlp.data(), d, 0,
                        hidden.data(), 4 * d);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, d, 4 * d, 1, hidden.data(), 4 * d, wmlp.data(),
                        4 * d, 0, y.data(), d);
        }
    };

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
    const double ratio = kavro::bench::reportMedians(names, results);
    std::printf("ratio ours / products (median wall): %.3f   goal: at most 1.25\n", ratio);
    return 0;
}
