#pragma once

#include "media/PixelBufferScaler.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro {

struct JpegPictureSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const JpegPictureSize&, const JpegPictureSize&) = default;
};

// libturbojpeg compression of planar 4:2:0 pictures. One owner at a time.
class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // A baseline JPEG (4:2:0) of a planar picture; quality 1 to 100. Empty
    // on failure.
    QByteArray encodeI420(const I420Planes& planes, int quality);

private:
    void* m_handle = nullptr;
};

// The picture size in a JPEG's header, read without decoding the picture;
// nothing when the bytes are not a readable JPEG.
std::optional<JpegPictureSize> jpegPictureSize(const QByteArray& jpeg);

} // namespace kavro
