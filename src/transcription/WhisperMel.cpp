/*
 * Turns 16 kHz samples into the scaled log-mel features declared in the header, a block of at most
 * 512 frames at a time. `logFrames` does the work: it reads a block's span of signal from a
 * `WhisperSamples` source, reflects the start, windows each frame, runs the shared FFTW plan and
 * applies each filter over its non-zero bins only. `maximum` runs it across the whole input once,
 * and `window` runs it again for any 3,000 frames, scaled with that maximum. Each call builds its
 * own `Work` scratch, so concurrent callers share only the plan and the filters.
 */
#include "transcription/WhisperMel.h"

#include "media/MovieAudioReader.h"

#include <fftw3.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <cmath>
#include <mutex>
#include <numbers>

namespace kavro {

namespace {

// Frames computed per block: bounds the scratch memory of every pass.
constexpr qint64 blockFrames = 512;

// Memory from fftwf_malloc, aligned as the plan expects of new arrays.
template <typename T>
struct FftwArray {
    // A null result throws `bad_alloc`, so `data` is never null in a live object; copying is
    // deleted so the memory is freed exactly once.
    explicit FftwArray(size_t count) : data(static_cast<T*>(fftwf_malloc(sizeof(T) * count)))
    {
        if (!data)
            throw std::bad_alloc();
    }
    ~FftwArray() { fftwf_free(data); }
    FftwArray(const FftwArray&) = delete;
    FftwArray& operator=(const FftwArray&) = delete;
    T* data;
};

// The one real-to-complex plan of the process. FFTW's planner is not
// thread-safe, so it runs once under a lock; executing the plan on new arrays
// is safe from any thread.
fftwf_plan sharedPlan()
{
    static std::mutex mutex;
    static fftwf_plan plan = nullptr;
    std::lock_guard lock(mutex);
    if (!plan) {
        // FFTW_MEASURE overwrites the arrays while it times candidate transforms, so planning uses
        // throwaway arrays of the right alignment rather than any caller's data.
        FftwArray<float> in(WhisperMel::fftSize);
        FftwArray<fftwf_complex> out(WhisperMel::binCount);
        plan = fftwf_plan_dft_r2c_1d(WhisperMel::fftSize, in.data, out.data, FFTW_MEASURE);
        if (!plan)
            throw std::runtime_error("FFTW could not plan the mel transform");
    }
    return plan;
}

const std::array<float, WhisperMel::fftSize>& hannWindow()
{
    static const auto window = [] {
        std::array<float, WhisperMel::fftSize> w{};
        // Periodic window: it divides by fftSize, not fftSize − 1, so w[0] is 0 and w[200] is
        // exactly 1.
        for (int k = 0; k < WhisperMel::fftSize; ++k)
            w[size_t(k)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / WhisperMel::fftSize));
        return w;
    }();
    return window;
}

float sanitized(float sample)
{
    if (!std::isfinite(sample))
        return 0.0f;
    return std::clamp(sample, -WhisperMel::clampedSample, WhisperMel::clampedSample);
}

float scaled(float logValue, float maximum)
{
    // With maximum 2.0 the floor is −6: a log value of −10 becomes (−6 + 4) / 4 = −0.5, and the
    // maximum itself becomes 1.5.
    return (std::max(logValue, maximum - WhisperMel::dynamicRange) + 4.0f) / 4.0f;
}

} // namespace

WhisperMelError::WhisperMelError(QString detail)
    : Error(QCoreApplication::translate("WhisperMel", "The speech model's mel filters cannot be used: %1").arg(detail))
{
}

void WhisperMemorySamples::read(qint64 start, qint64 count, float* out)
{
    // There is no bounds check here; callers must stay inside 0…count().
    std::copy_n(m_samples.begin() + start, count, out);
}

WhisperWorkFileSamples::WhisperWorkFileSamples(QString path, CancellationToken cancellation)
    : m_path(std::move(path)), m_cancellation(std::move(cancellation))
{
}

WhisperWorkFileSamples::~WhisperWorkFileSamples() = default;

void WhisperWorkFileSamples::reopen()
{
    MovieAudioReader::Options options;
    options.sampleRate = WhisperMel::sampleRate;
    options.channels = 1;
    options.cancellation = m_cancellation;
    // A fresh reader starts at sample 0; clearing the buffer makes the next `nextBuffer` add
    // nothing to the start position.
    m_reader = std::make_unique<MovieAudioReader>(m_path, options);
    m_buffer.clear();
    m_bufferStart = 0;
}

