/*
 * Generates test video frames and 16-bit PCM audio on demand from the same luma pattern and tone
 * the movie writer uses, so a capture pipeline can be fed without a device. Each output depends
 * only on the settings and an index: videoFrame fills a mapped QVideoFrame plane by plane,
 * audioSamples evaluates the tone at each sample time, and deliver interleaves both streams onto a
 * CameraFrameSink in time order with timestamps on the shared clock offset by startUs.
 */
#include "testing/SyntheticLiveSource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavro::testing {

namespace {

// Video-range BT.601 red.
constexpr std::uint8_t kRedY = 81;
constexpr std::uint8_t kRedCb = 90;
constexpr std::uint8_t kRedCr = 240;

} // namespace

SyntheticLiveSource::SyntheticLiveSource(SyntheticLiveSettings settings)
    : m_settings(std::move(settings))
{
}

qint64 SyntheticLiveSource::videoTimestamp(int index) const
{
    // Each timestamp is rounded from its index rather than accumulated, so no drift builds up: at
    // 30 fps frame 1 is startUs + 33333 and frame 2 startUs + 66667.
    return m_settings.startUs + qint64(std::llround(index * 1e6 / m_settings.frameRate));
}

QVideoFrame SyntheticLiveSource::videoFrame(int index) const
{
    const QVideoFrameFormat format(m_settings.size, m_settings.pixelFormat);
    QVideoFrame frame(format);
    if (!frame.map(QVideoFrame::WriteOnly))
        throw SyntheticMediaError("synthetic live source: cannot map a new frame");
    const int width = m_settings.size.width();
    const int height = m_settings.size.height();
    // The marker covers pixels 0 to kMarkerSize - 1 in both directions.
    const auto marker = [](int x, int y) { return x < kMarkerSize && y < kMarkerSize; };
    if (m_settings.pixelFormat == QVideoFrameFormat::Format_NV12) {
        for (int y = 0; y < height; ++y) {
            uchar* row = frame.bits(0) + y * frame.bytesPerLine(0);
            for (int x = 0; x < width; ++x)
                row[x] = marker(x, y) ? kRedY : uchar(syntheticLuma(x, y, index));
        }
        // NV12's second plane holds interleaved Cb and Cr at half resolution, one pair per 2x2
        // block, rounded up for odd sizes; a pair is red when its top-left luma pixel lies in the
        // marker, and 128 elsewhere means no colour.
        for (int y = 0; y < (height + 1) / 2; ++y) {
            uchar* row = frame.bits(1) + y * frame.bytesPerLine(1);
            for (int x = 0; x < (width + 1) / 2; ++x) {
                const bool red = marker(2 * x, 2 * y);
                row[2 * x] = red ? kRedCb : 128;
                row[2 * x + 1] = red ? kRedCr : 128;
            }
        }
    } else if (m_settings.pixelFormat == QVideoFrameFormat::Format_BGRA8888) {
        for (int y = 0; y < height; ++y) {
            uchar* row = frame.bits(0) + y * frame.bytesPerLine(0);
            for (int x = 0; x < width; ++x) {
                // Full-range grey whose video-range luma is the pattern's.
                const int grey = std::clamp((syntheticLuma(x, y, index) - 16) * 255 / 219, 0, 255);
                uchar* pixel = row + 4 * x;
                pixel[0] = marker(x, y) ? 0 : uchar(grey);   // B
                pixel[1] = marker(x, y) ? 0 : uchar(grey);   // G
                pixel[2] = marker(x, y) ? 255 : uchar(grey); // R
                pixel[3] = 255;                              // A
            }
        }
    } else {
        // The frame is unmapped before throwing so the mapping is not left open.
        frame.unmap();
        throw SyntheticMediaError("synthetic live source: NV12 or BGRA only");
    }
    frame.unmap();
    // Frame times are relative to the source start, while the sink receives absolute times from
    // videoTimestamp; the end time is the next frame's start.
    const qint64 start = videoTimestamp(index) - m_settings.startUs;
    frame.setStartTime(start);
    frame.setEndTime(videoTimestamp(index + 1) - m_settings.startUs);
    return frame;
}

CaptureAudioFormat SyntheticLiveSource::audioFormat() const
{
    return CaptureAudioFormat{m_settings.sound.sampleRate, m_settings.sound.channels,
                              CaptureAudioFormat::SampleType::int16};
}

QByteArray SyntheticLiveSource::audioSamples(qint64 first, int count) const
{
    const int channels = m_settings.sound.channels;
    // Two bytes per sample per channel; every channel carries the same value.
    QByteArray bytes(qsizetype(count) * channels * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<qint16*>(bytes.data());
    for (int i = 0; i < count; ++i) {
        const double t = double(first + i) / m_settings.sound.sampleRate;
        // Clamped before scaling, so amplitudes beyond 1 saturate rather than overflow the int16
        // cast.
        const auto value = qint16(std::lround(std::clamp(syntheticTone(m_settings.sound, t), -1.0f, 1.0f) * 32767));
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = value;
    }
    return bytes;
}

void SyntheticLiveSource::deliver(CameraFrameSink& sink, double fromSeconds, double toSeconds, bool video,
                                  bool audio) const
{
    const double rate = m_settings.frameRate;
    const int sampleRate = m_settings.sound.sampleRate;
    // Chunk length in sample frames: 0.01 s at 48000 Hz is 480, and never less than one.
    const int chunk = std::max(1, int(std::lround(m_settings.audioChunkSeconds * sampleRate)));
    // The first frame at or after fromSeconds; the epsilon keeps 0.1 s at 30 fps, which computes
    // slightly above 3, from rounding up to frame 4.
    int frame = std::max(0, int(std::ceil(fromSeconds * rate - 1e-9)));
    // Audio starts at the first chunk boundary at or after fromSeconds: 0.015 s at 48000 Hz with
    // 480-sample chunks gives 1.5 chunks, rounded up to 2, so sample 960.
    qint64 sample = std::max<qint64>(0, qint64(std::ceil(fromSeconds * sampleRate / chunk - 1e-9)) * chunk);
    const CaptureAudioFormat format = audioFormat();
    for (;;) {
        // A disabled stream sits at infinity, so it never wins and never keeps the loop going.
        const double videoAt = video ? frame / rate : INFINITY;
        const double audioAt = audio ? double(sample) / sampleRate : INFINITY;
        if (std::min(videoAt, audioAt) >= toSeconds)
            return;
        // Ties go to video, so a frame and a chunk with equal times arrive picture first.
        if (videoAt <= audioAt) {
            sink.videoFrame(videoFrame(frame), videoTimestamp(frame));
            ++frame;
        } else {
            sink.audioSamples(audioSamples(sample, chunk), format,
                              m_settings.startUs + sample * 1000000 / sampleRate);
            sample += chunk;
        }
    }
}

QVideoFrame pureColourFrame(QSize size, int red, int green, int blue)
{
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_BGRA8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        throw SyntheticMediaError("synthetic live source: cannot map a new frame");
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = frame.bits(0) + y * frame.bytesPerLine(0);
        for (int x = 0; x < size.width(); ++x) {
            uchar* pixel = row + 4 * x;
            pixel[0] = uchar(blue);
            pixel[1] = uchar(green);
            pixel[2] = uchar(red);
            pixel[3] = 255;
        }
    }
    frame.unmap();
    // Only a start time of zero is set; the frame has no end time.
    frame.setStartTime(0);
    return frame;
}

} // namespace kavro::testing
