#pragma once

#include "media/PixelBuffer.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kavro {

// Settings of a real-time H.264 encoding session.
struct H264EncoderSettings {
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 8'000'000;
    int expectedFrameRate = 30;
    int maxKeyFrameInterval = 30;             // frames
    double maxKeyFrameIntervalDuration = 1.0; // seconds of presentation time
    // Arithmetic entropy coding: a smaller stream for the same quality, at
    // some cost in encoding time.
    bool cabac = true;
};

// The colour description a stream of this picture size is tagged with:
// HD sizes (1280 × 720 and above on either axis) BT.709, smaller ones
// BT.601 (SMPTE 170M), always video range. Values are libavutil's AVCOL_*
// numbers, which are those of the H.264 VUI.
struct H264ColourTags {
    int primaries = 0;
    int transfer = 0;
    int matrix = 0;
    static H264ColourTags forSize(int width, int height);
};

// One encoded access unit as the session handed it out.
struct H264EncodedSample {
    QByteArray avcc;                   // NAL units behind 4-byte lengths, parameter sets taken out
    QList<QByteArray> parameterSets;   // [SPS…, PPS…] found in the access unit, in that order
    int nalUnitHeaderLength = 4;
    bool keyframe = false;             // the session marked the sample as a sync sample
    int width = 0;
    int height = 0;
    std::int64_t ptsValue = 0;
    std::int32_t ptsTimescale = 0;
};

// A libx264 session (through libavcodec) tuned for live preview: ultrafast,
// zero latency, no frame reordering, High profile with its 8×8 transform
// (and CABAC when asked), average bit rate, key frames at least every
// maxKeyFrameInterval frames and every maxKeyFrameIntervalDuration seconds,
// IDR frames on request, colour tagged by H264ColourTags. Rate control
// follows the pictures' presentation times, so a camera slower (or faster)
// than the expected rate still gets the average bit rate. Each encode yields
// its own output at once. Input pictures are NV12 of the session's size. Not thread-safe: one
// owner at a time.
class H264Encoder {
public:
    // A session that could not be set up: the configuration step that
    // failed (the option's name, "encoder selection" or "prepare frames")
    // and libavcodec's status.
    struct SetupFailure {
        QString step;
        int status = 0;
    };

    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Opens a session; on failure returns null and fills `failure`.
    static std::unique_ptr<H264Encoder> open(const H264EncoderSettings& settings, SetupFailure& failure);

    const H264EncoderSettings& settings() const { return m_settings; }
    bool isHardware() const { return false; }

    // Result of handing one picture to the session.
    struct Output {
        int submitStatus = 0;  // non-zero: the session refused the picture
        bool dropped = false;  // taken, but the session produced nothing for it
        int outputStatus = 0;  // non-zero: the output could not be fetched
        std::optional<H264EncodedSample> sample;
    };

    // Encodes one picture with the given presentation time (value over
    // timescale, handed back unchanged on the sample), as a key frame when
    // forceKeyframe is true.
    Output encode(const PixelBuffer& picture, std::int64_t ptsValue, std::int32_t ptsTimescale, bool forceKeyframe);

private:
    H264Encoder() = default;

    H264EncoderSettings m_settings;
    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    // The last frame's AVCC data, written into again once its frame is let
    // go (see h264AnnexBToAvcc).
    QByteArray m_avccBuffer;
    void followFrameRate(double seconds);

    std::optional<std::int64_t> m_lastPts; // in the session's time base
    std::optional<double> m_lastKeyframeTime;
    std::optional<double> m_lastSeconds;
    std::deque<double> m_intervals; // the latest times between pictures, seconds
    double m_intervalSum = 0;
};

} // namespace kavro
