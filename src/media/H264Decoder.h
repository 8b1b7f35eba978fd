#pragma once

#include "media/PixelBuffer.h"

#include <QtCore/QByteArray>

#include <memory>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kavro {

// A libavcodec H.264 decoding session for one SPS/PPS pair, taking access
// units in AVCC form (4-byte NAL lengths) and giving each one's picture at
// once as NV12 (no frame reordering is waited for). Not thread-safe: one
// owner at a time.
class H264Decoder {
public:
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // A session for these parameter sets, or null when libavcodec refuses them.
    static std::unique_ptr<H264Decoder> open(const QByteArray& sps, const QByteArray& pps);

    // Decodes one access unit. Returns 0 and sets `picture` when the unit
    // gave an intact picture; a negative libavcodec status when the unit was
    // refused, gave no picture or a damaged one.
    int decode(const QByteArray& avcc, PixelBuffer& picture);

private:
    H264Decoder();
    int toNv12(const AVFrame* frame, PixelBuffer& picture);

    AVCodecContext* m_context = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
};

} // namespace kavro
