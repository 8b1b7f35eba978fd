#include "media/H264Encoder.h"

#include "media/H264Bitstream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kavro {

namespace {

// Fine enough for any camera's frame times.
constexpr AVRational sessionTimeBase { 1, 90'000 };

// How many of the latest times between pictures set the frame rate the
// bit budget follows, and the range each one counts within: a pause counts
// as one second, a burst as a 240th.
constexpr std::size_t rateWindow = 8;
constexpr double shortestInterval = 1.0 / 240;
constexpr double longestInterval = 1.0;

} // namespace

H264ColourTags H264ColourTags::forSize(int width, int height)
{
    if (width >= 1280 || height >= 720)
        return { AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709 };
    return { AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M };
}

H264Encoder::~H264Encoder()
{
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
}

std::unique_ptr<H264Encoder> H264Encoder::open(const H264EncoderSettings& settings, SetupFailure& failure)
{
    std::unique_ptr<H264Encoder> encoder(new H264Encoder);
    encoder->m_settings = settings;

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        failure = { QStringLiteral("encoder selection"), AVERROR_ENCODER_NOT_FOUND };
        return nullptr;
    }
    encoder->m_context = avcodec_alloc_context3(codec);
    encoder->m_packet = av_packet_alloc();
    if (!encoder->m_context || !encoder->m_packet) {
        failure = { QStringLiteral("encoder selection"), AVERROR(ENOMEM) };
        return nullptr;
    }
    AVCodecContext* c = encoder->m_context;
    c->width = settings.width;
    c->height = settings.height;
    c->pix_fmt = AV_PIX_FMT_NV12;
    c->color_range = AVCOL_RANGE_MPEG;
    const H264ColourTags colour = H264ColourTags::forSize(settings.width, settings.height);
    c->color_primaries = static_cast<AVColorPrimaries>(colour.primaries);
    c->color_trc = static_cast<AVColorTransferCharacteristic>(colour.transfer);
    c->colorspace = static_cast<AVColorSpace>(colour.matrix);
    c->time_base = sessionTimeBase;
    c->framerate = AVRational { settings.expectedFrameRate, 1 };
    c->bit_rate = settings.averageBitRate;
    // Caps a single frame's size at half a second of the rate, well inside
    // what one preview frame may carry.
    c->rc_max_rate = settings.averageBitRate;
    c->rc_buffer_size = static_cast<int>(settings.averageBitRate / 2);
    c->gop_size = settings.maxKeyFrameInterval;
    c->keyint_min = 1;
    c->max_b_frames = 0;
    c->thread_count = 0;

    struct Option {
        const char* key;
        const char* value;
    };
    // The ultrafast preset turns the High tools off, so that asking for
    // the High profile alone gives Constrained Baseline; the 8×8 transform
    // (and CABAC when asked) are turned back on after the preset and tune.
    const Option options[] = {
        { "preset", "ultrafast" },
        { "tune", "zerolatency" },
        { "profile", "high" },
        { "forced-idr", "1" },
        { "8x8dct", "1" },
        { "coder", settings.cabac ? "cabac" : "cavlc" },
    };
    for (const Option& option : options) {
        const int status = av_opt_set(c->priv_data, option.key, option.value, 0);
        if (status < 0) {
            failure = { QString::fromLatin1(option.key), status };
            return nullptr;
        }
    }
    // 4:2:0 needs even sides; libx264 refuses others only after allocating
    // what it then leaks.
    if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0) {
        failure = { QStringLiteral("prepare frames"), AVERROR(EINVAL) };
        return nullptr;
    }
    const int status = avcodec_open2(c, codec, nullptr);
    if (status < 0) {
        failure = { QStringLiteral("prepare frames"), status };
        return nullptr;
    }
    return encoder;
}

