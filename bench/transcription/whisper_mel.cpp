// The recognizer's log-mel spectrogram of a 10-minute 16 kHz signal against
// the same computation by the numpy reference script on the same samples, in
// the same run:
//
//   ours:    WhisperMel as the recognizer uses it: the pass for the maximum,
//            then every 3,000-frame window of the input, one after the other
//   theirs:  src/transcription/tests/data/whisper_mel_reference.py mel
//            (numpy.fft.rfft in double precision over all frames at once); the
//            script times its own computation, without Python's start-up or
//            file reading
//
// The sides take turns round by round, in a rotated order. Also printed, not
// compared: ours computing every frame at once (WhisperMel::whole).
//
// Usage: bench_whisper_mel [rounds]   (default 5)
// Prints each run, the median and best wall time of each side, and the ratio
// of ours to numpy's (goal: at most 1.0).

#include "testing/WhisperTestModel.h"
#include "transcription/WhisperMel.h"
#include "../BenchFiles.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

using kavro::bench::cpuSeconds;
using kavro::bench::Measurement;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QString python = kavro::testing::pythonWithNumpy();
    if (python.isEmpty()) {
        std::fprintf(stderr, "python3 with numpy is missing (python3-numpy)\n");
        return 1;
    }
    const QString script = QStringLiteral(KAVRO_SOURCE_DIR "/src/transcription/tests/data/whisper_mel_reference.py");

    // Speech-like input: tones gliding under noise, bursts and pauses.
    constexpr int rate = kavro::WhisperMel::sampleRate;
    std::vector<float> samples(size_t(600) * rate);
    std::mt19937 random(84);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / rate;
        const double envelope = std::fmod(t, 3.0) < 2.2 ? 0.4 : 0.0;
        const double hz = 180 + 120 * std::sin(t * 1.7);
        samples[i] = float(envelope * std::sin(2 * std::numbers::pi * hz * t)) + noise(random);
    }
    QTemporaryDir dir;
    const QString in = dir.filePath("samples.f32");
    const QString out = dir.filePath("mel.f64");
    {
        QFile file(in);
        if (!file.open(QIODevice::WriteOnly)
            || file.write(reinterpret_cast<const char*>(samples.data()), qint64(samples.size() * 4))
                   != qint64(samples.size() * 4))
            return 1;
    }

    const kavro::WhisperMel mel(kavro::testing::slaneyMelFilters());
    const qint64 frames = kavro::WhisperMel::frameCount(qint64(samples.size()));
    const auto measureOurs = [&](Measurement& m) {
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto start = std::chrono::steady_clock::now();
        kavro::WhisperMemorySamples source(samples);
        const float maximum = mel.maximum(source);
        double checksum = 0;
        for (qint64 offset = 0; offset < frames; offset += kavro::WhisperMel::windowFrames)
            checksum += mel.window(source, offset, maximum)[0];
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        return std::isfinite(checksum);
    };
    const auto measureNumpy = [&](Measurement& m) {
        const auto printed = kavro::bench::runProgram(python, {script, QStringLiteral("mel"), in, out});
        if (!printed)
            return false;
        const QList<QByteArray> fields = printed->trimmed().split(' ');
        if (fields.size() != 2)
            return false;
        m.wall = fields[0].toDouble();
        m.cpu = fields[1].toDouble();
        return m.wall > 0;
    };
    const char* names[2] = {"WhisperMel (ours)", "numpy reference"};
    const std::function<bool(Measurement&)> runs[2] = {measureOurs, measureNumpy};
    std::vector<Measurement> results[2];
    if (!kavro::bench::runAlternatingRounds(rounds, names, runs, results))
        return 1;

    const auto start = std::chrono::steady_clock::now();
    const QVector<float> whole = mel.whole(samples);
    std::printf("\nours, every frame at once: %.3f s (%lld frames)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                static_cast<long long>(whole.size() / kavro::WhisperMel::melCount));
    kavro::bench::printRoundRatios("wall time ours / numpy", kavro::bench::reportMedians(names, results), "at most 1.0");
    return 0;
}
