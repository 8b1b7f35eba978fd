#include "media/PixelBufferScaler.h"

#include "media/H264Encoder.h"

#include <algorithm>
#include <array>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kavro {

namespace {

// Full-range YCbCr (chroma centred on zero) to R, G, B and back, for the
// luma weights of red and blue of a matrix.
struct LumaWeights {
    double red, blue;
};
constexpr LumaWeights kBT709 { 0.2126, 0.0722 };
constexpr LumaWeights kBT601 { 0.299, 0.114 };

constexpr std::array<double, 3> toRGB(LumaWeights w, double y, double cb, double cr)
{
    const double r = y + 2 * (1 - w.red) * cr;
    const double b = y + 2 * (1 - w.blue) * cb;
    const double g = (y - w.red * r - w.blue * b) / (1 - w.red - w.blue);
    return { r, g, b };
}

constexpr std::array<double, 3> toYCbCr(LumaWeights w, std::array<double, 3> rgb)
{
    const double y = w.red * rgb[0] + (1 - w.red - w.blue) * rgb[1] + w.blue * rgb[2];
    return { y, (rgb[2] - y) / (2 * (1 - w.blue)), (rgb[0] - y) / (2 * (1 - w.red)) };
}

// BT.709 YCbCr to BT.601 YCbCr in 2.14 fixed point. The change is linear
// and the new chroma does not depend on luma: luma gains a part of the old
// chroma, and each new chroma value mixes the two old ones.
struct MatrixChange {
    int lumaFromCb, lumaFromCr, cbFromCb, cbFromCr, crFromCb, crFromCr;
};

constexpr int fixed(double value)
{
    return static_cast<int>(value * (1 << 14) + (value < 0 ? -0.5 : 0.5));
}

constexpr MatrixChange bt709ToBT601()
{
    const auto fromCb = toYCbCr(kBT601, toRGB(kBT709, 0, 1, 0));
    const auto fromCr = toYCbCr(kBT601, toRGB(kBT709, 0, 0, 1));
    return { fixed(fromCb[0]), fixed(fromCr[0]), fixed(fromCb[1]), fixed(fromCr[1]), fixed(fromCb[2]), fixed(fromCr[2]) };
}

std::uint8_t clamped(int value)
{
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// Rewrites full-range BT.709 planes in place with BT.601 coefficients, the
// matrix JPEG readers assume. Each luma sample takes the chroma of the 2 × 2
// block it shares (as the chroma was sampled), which is exact on flat colour.
void convertBT709ToBT601(I420Planes& planes)
{
    static constexpr MatrixChange m = bt709ToBT601();
    constexpr int half = 1 << 13;
    const int chromaWidth = (planes.width + 1) / 2;
    const int chromaHeight = (planes.height + 1) / 2;
    std::vector<std::int16_t> lumaChange(static_cast<std::size_t>(chromaWidth) * 2);
    for (int cy = 0; cy < chromaHeight; ++cy) {
        std::uint8_t* cbRow = planes.plane(1) + static_cast<std::size_t>(cy) * static_cast<std::size_t>(planes.strides[1]);
        std::uint8_t* crRow = planes.plane(2) + static_cast<std::size_t>(cy) * static_cast<std::size_t>(planes.strides[2]);
        for (int cx = 0; cx < chromaWidth; ++cx) {
            const int cb = cbRow[cx] - 128;
            const int cr = crRow[cx] - 128;
            // Two entries per chroma sample, one per luma column it covers.
            const auto change = static_cast<std::int16_t>((m.lumaFromCb * cb + m.lumaFromCr * cr + half) >> 14);
            lumaChange[2 * static_cast<std::size_t>(cx)] = change;
            lumaChange[2 * static_cast<std::size_t>(cx) + 1] = change;
            cbRow[cx] = clamped(128 + ((m.cbFromCb * cb + m.cbFromCr * cr + half) >> 14));
            crRow[cx] = clamped(128 + ((m.crFromCb * cb + m.crFromCr * cr + half) >> 14));
        }
        for (int y = 2 * cy; y < std::min(2 * cy + 2, planes.height); ++y) {
            std::uint8_t* row = planes.plane(0) + static_cast<std::size_t>(y) * static_cast<std::size_t>(planes.strides[0]);
            const std::int16_t* change = lumaChange.data();
            for (int x = 0; x < planes.width; ++x)
                row[x] = clamped(row[x] + change[x]);
        }
    }
}

} // namespace

PixelBufferScaler::~PixelBufferScaler()
{
    sws_freeContext(m_context);
}

SwsContext* PixelBufferScaler::context(int sw, int sh, int dw, int dh, int dstFormat, bool fullRange, int matrix)
{
    const Key key { sw, sh, dw, dh, dstFormat, fullRange, matrix };
    if (m_context && m_key == key)
        return m_context;
    sws_freeContext(m_context);
    m_context = sws_alloc_context();
    if (!m_context)
        return nullptr;
    // The ranges are set before the context is set up: a same-size
    // conversion picks a plain copy that a later range change would not
    // undo.
    const bool ok = av_opt_set_int(m_context, "srcw", sw, 0) >= 0 && av_opt_set_int(m_context, "srch", sh, 0) >= 0
        && av_opt_set_int(m_context, "src_format", AV_PIX_FMT_NV12, 0) >= 0
        && av_opt_set_int(m_context, "src_range", 0, 0) >= 0 && av_opt_set_int(m_context, "dstw", dw, 0) >= 0
        && av_opt_set_int(m_context, "dsth", dh, 0) >= 0 && av_opt_set_int(m_context, "dst_format", dstFormat, 0) >= 0
        && av_opt_set_int(m_context, "dst_range", fullRange ? 1 : 0, 0) >= 0
        && av_opt_set_int(m_context, "sws_flags", SWS_BILINEAR, 0) >= 0 && sws_init_context(m_context, nullptr, nullptr) >= 0;
    // YUV to RGB: the source's matrix (libswscale assumes BT.601 otherwise).
    const bool colours = !ok || matrix == 0
        || sws_setColorspaceDetails(m_context, sws_getCoefficients(matrix), 0, sws_getCoefficients(matrix),
               fullRange ? 1 : 0, 0, 1 << 16, 1 << 16) >= 0;
    if (!ok || !colours) {
        sws_freeContext(m_context);
        m_context = nullptr;
        return nullptr;
    }
    m_key = key;
    return m_context;
}

bool PixelBufferScaler::scale(const PixelBuffer& source, PixelBuffer& target)
{
    if (source.isNull() || target.isNull())
        return false;
    SwsContext* sws = context(source.width(), source.height(), target.width(), target.height(), AV_PIX_FMT_NV12, false);
    if (!sws)
        return false;
    const AVFrame* in = source.avFrame();
    std::uint8_t* dst[4] = { target.mutableData(0), target.mutableData(1), nullptr, nullptr };
    int dstStride[4] = { target.stride(0), target.stride(1), 0, 0 };
    const int rows = sws_scale(sws, in->data, in->linesize, 0, source.height(), dst, dstStride);
    return rows == target.height();
}

bool PixelBufferScaler::scaleToI420(const PixelBuffer& source, int width, int height, I420Planes& planes)
{
    if (source.isNull() || width <= 0 || height <= 0)
        return false;
    // Camera pictures are video range (16–235) and a JPEG is read as full
    // range: without widening, black and white come out grey.
    SwsContext* sws = context(source.width(), source.height(), width, height, AV_PIX_FMT_YUV420P, true);
    if (!sws)
        return false;
    auto aligned = [](int value) { return (value + 63) & ~63; };
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    planes.width = width;
    planes.height = height;
    planes.strides[0] = aligned(width);
    planes.strides[1] = aligned(chromaWidth);
    planes.strides[2] = aligned(chromaWidth);
    planes.offsets[0] = 0;
    planes.offsets[1] = static_cast<std::size_t>(planes.strides[0]) * static_cast<std::size_t>(height + 1);
    planes.offsets[2] = planes.offsets[1] + static_cast<std::size_t>(planes.strides[1]) * static_cast<std::size_t>(chromaHeight + 1);
    // One spare row per plane and a tail: vector code may write past the last pixel.
    planes.bytes.resize(planes.offsets[2] + static_cast<std::size_t>(planes.strides[2]) * static_cast<std::size_t>(chromaHeight + 1) + 64);
    std::uint8_t* dst[4] = { planes.plane(0), planes.plane(1), planes.plane(2), nullptr };
    int dstStride[4] = { planes.strides[0], planes.strides[1], planes.strides[2], 0 };
    const AVFrame* in = source.avFrame();
    if (sws_scale(sws, in->data, in->linesize, 0, source.height(), dst, dstStride) != height)
        return false;
    // libswscale keeps the source's coefficients from YUV to YUV, and an HD
    // camera picture carries BT.709's: without the change, reds come out orange.
    const int matrix = in->colorspace != AVCOL_SPC_UNSPECIFIED
        ? in->colorspace
        : H264ColourTags::forSize(source.width(), source.height()).matrix;
    if (matrix == AVCOL_SPC_BT709)
        convertBT709ToBT601(planes);
    return true;
}

bool PixelBufferScaler::convertToRGB32(const PixelBuffer& source, RGB32Picture& picture)
{
    if (source.isNull())
        return false;
    const int width = source.width();
    const int height = source.height();
    const int matrix = (width >= 1280 || height >= 720) ? SWS_CS_ITU709 : SWS_CS_ITU601;
    SwsContext* sws = context(width, height, width, height, AV_PIX_FMT_BGRA, true, matrix);
    if (!sws)
        return false;
    picture.width = width;
    picture.height = height;
    picture.stride = (width * 4 + 63) & ~63;
    // A spare row and a tail: vector code may write past the last pixel.
    const std::size_t needed = static_cast<std::size_t>(picture.stride) * static_cast<std::size_t>(height + 1) + 64;
    if (picture.capacity < needed) {
        picture.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
        picture.capacity = needed;
    }
    std::uint8_t* dst[4] = { picture.bytes.get(), nullptr, nullptr, nullptr };
    int dstStride[4] = { picture.stride, 0, 0, 0 };
    const AVFrame* in = source.avFrame();
    return sws_scale(sws, in->data, in->linesize, 0, height, dst, dstStride) == height;
}

} // namespace kavro
