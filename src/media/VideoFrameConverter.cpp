/*
 * Turns a Qt video frame into an NV12 PixelBuffer. The Qt pixel format is first translated to its
 * libavutil equivalent, and the frame is mapped read-only by a scoped helper for the length of the
 * call. Its plane pointers and strides are then gathered. An NV12 frame already at the target size
 * is copied row by row. Anything else goes through a cached libswscale context whose colour matrix
 * comes from the target size's H.264 tags, and those colour details are set again only when the
 * context, the sizes or the source format change.
 */
#include "media/VideoFrameConverter.h"

#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoFrameFormat>

#include "media/H264Encoder.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <utility>

namespace kavro {

namespace {

// Qt names packed formats by their bytes in memory, as libavutil does.
AVPixelFormat avFormatOf(QVideoFrameFormat::PixelFormat format)
{
    // Any format not listed gives AV_PIX_FMT_NONE, which both canConvert and convert treat as
    // unsupported.
    switch (format) {
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_ARGB8888_Premultiplied:
        return AV_PIX_FMT_ARGB;
    case QVideoFrameFormat::Format_XRGB8888:
        return AV_PIX_FMT_0RGB;
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRA8888_Premultiplied:
        return AV_PIX_FMT_BGRA;
    case QVideoFrameFormat::Format_BGRX8888:
        return AV_PIX_FMT_BGR0;
    case QVideoFrameFormat::Format_ABGR8888:
        return AV_PIX_FMT_ABGR;
    case QVideoFrameFormat::Format_XBGR8888:
        return AV_PIX_FMT_0BGR;
    case QVideoFrameFormat::Format_RGBA8888:
        return AV_PIX_FMT_RGBA;
    case QVideoFrameFormat::Format_RGBX8888:
        return AV_PIX_FMT_RGB0;
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12: // planes swapped below
        return AV_PIX_FMT_YUV420P;
    case QVideoFrameFormat::Format_YUV422P:
        return AV_PIX_FMT_YUV422P;
    case QVideoFrameFormat::Format_UYVY:
        return AV_PIX_FMT_UYVY422;
    case QVideoFrameFormat::Format_YUYV:
        return AV_PIX_FMT_YUYV422;
    case QVideoFrameFormat::Format_NV12:
        return AV_PIX_FMT_NV12;
    case QVideoFrameFormat::Format_NV21:
        return AV_PIX_FMT_NV21;
    case QVideoFrameFormat::Format_Y8:
        return AV_PIX_FMT_GRAY8;
    case QVideoFrameFormat::Format_Y16:
        return AV_PIX_FMT_GRAY16LE;
    case QVideoFrameFormat::Format_P010:
        return AV_PIX_FMT_P010LE;
    case QVideoFrameFormat::Format_P016:
        return AV_PIX_FMT_P016LE;
    case QVideoFrameFormat::Format_YUV420P10:
        return AV_PIX_FMT_YUV420P10LE;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// Unmaps on every path out.
class Mapping {
public:
    // Members initialise in declaration order, so map() is called on the copy held in m_frame, the
    // same copy the destructor unmaps.
    explicit Mapping(const QVideoFrame& frame)
        : m_frame(frame)
        , m_mapped(m_frame.map(QVideoFrame::ReadOnly))
    {
    }
    ~Mapping()
    {
        if (m_mapped)
            m_frame.unmap();
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool mapped() const { return m_mapped; }
    const QVideoFrame& frame() const { return m_frame; }

private:
    QVideoFrame m_frame;
    bool m_mapped;
};

} // namespace

VideoFrameConverter::~VideoFrameConverter()
{
    // sws_freeContext does nothing with a null context, so a converter that never scaled frees
    // nothing.
    sws_freeContext(m_context);
}

bool VideoFrameConverter::canConvert(int qtPixelFormat)
{
    return avFormatOf(static_cast<QVideoFrameFormat::PixelFormat>(qtPixelFormat)) != AV_PIX_FMT_NONE;
}

bool VideoFrameConverter::convert(const QVideoFrame& frame, PixelBuffer& target)
{
    if (!frame.isValid() || target.isNull())
        return false;
    const QVideoFrameFormat::PixelFormat qtFormat = frame.pixelFormat();
    const AVPixelFormat source = avFormatOf(qtFormat);
    const int width = frame.width();
    const int height = frame.height();
    if (source == AV_PIX_FMT_NONE || width <= 0 || height <= 0)
        return false;

    Mapping mapping(frame);
    if (!mapping.mapped())
        return false;
    const QVideoFrame& mapped = mapping.frame();
    const int planes = mapped.planeCount();
    // libswscale takes at most four plane pointers and strides, the size of the arrays below.
    if (planes < 1 || planes > 4)
        return false;
    const std::uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    for (int i = 0; i < planes; ++i) {
        src[i] = mapped.bits(i);
        srcStride[i] = mapped.bytesPerLine(i);
        if (!src[i] || srcStride[i] <= 0)
            return false;
    }
    if (qtFormat == QVideoFrameFormat::Format_YV12) {
        if (planes < 3)
            return false;
        // YV12 stores V before U, so the swap puts U in slot 1 and V in slot 2 as YUV420P expects.
        std::swap(src[1], src[2]);
        std::swap(srcStride[1], srcStride[2]);
    }

    // The target is NV12: luma in plane 0 and interleaved Cb/Cr in plane 1, with the other two
    // slots left null.
    std::uint8_t* dst[4] = {target.mutableData(0), target.mutableData(1), nullptr, nullptr};
    int dstStride[4] = {target.stride(0), target.stride(1), 0, 0};

    // The camera's usual case: the same size in NV12 is a plain copy.
    if (source == AV_PIX_FMT_NV12 && width == target.width() && height == target.height() && planes >= 2) {
        for (int y = 0; y < height; ++y)
            std::memcpy(dst[0] + y * dstStride[0], src[0] + y * srcStride[0], size_t(width));
        // Example: a 641×481 frame has 241 chroma rows of 321 Cb/Cr pairs, 642 bytes each;
        // rounding up covers the odd last row and column.
        const int chromaRows = (height + 1) / 2;
        const size_t chromaBytes = size_t((width + 1) / 2) * 2;
        for (int y = 0; y < chromaRows; ++y)
            std::memcpy(dst[1] + y * dstStride[1], src[1] + y * srcStride[1], chromaBytes);
        return true;
    }

    // When its parameters differ, sws_getCachedContext frees the old context and builds a new one,
    // and on failure the old one is already gone, which is why m_context is cleared here rather
    // than freed.
    SwsContext* context = sws_getCachedContext(m_context, width, height, source, target.width(), target.height(),
                                               AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!context) {
        m_context = nullptr;
        return false;
    }
    // RGB is turned into YUV with the matrix the picture's stream is tagged
    // with for its size (libswscale would take BT.601 for every size).
    const Setup setup{width, height, int(source), target.width(), target.height()};
    // A newly built context has libswscale's default colour settings, so the details are applied
    // whenever a different context came back or the sizes or format changed.
    if (context != m_context || setup != m_setup) {
        const int matrix =
            H264ColourTags::forSize(target.width(), target.height()).matrix == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(source);
        // Only RGB input is marked full range, and the destination range 0 gives video-range NV12;
        // brightness 0 with contrast and saturation at 1<<16 (1.0 in 16.16 fixed point) leaves
        // levels otherwise untouched.
        const bool rgb = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_RGB);
        if (sws_setColorspaceDetails(context, sws_getCoefficients(matrix), rgb ? 1 : 0, sws_getCoefficients(matrix), 0, 0,
                                     1 << 16, 1 << 16)
            < 0) {
            // The context is freed and forgotten, so the next call builds one from scratch.
            sws_freeContext(context);
            m_context = nullptr;
            return false;
        }
        m_setup = setup;
    }
    // Stored only once its colour details were set, so a context whose setup failed is never kept.
    m_context = context;
    const int rows = sws_scale(context, src, srcStride, 0, height, dst, dstStride);
    // sws_scale returns the number of output rows written; anything short of the target height
    // counts as failure.
    return rows == target.height();
}

} // namespace kavro
