#pragma once

// A live camera and microphone for tests: the moving test pattern of
// SyntheticMedia (with a red block in the top-left corner, so colour order
// can be checked) at a chosen rate in NV12 or BGRA, and its tone as 16-bit
// PCM, handed to a CameraFrameSink exactly as the platform hands them on.

#include "platform/CameraBackend.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QByteArray>
#include <QtCore/QSize>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoFrameFormat>

namespace kavro::testing {

struct SyntheticLiveSettings {
    QSize size{320, 240};
    double frameRate = 30;
    QVideoFrameFormat::PixelFormat pixelFormat = QVideoFrameFormat::Format_NV12; // or Format_BGRA8888
    SyntheticMovie sound;          // sampleRate, channels, toneFrequency, toneAmplitude and pattern are used
    qint64 startUs = 1000000;      // the first picture's and sound's time on the shared clock
    double audioChunkSeconds = 0.01;
};

class SyntheticLiveSource {
public:
    // Side of the red block in the top-left corner, in pixels.
    static constexpr int kMarkerSize = 16;

    explicit SyntheticLiveSource(SyntheticLiveSettings settings = {});

    const SyntheticLiveSettings& settings() const { return m_settings; }

    // Picture `index`, with its start time (microseconds since the source's
    // start) set as a camera sets it.
    QVideoFrame videoFrame(int index) const;
    qint64 videoTimestamp(int index) const;

    CaptureAudioFormat audioFormat() const;
    // `count` sample frames from sample `first` on, interleaved 16-bit PCM.
    QByteArray audioSamples(qint64 first, int count) const;

    // Hands the sink every picture (when `video`) and every sound chunk (when
    // `audio`) whose time lies in [fromSeconds, toSeconds) of the source, in
    // time order.
    void deliver(CameraFrameSink& sink, double fromSeconds, double toSeconds, bool video = true,
                 bool audio = true) const;

private:
    SyntheticLiveSettings m_settings;
};

// A BGRA picture of one colour (full-range RGB), as an RGB camera gives it.
QVideoFrame pureColourFrame(QSize size, int red, int green, int blue);

} // namespace kavro::testing
