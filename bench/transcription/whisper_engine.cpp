// The whole speech engine (KavroWhisperEngine) on a model generated with the
// "small.en" dimensions (state 768, 12 heads, 12 encoder and 12 decoder
// layers, the full vocabulary; float16 in the file; random weights) over
// 5 minutes of 16 kHz audio (noise written by ffmpeg), each window decoded
// once (fallback off) with at most 224 tokens. Random weights rarely end a
// window early, so this costs about what real decoding at its longest costs.
//
// Against it, in the same run: cblas_sgemm/cblas_sgemv alone doing the same
// matrix products for the windows and tokens the engine reported (per window
// the encoder's products and the cross-attention keys and values; per token
// fed every decoder layer's projections, cross-attention over the window and
// MLP, and the logits for sampled tokens), on buffers written before timing.
//
// Run it under `taskset -c 0,1` for two cores.
// Usage: bench_whisper_engine [seconds of audio] [model seed] [fallback]
// (default 300 s, seed 1, fallback off)
// Prints the real-time factor (wall time over audio time; goal at most 0.5)
// and the ratio of the engine's wall time to the products' (goal at most 1.5).

#include "testing/WhisperTestModel.h"
#include "transcription/KavroWhisperEngine.h"
#include "../BenchFiles.h"
#include "EncoderProducts.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using kavro::bench::cpuSeconds;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 300.0;
    const quint32 seed = argc > 2 ? quint32(std::strtoul(argv[2], nullptr, 10)) : 1;
    // "fallback": the decoding's own fallback through five higher
    // temperatures (a window of random weights fails every attempt), the
    // products alone are then not comparable.
    const bool fallback = argc > 3 && std::strcmp(argv[3], "fallback") == 0;

    kavro::testing::WhisperTestModelSpec spec = kavro::testing::WhisperTestModelSpec::smallEn();
    spec.seed = seed;
    QTemporaryDir dir;
    const QString path = dir.filePath(kavro::kavroSpeechModelFileName);
    std::printf("generating the model...\n");
    kavro::testing::writeWhisperTestModel(path, spec);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 1;
    QCryptographicHash sha1(QCryptographicHash::Sha1), sha256(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        const QByteArray block = file.read(1 << 20);
        sha1.addData(block);
        sha256.addData(block);
    }
    const qint64 size = file.size();
    file.close();

    const QString audio = dir.filePath("audio.caf");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "anoisesrc=r=16000:a=0.1:c=pink:seed=3", "-t", QString::number(seconds), "-ac", "1",
                            "-c:a", "pcm_f32le", "-f", "caf", audio});
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        std::printf("ffmpeg failed: %s\n", ffmpeg.readAllStandardError().constData());
        return 1;
    }

    kavro::KavroWhisperEngine engine(kavro::kavroSpeechModelManifest(
        "https://models.invalid/x", QString::fromLatin1(sha1.result().toHex()), QString::number(size)));
    engine.load({dir.path(), {{QString::fromLatin1(kavro::kavroSpeechModelFileName),
                               QString::fromLatin1(sha256.result().toHex())}}});
    std::printf("OpenBLAS threads: %d\n", openblas_get_num_threads());

    kavro::DecodingOptions options;
    options.temperatureFallbackCount = fallback ? 5 : 0;
    qint64 polls = 0;
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    const QList<kavro::RecognitionResult> results = engine.transcribe(audio, options, [&] {
        ++polls;
        return false;
    });
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double oursCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    const auto work = engine.lastWork();
    // The stop check is asked once before each window, twice before the
    // first, and once before every sampled token.
    const qint64 sampled = polls - work.windows - 2;
    int words = 0;
    for (const auto& result : results)
        for (const auto& segment : result.segments)
            words += int(segment.words.size());
    std::printf("engine: %.2f s wall, %.2f s cpu; %d windows, %lld tokens sampled, %lld fed for timings, %d words\n",
                ours, oursCpu, work.windows, static_cast<long long>(sampled),
                static_cast<long long>(work.alignmentTokens), words);
    // What was recognized, so runs of different builds can be compared: the
    // segments' times and the words' texts and times (to the microsecond);
    // probabilities are left out, they move with the order of additions.
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const auto& result : results) {
        for (const auto& segment : result.segments) {
            digest.addData(QByteArray::number(segment.start, 'f', 6) + ' ' + QByteArray::number(segment.end, 'f', 6));
            for (const auto& word : segment.words)
                digest.addData(word.text.toUtf8() + ' ' + QByteArray::number(word.start, 'f', 6) + ' ' +
                               QByteArray::number(word.end, 'f', 6));
        }
    }
    std::printf("results digest: %s\n", digest.result().toHex().left(16).constData());

    // The same products alone.
    const int d = 768, ctx = 1500, frames = 3000, heads = 12, dh = d / heads, mels = 80, layers = 12;
    const int vocabulary = 51864;
    std::mt19937 random(5);
    const auto filled = [&](size_t count) { return kavro::bench::filledOperand(count, random); };
    kavro::bench::EncoderProducts encoderProducts(d, ctx, frames, heads, mels, layers, random);
    std::vector<float>& x = encoderProducts.x;
    // Per decoder layer its own weights, as the model reads them per token.
    std::vector<std::vector<float>> decoderSquare, decoderMlpIn, decoderMlpOut, crossK, crossV;
    for (int l = 0; l < layers; ++l) {
        decoderSquare.push_back(filled(size_t(6) * d * d));
        decoderMlpIn.push_back(filled(size_t(4) * d * d));
        decoderMlpOut.push_back(filled(size_t(4) * d * d));
        crossK.push_back(filled(size_t(ctx) * d));
        crossV.push_back(filled(size_t(ctx) * d));
    }
    std::vector<float> embedding = filled(size_t(vocabulary) * d);
    std::vector<float> logits(static_cast<size_t>(vocabulary));
    std::vector<float> token = filled(size_t(d)), token2 = filled(size_t(d)), wide = filled(size_t(4) * d);
    std::vector<float> row = filled(size_t(ctx));

    const auto window = [&] {
        encoderProducts.run();
        // The decoder's cross-attention keys and values of the window.
        for (int layer = 0; layer < layers; ++layer)
            for (int p = 0; p < 2; ++p)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, d, d, 1, x.data(), d,
                            decoderSquare[size_t(layer)].data(), d, 0, (p ? crossV : crossK)[size_t(layer)].data(), d);
    };
    const auto fed = [&](bool withLogits) {
        for (int layer = 0; layer < layers; ++layer) {
            const float* w = decoderSquare[size_t(layer)].data();
            // Self-attention query, key, value, output; cross query and output.
            for (int p = 0; p < 6; ++p)
                cblas_sgemv(CblasRowMajor, CblasNoTrans, d, d, 1, w + size_t(p) * d * d, d, token.data(), 1, 0,
                            token2.data(), 1);
            for (int h = 0; h < heads; ++h) {
                cblas_sgemv(CblasRowMajor, CblasNoTrans, ctx, dh, 1, crossK[size_t(layer)].data() + h * dh, d,
                            token.data() + h * dh, 1, 0, row.data(), 1);
                cblas_sgemv(CblasRowMajor, CblasTrans, ctx, dh, 1, crossV[size_t(layer)].data() + h * dh, d,
                            row.data(), 1, 0, token2.data() + h * dh, 1);
            }
            cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * d, d, 1, decoderMlpIn[size_t(layer)].data(), d, token.data(), 1,
                        0, wide.data(), 1);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, d, 4 * d, 1, decoderMlpOut[size_t(layer)].data(), 4 * d,
                        wide.data(), 1, 0, token2.data(), 1);
        }
        if (withLogits)
            cblas_sgemv(CblasRowMajor, CblasNoTrans, vocabulary, d, 1, embedding.data(), d, token2.data(), 1, 0,
                        logits.data(), 1);
    };
    const double cpu1 = cpuSeconds(RUSAGE_SELF);
    const auto start2 = std::chrono::steady_clock::now();
    for (int w = 0; w < work.windows; ++w)
        window();
    for (qint64 t = 0; t < sampled; ++t)
        fed(true);
    for (qint64 t = 0; t < work.alignmentTokens; ++t)
        fed(false);
    const double products = std::chrono::duration<double>(std::chrono::steady_clock::now() - start2).count();
    const double productsCpu = cpuSeconds(RUSAGE_SELF) - cpu1;
    std::printf("products alone: %.2f s wall, %.2f s cpu\n", products, productsCpu);
    std::printf("real-time factor: %.3f   goal: at most 0.5\n", ours / seconds);
    std::printf("ratio engine / products (wall): %.3f   goal: at most 1.5\n", ours / products);
    return 0;
}