H264Encoder::Output H264Encoder::encode(const PixelBuffer& picture, std::int64_t ptsValue, std::int32_t ptsTimescale,
    bool forceKeyframe)
{
    Output output;
    if (picture.isNull() || picture.width() != m_settings.width || picture.height() != m_settings.height
        || ptsTimescale <= 0) {
        output.submitStatus = AVERROR(EINVAL);
        return output;
    }
    const double seconds = double(ptsValue) / double(ptsTimescale);
    // Times that do not advance (a repeated or earlier camera time) move one
    // tick on: the session needs increasing times.
    std::int64_t pts = av_rescale_q_rnd(ptsValue, AVRational { 1, ptsTimescale }, sessionTimeBase,
        static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    if (m_lastPts && pts <= *m_lastPts)
        pts = *m_lastPts < std::numeric_limits<std::int64_t>::max() ? *m_lastPts + 1 : *m_lastPts;
    // The extremes stand for "no time" in libavcodec.
    if (pts == std::numeric_limits<std::int64_t>::min() || pts == std::numeric_limits<std::int64_t>::max()
        || (m_lastPts && pts <= *m_lastPts)) {
        output.submitStatus = AVERROR(EINVAL);
        return output;
    }
    // The frame-count interval alone would stretch past a second when the
    // camera delivers fewer frames than expected.
    const bool intervalElapsed = m_lastKeyframeTime && m_settings.maxKeyFrameIntervalDuration > 0
        && (seconds - *m_lastKeyframeTime >= m_settings.maxKeyFrameIntervalDuration || seconds < *m_lastKeyframeTime);
    const bool wantKey = forceKeyframe || intervalElapsed || !m_lastKeyframeTime;

    followFrameRate(seconds);

    AVFrame* frame = av_frame_clone(picture.avFrame());
    if (!frame) {
        output.submitStatus = AVERROR(ENOMEM);
        return output;
    }
    frame->pts = pts;
    frame->pict_type = wantKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    output.submitStatus = avcodec_send_frame(m_context, frame);
    av_frame_free(&frame);
    if (output.submitStatus < 0)
        return output;
    m_lastPts = pts;

    const int received = avcodec_receive_packet(m_context, m_packet);
    if (received == AVERROR(EAGAIN)) {
        output.dropped = true;
        return output;
    }
    if (received < 0) {
        output.outputStatus = received;
        return output;
    }
    H264AvccAccessUnit unit =
        h264AnnexBToAvcc(m_packet->data, static_cast<std::size_t>(m_packet->size), std::move(m_avccBuffer));
    m_avccBuffer = unit.avcc;
    H264EncodedSample sample;
    sample.avcc = unit.avcc;
    sample.parameterSets = unit.sps + unit.pps;
    sample.keyframe = (m_packet->flags & AV_PKT_FLAG_KEY) != 0;
    sample.width = m_settings.width;
    sample.height = m_settings.height;
    sample.ptsValue = ptsValue;
    sample.ptsTimescale = ptsTimescale;
    av_packet_unref(m_packet);

    if (sample.keyframe)
        m_lastKeyframeTime = seconds;
    output.sample = std::move(sample);
    return output;
}

// libx264 produces each picture's output at once only with a constant
// frame rate, which it budgets as the average rate over the expected frame
// rate. A camera delivering fewer pictures would then get proportionally
// fewer bits, so the rate handed to libx264 is scaled by the real time
// between pictures: each picture's budget is the average rate times the
// time it stands for. libavcodec passes a changed rate on before the next
// picture.
void H264Encoder::followFrameRate(double seconds)
{
    if (m_lastSeconds && seconds > *m_lastSeconds) {
        const double interval = std::clamp(seconds - *m_lastSeconds, shortestInterval, longestInterval);
        m_intervals.push_back(interval);
        m_intervalSum += interval;
        if (m_intervals.size() > rateWindow) {
            m_intervalSum -= m_intervals.front();
            m_intervals.pop_front();
        }
    }
    m_lastSeconds = seconds;
    if (m_intervals.empty() || m_settings.expectedFrameRate <= 0)
        return;
    const double meanInterval = m_intervalSum / double(m_intervals.size());
    const double scale = meanInterval * m_settings.expectedFrameRate;
    const auto rate = static_cast<std::int64_t>(std::llround(double(m_settings.averageBitRate) * scale));
    // Small wobbles of the camera's timing change nothing.
    if (std::llabs(rate - m_context->bit_rate) * 50 > m_context->bit_rate) {
        m_context->bit_rate = rate;
        m_context->rc_max_rate = rate;
    }
}

} // namespace kavro
