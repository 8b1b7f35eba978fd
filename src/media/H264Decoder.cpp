/*
 * Decodes H.264 access units in AVCC form into NV12 pictures with libavcodec. open passes the avcC
 * record of one SPS and one PPS as extradata, so the decoder reads 4-byte NAL lengths, and sets
 * slice threading with low delay. decode copies each unit into a reused packet, sends it, takes at
 * most one frame and refuses damaged ones; toNv12 then hands the frame over as NV12, referencing
 * it when it already is NV12, interleaving chroma by hand for planar 4:2:0, and converting with
 * swscale for any other format.
 */
#include "media/H264Decoder.h"

#include "media/H264Bitstream.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace kavro {

H264Decoder::H264Decoder() = default;

// The free calls take null pointers, so a decoder left half-built by a failing step in open is
// released here too.
H264Decoder::~H264Decoder()
{
    av_frame_free(&m_frame);
    av_packet_free(&m_packet);
    avcodec_free_context(&m_context);
}

std::unique_ptr<H264Decoder> H264Decoder::open(const QByteArray& sps, const QByteArray& pps)
{
    const QByteArray record = h264AvcConfigurationRecord(sps, pps);
    if (record.isEmpty())
        return nullptr;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
        return nullptr;
    // The constructor is private, so open is the only way in; each early return below frees what
    // was allocated through the destructor.
    std::unique_ptr<H264Decoder> decoder(new H264Decoder);
    decoder->m_context = avcodec_alloc_context3(codec);
    decoder->m_packet = av_packet_alloc();
    decoder->m_frame = av_frame_alloc();
    if (!decoder->m_context || !decoder->m_packet || !decoder->m_frame)
        return nullptr;
    AVCodecContext* c = decoder->m_context;
    // The extradata is zero-padded as libavcodec requires and is freed with the context.
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(static_cast<size_t>(record.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata)
        return nullptr;
    std::memcpy(c->extradata, record.constData(), static_cast<size_t>(record.size()));
    c->extradata_size = static_cast<int>(record.size());
    // Frame threads would hold pictures back; slices decode in parallel
    // without delaying output.
    c->thread_type = FF_THREAD_SLICE;
    // Zero lets libavcodec choose the number of threads.
    c->thread_count = 0;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(c, codec, nullptr) < 0)
        return nullptr;
    return decoder;
}

int H264Decoder::decode(const QByteArray& avcc, PixelBuffer& picture)
{
    if (avcc.isEmpty())
        return AVERROR_INVALIDDATA;
    // Each call allocates a fresh padded packet buffer and unrefs it after sending.
    int status = av_new_packet(m_packet, static_cast<int>(avcc.size()));
    if (status < 0)
        return status;
    std::memcpy(m_packet->data, avcc.constData(), static_cast<size_t>(avcc.size()));
    status = avcodec_send_packet(m_context, m_packet);
    av_packet_unref(m_packet);
    if (status < 0)
        return status;
    // Only one frame is taken per packet; when none is ready, EAGAIN goes back as the negative
    // status.
    status = avcodec_receive_frame(m_context, m_frame);
    if (status < 0)
        return status;
    // The frame is unreffed whether or not it was converted, ready for the next call.
    const bool damaged = (m_frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || m_frame->decode_error_flags != 0;
    status = damaged ? AVERROR_INVALIDDATA : toNv12(m_frame, picture);
    av_frame_unref(m_frame);
    return status;
}

int H264Decoder::toNv12(const AVFrame* frame, PixelBuffer& picture)
{
    // An NV12 frame is referenced, not copied.
    if (frame->format == AV_PIX_FMT_NV12) {
        picture = PixelBuffer::referencing(frame);
        return picture.isNull() ? AVERROR(ENOMEM) : 0;
    }
    PixelBuffer out = PixelBuffer::allocate(frame->width, frame->height);
    if (out.isNull())
        return AVERROR(ENOMEM);
    if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) {
        // The common case, interleaved by hand: cheaper than a conversion context.
        for (int row = 0; row < frame->height; ++row)
            std::memcpy(out.mutableData(0) + row * out.stride(0), frame->data[0] + row * frame->linesize[0],
                static_cast<size_t>(frame->width));
        // Chroma sizes round up so odd sides keep their last chroma sample: width 5 gives 3 Cb and
        // 3 Cr samples, written as 6 interleaved bytes.
        const int cw = (frame->width + 1) / 2;
        for (int row = 0; row < (frame->height + 1) / 2; ++row) {
            const std::uint8_t* cb = frame->data[1] + row * frame->linesize[1];
            const std::uint8_t* cr = frame->data[2] + row * frame->linesize[2];
            std::uint8_t* line = out.mutableData(1) + row * out.stride(1);
            for (int x = 0; x < cw; ++x) {
                line[2 * x] = cb[x];
                line[2 * x + 1] = cr[x];
            }
        }
        picture = std::move(out);
        return 0;
    }
    // A conversion context is built and freed for each frame.
    SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
        frame->height, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws)
        return AVERROR(ENOSYS);
    std::uint8_t* dst[4] = { out.mutableData(0), out.mutableData(1), nullptr, nullptr };
    int dstStride[4] = { out.stride(0), out.stride(1), 0, 0 };
    const int rows = sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    sws_freeContext(sws);
    // A conversion that returns fewer rows than the frame has counts as failure.
    if (rows != frame->height)
        return AVERROR(EINVAL);
    picture = std::move(out);
    return 0;
}

} // namespace kavro
