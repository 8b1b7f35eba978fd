/*
 * Compresses planar 4:2:0 pictures to JPEG through one long-lived libturbojpeg compression handle.
 * It also reads a JPEG's picture size from its header, using a decompression handle that lives
 * only for that call.
 */
#include "media/JpegEncoder.h"

#include <turbojpeg.h>

namespace kavro {

// A failed tjInitCompress leaves m_handle null, and encodeI420 then returns empty for every
// picture; it never retries.
JpegEncoder::JpegEncoder() : m_handle(tjInitCompress()) {}

JpegEncoder::~JpegEncoder()
{
    if (m_handle)
        tjDestroy(m_handle);
}

QByteArray JpegEncoder::encodeI420(const I420Planes& planes, int quality)
{
    const int width = planes.width;
    const int height = planes.height;
    if (!m_handle || width <= 0 || height <= 0 || quality < 1 || quality > 100)
        return {};
    // Where the Cr plane ends: its offset plus one stride per chroma row, with the row count
    // rounded up, so a 5-row picture needs 3 Cr rows.
    const std::size_t needed = planes.offsets[2] + static_cast<std::size_t>(planes.strides[2]) * static_cast<std::size_t>((height + 1) / 2);
    // Strides must cover each plane's width, Cb must start at least a full luma plane in and Cr at
    // least a full Cb plane after Cb; any shortfall yields empty before libturbojpeg is called.
    if (planes.bytes.size() < needed || planes.strides[0] < width || planes.strides[1] < (width + 1) / 2
        || planes.strides[2] < (width + 1) / 2 || planes.offsets[1] < static_cast<std::size_t>(planes.strides[0]) * height
        || planes.offsets[2] < planes.offsets[1] + static_cast<std::size_t>(planes.strides[1]) * ((height + 1) / 2))
        return {};
    const unsigned char* src[3] = { planes.plane(0), planes.plane(1), planes.plane(2) };
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // TJFLAG_FASTDCT gives up a little accuracy for speed.
    const int status = tjCompressFromYUVPlanes(m_handle, src, width, planes.strides, height, TJSAMP_420, &out, &outSize, quality,
        TJFLAG_FASTDCT);
    QByteArray jpeg;
    if (status == 0 && out)
        jpeg = QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(outSize));
    // The output is copied into the QByteArray first; the libturbojpeg buffer is then freed
    // whatever the status.
    tjFree(out);
    return jpeg;
}

std::optional<JpegPictureSize> jpegPictureSize(const QByteArray& jpeg)
{
    if (jpeg.isEmpty())
        return std::nullopt;
    // A fresh handle on each call, so this free function keeps no state and needs no owner.
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return std::nullopt;
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    const int status = tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.constData()),
        static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling, &colorspace);
    tjDestroy(handle);
    if (status != 0 || width <= 0 || height <= 0)
        return std::nullopt;
    return JpegPictureSize { width, height };
}

} // namespace kavro