bool WhisperWorkFileSamples::nextBuffer()
{
    // The consumed buffer's length is added before it is replaced. Empty buffers are skipped, and
    // at the end `m_buffer` stays empty with `m_bufferStart` equal to the total read.
    m_bufferStart += m_buffer.size();
    m_buffer.clear();
    MovieAudioBuffer buffer;
    while (m_reader->read(buffer)) {
        if (buffer.frames > 0) {
            m_buffer = QVector<float>(buffer.samples, buffer.samples + buffer.frames);
            return true;
        }
    }
    return false;
}

qint64 WhisperWorkFileSamples::count()
{
    // −1 means not yet counted. The pass reads to the end, then drops the reader, so the next
    // `read` opens the file again.
    if (m_count < 0) {
        reopen();
        while (nextBuffer()) {
        }
        m_count = m_bufferStart;
        m_reader.reset();
    }
    return m_count;
}

void WhisperWorkFileSamples::read(qint64 start, qint64 count, float* out)
{
    // Going backwards needs a fresh reader read forward from 0; forward reads continue the open
    // one.
    if (!m_reader || start < m_bufferStart)
        reopen();
    while (count > 0) {
        const qint64 end = m_bufferStart + m_buffer.size();
        if (start >= end) {
            if (!nextBuffer()) {
                // Shorter than counted (the file changed): the rest reads as silence.
                std::fill_n(out, count, 0.0f);
                return;
            }
            continue;
        }
        // Copies the overlap of the request with the current buffer, then loops for the rest.
        const qint64 n = std::min(count, end - start);
        std::copy_n(m_buffer.constData() + (start - m_bufferStart), n, out);
        out += n;
        start += n;
        count -= n;
    }
}

struct WhisperMel::Work {
    Work() : in(fftSize), out(binCount) {}
    FftwArray<float> in;
    FftwArray<fftwf_complex> out;
    std::vector<float> signal;
    // Only indices 1…200 are used, holding samples 1…200 for positions −1…−200.
    float reflection[fftSize / 2 + 1] = {};
};

WhisperMel::WhisperMel(QVector<float> filters) : m_filters(std::move(filters))
{
    if (m_filters.size() != qsizetype(melCount) * binCount)
        throw WhisperMelError(QStringLiteral("%1 weights instead of %2 × %3").arg(m_filters.size()).arg(melCount).arg(binCount));
    for (int m = 0; m < melCount; ++m) {
        const float* row = m_filters.constData() + qsizetype(m) * binCount;
        int first = binCount;
        int end = 0;
        for (int b = 0; b < binCount; ++b) {
            if (!std::isfinite(row[b]))
                throw WhisperMelError(QStringLiteral("filter %1 holds a value that is not finite").arg(m));
            if (row[b] != 0.0f) {
                first = std::min(first, b);
                end = b + 1;
            }
        }
        // An all-zero filter leaves first = binCount and end = 0; the min makes its range empty
        // [0, 0).
        m_firstBin[m] = std::min(first, end);
        m_endBin[m] = end;
    }
    // The plan is built here so that a planning failure surfaces when the filters are loaded.
    sharedPlan();
}

qint64 WhisperMel::frameCount(qint64 sampleCount)
{
    // 16,000 samples give (16,000 + 480,000) / 160 = 3,100 frames; a negative count counts as
    // none, giving 3,000.
    return (std::max<qint64>(sampleCount, 0) + paddingSamples) / hopLength;
}

