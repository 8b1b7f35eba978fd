#pragma once

// The recognizer's audio front end: the log-mel spectrogram the model was
// trained on, computed from 16 kHz mono float samples.
//
// The input is the samples followed by 30 s of zeros. Each frame is a 400-point
// periodic Hann window every 160 samples, centred (the signal is reflected
// 200 samples at its start), the power of FFT bins 0…200, the last frame
// dropped; so n samples give (n + 480,000) / 160 frames. The 80 mel filters
// come from the model file. Values are log10(max(mel, 1e-10)), clamped to at
// least the maximum over the whole input less 8, then scaled as (x + 4) / 4.
//
// Memory stays flat however long the audio is: `maximum` runs once over the
// input, then `window` computes any 3,000 frames on demand. `whole` computes
// everything at once for short inputs.
//
// Non-finite samples are read as silence; samples beyond ±1e6 (a million
// times full scale) are clamped, so the features are always finite.
//
// Blocking and thread-safe: one instance may serve several workers at once.

#include "base/CancellationToken.h"
#include "base/Error.h"

#include <QtCore/QString>
#include <QtCore/QVector>

#include <memory>
#include <span>

namespace kavro {

class MovieAudioReader;

// The filterbank does not have the front end's shape or holds non-finite values.
class WhisperMelError : public Error {
public:
    explicit WhisperMelError(QString detail);
};

// Samples read by position. `read` is only asked for ranges inside 0…count().
class WhisperSamples {
public:
    virtual ~WhisperSamples() = default;
    virtual qint64 count() = 0;
    virtual void read(qint64 start, qint64 count, float* out) = 0;
};

// Samples already in memory (not copied: they must outlive the object).
class WhisperMemorySamples : public WhisperSamples {
public:
    explicit WhisperMemorySamples(std::span<const float> samples) : m_samples(samples) {}
    qint64 count() override { return qint64(m_samples.size()); }
    void read(qint64 start, qint64 count, float* out) override;

private:
    std::span<const float> m_samples;
};

// The 16 kHz mono work file, read through MovieAudioReader one buffer at a
// time. Reading forward continues the open reader; reading before its
// position opens the file again. The sample count is found by one pass on
// first use. Throws MovieAudioReaderError or CancellationError.
class WhisperWorkFileSamples : public WhisperSamples {
public:
    explicit WhisperWorkFileSamples(QString path, CancellationToken cancellation = {});
    ~WhisperWorkFileSamples() override;
    qint64 count() override;
    void read(qint64 start, qint64 count, float* out) override;

private:
    void reopen();
    bool nextBuffer();

    QString m_path;
    CancellationToken m_cancellation;
    qint64 m_count = -1;
    std::unique_ptr<MovieAudioReader> m_reader;
    QVector<float> m_buffer;   // the reader's current buffer
    qint64 m_bufferStart = 0;  // position of m_buffer[0]
};

class WhisperMel {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int fftSize = 400;
    static constexpr int hopLength = 160;
    static constexpr int binCount = fftSize / 2 + 1;
    static constexpr int melCount = 80;
    static constexpr int windowFrames = 3000;
    static constexpr qint64 paddingSamples = qint64(sampleRate) * 30;
    static constexpr float floorPower = 1e-10f;
    static constexpr float dynamicRange = 8.0f;
    static constexpr float clampedSample = 1e6f;

    // `filters`: melCount × binCount weights, filter by filter. Throws WhisperMelError.
    explicit WhisperMel(QVector<float> filters);

    // Frames of `sampleCount` samples (with the 30 s of zeros, last frame dropped).
    static qint64 frameCount(qint64 sampleCount);

    // The first pass: the largest log10 mel value of the whole input.
    float maximum(WhisperSamples& samples, const CancellationToken& cancellation = {}) const;

    // windowFrames frames starting at frame `offset` (≥ 0), scaled with the
    // input's `maximum`, as melCount rows of windowFrames values. Frames past
    // the input's last continue its trailing zeros.
    QVector<float> window(WhisperSamples& samples, qint64 offset, float maximum,
                          const CancellationToken& cancellation = {}) const;

    // Every frame of a short input at once: melCount rows of frameCount(n) values.
    QVector<float> whole(std::span<const float> samples) const;

private:
    struct Work;
    // Unscaled log10 mel values of frames [first, first + count), frame-major
    // (melCount per frame), into `out`.
    void logFrames(WhisperSamples& samples, qint64 first, qint64 count, float* out, Work& work,
                   const CancellationToken& cancellation) const;

    QVector<float> m_filters;
    // Each filter's non-zero bins: [m_firstBin, m_endBin).
    int m_firstBin[melCount];
    int m_endBin[melCount];
};

} // namespace kavro
