// Measuring a recording: the probe, then one pass over the first audio track
// that closes a level every video frame.
#include "autoedit/PhoneSilenceAnalyzer.h"

#include "base/Async.h"
#include "media/MediaProbe.h"
#include "media/MovieAudioReader.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

const QString kAnalysisFailed = QStringLiteral("Audio analysis failed.");
const QString kFormatRejected = QStringLiteral("The audio reader rejected this format.");

// The shortest pause in the audio that is filled with digital silence:
// 81 samples at 16 kHz, about 5 ms, the same rule transcription uses.
constexpr qint64 kGapSamples = 81;
constexpr qint64 kGapRate = 16000;

// Accumulates mono samples and closes a level each time the running sample
// count passes a frame boundary. A sample that carries the count over a
// boundary belongs to the frame it closes: at 48 kHz and 30 fps the first
// level covers samples 1…1,600.
class LevelCounter {
public:
    explicit LevelCounter(double samplesPerFrame)
        : m_samplesPerFrame(samplesPerFrame)
    {
        m_closeAt = firstClosing();
    }

    qint64 count() const { return m_count; }

    void add(float mono)
    {
        m_count += 1;
        m_inFrame += 1;
        m_sum += double(mono * mono);
        if (m_count >= m_closeAt)
            close();
    }

    // `samples` of digital silence, without a loop per sample.
    void addSilence(qint64 samples)
    {
        while (samples > 0) {
            const qint64 need = m_closeAt - m_count;
            if (need > samples) {
                m_count += samples;
                m_inFrame += samples;
                return;
            }
            m_count += need;
            m_inFrame += need;
            samples -= need;
            close();
        }
    }

    QList<float> finish()
    {
        if (m_inFrame >= 1)
            append();
        return std::move(m_levels);
    }

private:
    qint64 frameOf(qint64 count) const { return qint64(std::trunc(double(count) / m_samplesPerFrame)); }

    // The smallest count whose frame index passes the current one.
    qint64 firstClosing() const
    {
        qint64 x = std::max(m_count + 1, qint64(std::floor(double(m_frame + 1) * m_samplesPerFrame)) - 2);
        while (x > m_count + 1 && frameOf(x - 1) > m_frame)
            --x;
        while (frameOf(x) <= m_frame)
            ++x;
        return x;
    }

    void append()
    {
        if (m_levels.size() >= PhoneSilenceAnalyzer::maximumLevels)
            throw PhoneSilenceAnalyzer::AnalysisError::reader(kAnalysisFailed);
        const double rms = std::sqrt(m_sum / double(m_inFrame));
        m_levels.append(float(std::clamp(20 * std::log10(std::max(rms, 1e-7)) + 60, 0.0, 60.0)));
    }

    void close()
    {
        append();
        m_frame = frameOf(m_count);
        m_inFrame = 0;
        m_sum = 0;
        m_closeAt = firstClosing();
    }

    double m_samplesPerFrame;
    qint64 m_count = 0;   // samples so far
    qint64 m_frame = 0;   // index of the frame being filled
    qint64 m_inFrame = 0; // samples in it
    double m_sum = 0;     // their sum of squares
    qint64 m_closeAt = 1;
    QList<float> m_levels;
};

PhoneSilenceAnalyzer::AnalysisError readerError(const MovieAudioReaderError& error)
{
    if (error.kind() == MovieAudioReaderError::Kind::unsupportedFormat)
        return PhoneSilenceAnalyzer::AnalysisError::reader(kFormatRejected);
    return PhoneSilenceAnalyzer::AnalysisError::reader(error.underlying().isEmpty() ? kAnalysisFailed
                                                                                    : error.underlying());
}

} // namespace

PhoneSilenceAnalyzer::AnalysisError::AnalysisError(Kind kind, QString sentence)
    : Error(std::move(sentence))
    , m_kind(kind)
{
}

PhoneSilenceAnalyzer::AnalysisError PhoneSilenceAnalyzer::AnalysisError::reader(QString sentence)
{
    return AnalysisError(Kind::reader, std::move(sentence));
}

PhoneSilenceAnalyzer::AnalysisError PhoneSilenceAnalyzer::AnalysisError::noVideo()
{
    return AnalysisError(Kind::noVideo, QStringLiteral("This file has no video track."));
}

PhoneSilenceAnalysis PhoneSilenceAnalyzer::analyze(const QString& path, double fps, double duration,
                                                   const CancellationToken& cancellation)
{
    try {
        MovieAudioReader reader(path, {0, 0, std::nullopt, cancellation});
        std::optional<LevelCounter> counter;
        qint64 rate = 0;
        MovieAudioBuffer buffer;
        while (reader.read(buffer)) {
            if (buffer.channels < 1 || buffer.sampleRate < 1)
                continue;
            if (!counter) {
                rate = buffer.sampleRate;
                counter.emplace(std::max(double(rate) / fps, 1.0));
            }
            // Samples go where the movie plays them: a pause before this
            // buffer (a late start, a gap) is digital silence, up to the
            // movie's end.
            if (std::isfinite(buffer.time) && buffer.time > 0) {
                const double until = std::min(duration, buffer.time);
                const qint64 target = qint64(std::min(std::floor(until * double(rate)), 9.0e15));
                const qint64 gap = target - counter->count();
                if (gap > 0 && gap * kGapRate >= kGapSamples * rate)
                    counter->addSilence(gap);
            }
            const int channels = buffer.channels;
            const float* sample = buffer.samples;
            for (qint64 i = 0; i < buffer.frames; ++i, sample += channels) {
                float sum = 0;
                for (int c = 0; c < channels; ++c)
                    sum += sample[c];
                counter->add(sum / float(channels));
            }
        }
        return {fps, counter ? counter->finish() : QList<float>()};
    } catch (const MovieAudioReaderError& error) {
        if (error.kind() == MovieAudioReaderError::Kind::noAudio)
            throw AnalysisError::reader(kAnalysisFailed);
        throw readerError(error);
    }
}

double PhoneSilenceAnalyzer::measuringFrameRate(double probedFrameRate)
{
    const float rate = float(probedFrameRate);
    return rate > 0 && std::isfinite(rate) ? double(rate) : 30.0;
}

QCoro::Task<PhoneSilenceAnalysis> PhoneSilenceAnalyzer::measure(QString path, CancellationToken cancellation)
{
    MediaProbeResult probe;
    bool noVideo = false;
    try {
        QCoro::Task<MediaProbeResult> probing = probePlayableMovieOffMain(path);
        probe = co_await probing;
    } catch (const MediaProbeError& error) {
        if (error.kind() != MediaProbeError::Kind::noVideoTrack)
            throw;
        noVideo = true;
    }
    if (noVideo)
        throw AnalysisError::noVideo();
    cancellation.throwIfCancelled();

    const double fps = measuringFrameRate(probe.frameRate);
    const double duration = probe.duration;

    if (!probe.hasAudio()) {
        // Nothing to cut: every frame is as loud as can be.
        const double frames = std::isfinite(fps * duration) ? std::round(fps * duration) : 1.0;
        if (frames > double(maximumLevels))
            throw AnalysisError::reader(kAnalysisFailed);
        co_return PhoneSilenceAnalysis{fps, QList<float>(std::max<qint64>(1, qint64(frames)), 60.0f)};
    }

    auto job = [path, fps, duration, cancellation] { return analyze(path, fps, duration, cancellation); };
    QCoro::Task<PhoneSilenceAnalysis> reading = runOnWorker(job);
    PhoneSilenceAnalysis analysis = co_await reading;
    co_return analysis;
}

} // namespace kavro
