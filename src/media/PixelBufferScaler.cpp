#include "media/PixelBufferScaler.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kavro {

PixelBufferScaler::~PixelBufferScaler()
{
    sws_freeContext(m_context);
}

SwsContext* PixelBufferScaler::context(int sw, int sh, int dw, int dh, int dstFormat)
{
    m_context = sws_getCachedContext(m_context, sw, sh, AV_PIX_FMT_NV12, dw, dh, static_cast<AVPixelFormat>(dstFormat),
        SWS_BILINEAR, nullptr, nullptr, nullptr);
    return m_context;
}

bool PixelBufferScaler::scale(const PixelBuffer& source, PixelBuffer& target)
{
    if (source.isNull() || target.isNull())
        return false;
    SwsContext* sws = context(source.width(), source.height(), target.width(), target.height(), AV_PIX_FMT_NV12);
    if (!sws)
        return false;
    const AVFrame* in = source.avFrame();
    std::uint8_t* dst[4] = { target.mutableData(0), target.mutableData(1), nullptr, nullptr };
    int dstStride[4] = { target.stride(0), target.stride(1), 0, 0 };
    const int rows = sws_scale(sws, in->data, in->linesize, 0, source.height(), dst, dstStride);
    return rows == target.height();
}

bool PixelBufferScaler::scaleToI420(const PixelBuffer& source, int width, int height, std::vector<std::uint8_t>& planes)
{
    if (source.isNull() || width <= 0 || height <= 0)
        return false;
    SwsContext* sws = context(source.width(), source.height(), width, height, AV_PIX_FMT_YUV420P);
    if (!sws)
        return false;
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    const size_t lumaSize = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chromaSize = static_cast<size_t>(cw) * static_cast<size_t>(ch);
    planes.resize(lumaSize + 2 * chromaSize);
    std::uint8_t* dst[4] = { planes.data(), planes.data() + lumaSize, planes.data() + lumaSize + chromaSize, nullptr };
    int dstStride[4] = { width, cw, cw, 0 };
    const AVFrame* in = source.avFrame();
    const int rows = sws_scale(sws, in->data, in->linesize, 0, source.height(), dst, dstStride);
    return rows == height;
}

} // namespace kavro
