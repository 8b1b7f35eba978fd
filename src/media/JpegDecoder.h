#pragma once

#include "media/PixelBuffer.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <vector>

struct SwsContext;

namespace kavro {

// libturbojpeg decompression of JPEG pictures from outside (a camera's live
// view) into NV12 pictures for the preview encoders. One owner at a time;
// the conversion context and the plane memory are kept between pictures of
// the same size.
class JpegDecoder {
public:
    // The longest side decoded unless the owner asks for less.
    static constexpr int defaultMaximumSide = 8192;

    explicit JpegDecoder(int maximumSide = defaultMaximumSide);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    int maximumSide() const { return m_maximumSide; }

    // The picture as a new NV12 buffer in video range (JPEG's full-range
    // levels narrowed), chroma resampled to 4:2:0 from whatever the JPEG
    // carries (4:4:4, 4:2:2, 4:2:0, 4:4:0, 4:1:1 or grey). A null buffer when
    // the bytes are not a JPEG that decodes without a single warning
    // (truncated, corrupt), a side is above the maximum, or the picture is
    // CMYK. The size is checked from the header before any pixel memory is
    // taken. The picture is tagged with the BT.601 matrix JPEG uses at every
    // size (PixelBuffer::setColourMatrix).
    PixelBuffer decodeNV12(const QByteArray& jpeg);

private:
    SwsContext* context(int width, int height, int sourceFormat);
    void renewHandle();

    int m_maximumSide;
    void* m_handle = nullptr;
    SwsContext* m_context = nullptr;
    int m_contextWidth = 0;
    int m_contextHeight = 0;
    int m_contextFormat = -1;
    std::vector<std::uint8_t> m_planes;
};

} // namespace kavro