void WhisperMel::logFrames(WhisperSamples& samples, qint64 first, qint64 count, float* out, Work& work,
                           const CancellationToken& cancellation) const
{
    const fftwf_plan plan = sharedPlan();
    const auto& hann = hannWindow();
    const qint64 n = samples.count();

    // The reflected start: position -p reads sample p (1 ≤ p ≤ 200).
    const qint64 reflected = std::min<qint64>(fftSize / 2, n - 1);
    if (reflected > 0)
        samples.read(1, reflected, work.reflection + 1);

    for (qint64 done = 0; done < count; done += blockFrames) {
        cancellation.throwIfCancelled();
        const qint64 frames = std::min(blockFrames, count - done);
        // Signal positions [lo, lo + length) cover the block's frames.
        const qint64 lo = (first + done) * hopLength - fftSize / 2;
        const qint64 length = (frames - 1) * hopLength + fftSize;
        work.signal.assign(size_t(length), 0.0f);
        const qint64 readFrom = std::max<qint64>(lo, 0);
        // Positions at n and beyond keep the zeros from `assign`, which is the trailing padding
        // and anything after it.
        const qint64 readTo = std::min(lo + length, n);
        if (readTo > readFrom)
            samples.read(readFrom, readTo - readFrom, work.signal.data() + (readFrom - lo));
        // Position −p takes sample p while p ≤ reflected; further back stays zero.
        for (qint64 p = lo; p < 0 && p < lo + length; ++p)
            work.signal[size_t(p - lo)] = -p <= reflected ? work.reflection[-p] : 0.0f;
        // Cleaning runs after both the read and the reflection, so reflected samples are cleaned
        // too.
        for (float& s : work.signal)
            s = sanitized(s);

        for (qint64 f = 0; f < frames; ++f) {
            const float* frame = work.signal.data() + f * hopLength;
            for (int k = 0; k < fftSize; ++k)
                work.in.data[k] = frame[k] * hann[size_t(k)];
            fftwf_execute_dft_r2c(plan, work.in.data, work.out.data);
            float power[binCount];
            for (int b = 0; b < binCount; ++b)
                power[b] = work.out.data[b][0] * work.out.data[b][0] + work.out.data[b][1] * work.out.data[b][1];
            float* row = out + (done + f) * melCount;
            for (int m = 0; m < melCount; ++m) {
                const float* weights = m_filters.constData() + qsizetype(m) * binCount;
                float sum = 0.0f;
                for (int b = m_firstBin[m]; b < m_endBin[m]; ++b)
                    sum += weights[b] * power[b];
                // The floor keeps log10 away from zero, so every value is at least −10.
                row[m] = std::log10(std::max(sum, floorPower));
            }
        }
    }
}

float WhisperMel::maximum(WhisperSamples& samples, const CancellationToken& cancellation) const
{
    Work work;
    const qint64 total = frameCount(samples.count());
    std::vector<float> logs(size_t(blockFrames) * melCount);
    // Starts at −10, the smallest value `logFrames` yields. Since `frameCount` adds the padding,
    // total is always at least 3,000, so the loop always runs.
    float result = std::log10(floorPower);
    for (qint64 first = 0; first < total; first += blockFrames) {
        const qint64 frames = std::min(blockFrames, total - first);
        logFrames(samples, first, frames, logs.data(), work, cancellation);
        result = std::max(result, *std::max_element(logs.begin(), logs.begin() + frames * melCount));
    }
    return result;
}

QVector<float> WhisperMel::window(WhisperSamples& samples, qint64 offset, float maximum,
                                  const CancellationToken& cancellation) const
{
    Work work;
    std::vector<float> logs(size_t(windowFrames) * melCount);
    // A negative offset is treated as 0.
    logFrames(samples, std::max<qint64>(offset, 0), windowFrames, logs.data(), work, cancellation);
    QVector<float> result(qsizetype(windowFrames) * melCount);
    // Transposes frame-major logs into melCount rows of windowFrames values each.
    for (int f = 0; f < windowFrames; ++f)
        for (int m = 0; m < melCount; ++m)
            result[qsizetype(m) * windowFrames + f] = scaled(logs[size_t(f) * melCount + size_t(m)], maximum);
    return result;
}

QVector<float> WhisperMel::whole(std::span<const float> samples) const
{
    WhisperMemorySamples source(samples);
    Work work;
    const qint64 total = frameCount(qint64(samples.size()));
    std::vector<float> logs(size_t(total) * melCount);
    logFrames(source, 0, total, logs.data(), work, {});
    // The maximum comes from this input alone. `logs` is never empty, since total is at least
    // 3,000; the whole spectrogram is held in memory twice.
    const float maximum = *std::max_element(logs.begin(), logs.end());
    QVector<float> result(qsizetype(total) * melCount);
    for (qint64 f = 0; f < total; ++f)
        for (int m = 0; m < melCount; ++m)
            result[qsizetype(m) * total + f] = scaled(logs[size_t(f) * melCount + size_t(m)], maximum);
    return result;
}

} // namespace kavro
