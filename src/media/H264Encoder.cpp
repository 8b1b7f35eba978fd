#include "media/H264Encoder.h"

#include "media/H264Bitstream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}


namespace kavro {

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
    c->time_base = AVRational { 1, settings.expectedFrameRate };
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
    const Option options[] = {
        { "preset", "ultrafast" },
        { "tune", "zerolatency" },
        { "profile", "high" },
        { "forced-idr", "1" },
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
    if (picture.isNull() || picture.width() != m_settings.width || picture.height() != m_settings.height) {
        output.submitStatus = AVERROR(EINVAL);
        return output;
    }
    const double seconds = ptsTimescale > 0 ? double(ptsValue) / double(ptsTimescale) : 0.0;
    // The frame-count interval alone would stretch past a second when the
    // camera delivers fewer frames than expected.
    const bool intervalElapsed = m_lastKeyframeTime && m_settings.maxKeyFrameIntervalDuration > 0
        && (seconds - *m_lastKeyframeTime >= m_settings.maxKeyFrameIntervalDuration || seconds < *m_lastKeyframeTime);
    const bool wantKey = forceKeyframe || intervalElapsed || !m_lastKeyframeTime;

    AVFrame* frame = av_frame_clone(picture.avFrame());
    if (!frame) {
        output.submitStatus = AVERROR(ENOMEM);
        return output;
    }
    frame->pts = m_frameIndex++;
    frame->pict_type = wantKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    output.submitStatus = avcodec_send_frame(m_context, frame);
    av_frame_free(&frame);
    if (output.submitStatus < 0)
        return output;

    const int received = avcodec_receive_packet(m_context, m_packet);
    if (received == AVERROR(EAGAIN)) {
        output.dropped = true;
        return output;
    }
    if (received < 0) {
        output.outputStatus = received;
        return output;
    }
    const H264AvccAccessUnit unit = h264AnnexBToAvcc(m_packet->data, static_cast<std::size_t>(m_packet->size));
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

} // namespace kavro
