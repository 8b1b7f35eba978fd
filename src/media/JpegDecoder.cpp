#include "media/JpegDecoder.h"

#include <turbojpeg.h>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

namespace kavro {

namespace {

// The planar layout libturbojpeg writes for each subsampling, as libswscale
// names it.
int planarFormat(int subsampling)
{
    switch (subsampling) {
    case TJSAMP_444:
        return AV_PIX_FMT_YUV444P;
    case TJSAMP_422:
        return AV_PIX_FMT_YUV422P;
    case TJSAMP_420:
        return AV_PIX_FMT_YUV420P;
    case TJSAMP_GRAY:
        return AV_PIX_FMT_GRAY8;
    case TJSAMP_440:
        return AV_PIX_FMT_YUV440P;
    case TJSAMP_411:
        return AV_PIX_FMT_YUV411P;
    default:
        return AV_PIX_FMT_NONE;
    }
}

} // namespace

JpegDecoder::JpegDecoder(int maximumSide) : m_maximumSide(std::max(1, maximumSide)), m_handle(tjInitDecompress()) {}

JpegDecoder::~JpegDecoder()
{
    sws_freeContext(m_context);
    if (m_handle)
        tjDestroy(m_handle);
}

SwsContext* JpegDecoder::context(int width, int height, int sourceFormat)
{
    if (m_context && m_contextWidth == width && m_contextHeight == height && m_contextFormat == sourceFormat)
        return m_context;
    sws_freeContext(m_context);
    m_contextFormat = -1;
    m_context = sws_alloc_context();
    if (!m_context)
        return nullptr;
    // JPEG keeps full-range levels; the NV12 pictures of this application
    // are video range. The ranges go in before set-up: a same-size
    // conversion otherwise becomes a plain copy.
    const bool ok = av_opt_set_int(m_context, "srcw", width, 0) >= 0 && av_opt_set_int(m_context, "srch", height, 0) >= 0
        && av_opt_set_int(m_context, "src_format", sourceFormat, 0) >= 0
        && av_opt_set_int(m_context, "src_range", 1, 0) >= 0 && av_opt_set_int(m_context, "dstw", width, 0) >= 0
        && av_opt_set_int(m_context, "dsth", height, 0) >= 0
        && av_opt_set_int(m_context, "dst_format", AV_PIX_FMT_NV12, 0) >= 0
        && av_opt_set_int(m_context, "dst_range", 0, 0) >= 0
        && av_opt_set_int(m_context, "sws_flags", SWS_BILINEAR, 0) >= 0
        && sws_init_context(m_context, nullptr, nullptr) >= 0;
    if (!ok) {
        sws_freeContext(m_context);
        m_context = nullptr;
        return nullptr;
    }
    m_contextWidth = width;
    m_contextHeight = height;
    m_contextFormat = sourceFormat;
    return m_context;
}

void JpegDecoder::renewHandle()
{
    if (m_handle)
        tjDestroy(m_handle);
    m_handle = tjInitDecompress();
}

PixelBuffer JpegDecoder::decodeNV12(const QByteArray& jpeg)
{
    if (!m_handle)
        renewHandle();
    if (!m_handle || jpeg.isEmpty())
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.constData());
    const auto size = static_cast<unsigned long>(jpeg.size());
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(m_handle, bytes, size, &width, &height, &subsampling, &colorspace) != 0) {
        renewHandle();
        return {};
    }
    if (width <= 0 || height <= 0 || width > m_maximumSide || height > m_maximumSide)
        return {};
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK)
        return {};
    const int format = planarFormat(subsampling);
    if (format == AV_PIX_FMT_NONE)
        return {};

    // Y, Cb, Cr planes (only Y for grey) with rows padded for the vector
    // code of libswscale, a spare row each and a tail.
    const int planeCount = subsampling == TJSAMP_GRAY ? 1 : 3;
    int strides[3] = {0, 0, 0};
    std::size_t offsets[3] = {0, 0, 0};
    std::size_t total = 0;
    for (int i = 0; i < planeCount; ++i) {
        const int planeWidth = tjPlaneWidth(i, width, subsampling);
        const int planeHeight = tjPlaneHeight(i, height, subsampling);
        if (planeWidth <= 0 || planeHeight <= 0)
            return {};
        strides[i] = (planeWidth + 63) & ~63;
        offsets[i] = total;
        total += static_cast<std::size_t>(strides[i]) * static_cast<std::size_t>(planeHeight + 1);
    }
    total += 64;
    if (m_planes.size() < total)
        m_planes.resize(total);
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < planeCount; ++i)
        planes[i] = m_planes.data() + offsets[i];

    // A warning (a truncated or damaged picture) counts as a failure: the
    // picture would show grey or garbled parts. The scan limit bounds the
    // work a crafted progressive file can ask for.
    if (tjDecompressToYUVPlanes(m_handle, bytes, size, planes, width, strides, height,
                                TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS)
        != 0) {
        // libturbojpeg 2.1 leaves a handle stopped on a warning in a state
        // that fails every later picture: start afresh.
        renewHandle();
        return {};
    }

    SwsContext* sws = context(width, height, format);
    if (!sws)
        return {};
    PixelBuffer picture = PixelBuffer::allocate(width, height);
    if (picture.isNull())
        return {};
    const std::uint8_t* source[4] = {planes[0], planes[1], planes[2], nullptr};
    const int sourceStrides[4] = {strides[0], strides[1], strides[2], 0};
    std::uint8_t* target[4] = {picture.mutableData(0), picture.mutableData(1), nullptr, nullptr};
    const int targetStrides[4] = {picture.stride(0), picture.stride(1), 0, 0};
    if (sws_scale(sws, source, sourceStrides, 0, height, target, targetStrides) != height)
        return {};
    // The values keep JPEG's BT.601 coefficients at every size.
    picture.setColourMatrix(AVCOL_SPC_BT470BG);
    return picture;
}

} // namespace kavro
