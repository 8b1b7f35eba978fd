/*
 * Forwards what a camera backend delivers into a LiveMovieWriter and counts what passed through.
 * Video frames go to appendVideo unchanged. Audio is re-described as a LivePcmFormat, in which
 * only the float32 sample type is flagged as floating point.
 */
#pragma once

#include "media/LiveMovieWriter.h"
#include "platform/CameraBackend.h"

#include <QtMultimedia/QVideoFrame>

#include <atomic>

namespace kavro::testing {

// Hands what a camera backend delivers to a movie writer, as the capture
// driver does.
class MovieWriterSink final : public CameraFrameSink {
public:
    explicit MovieWriterSink(LiveMovieWriter& writer)
        : m_writer(writer)
    {
    }

    void videoFrame(const QVideoFrame& frame, qint64 timestampUs) override
    {
        ++videoFrames;
        m_writer.appendVideo(frame, timestampUs);
    }
    void audioSamples(const QByteArray& samples, const CaptureAudioFormat& format, qint64 timestampUs) override
    {
        // This counts bytes, not samples or frames.
        audioBytes += samples.size();
        m_writer.appendAudio(samples,
                             LivePcmFormat{format.sampleRate, format.channels,
                                           format.sampleType == CaptureAudioFormat::SampleType::float32},
                             timestampUs);
    }

    // Both counters are atomic, so they can be read from a thread other than the one delivering
    // frames.
    std::atomic<qint64> videoFrames{0};
    std::atomic<qint64> audioBytes{0};

private:
    LiveMovieWriter& m_writer;
};

} // namespace kavro::testing
