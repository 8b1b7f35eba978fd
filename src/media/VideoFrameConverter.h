#pragma once

#include "media/PixelBuffer.h"

struct SwsContext;
class QVideoFrame;

namespace kavro {

// Turns Qt video frames (the camera's pictures) into NV12 PixelBuffers of a
// chosen size with libswscale: packed RGB in any byte order, planar and
// packed 4:2:0 and 4:2:2 YUV, NV12/NV21, grey and 10/16-bit two-plane YUV.
// RGB becomes YUV with the matrix a stream of the target's size is tagged
// with (H264ColourTags: BT.709 from 1280 × 720 up, BT.601 below), video
// range. Compressed frames and GPU textures are not converted. Not thread-safe:
// one owner, one conversion context kept while the sizes stay the same.
class VideoFrameConverter {
public:
    VideoFrameConverter() = default;
    ~VideoFrameConverter();
    VideoFrameConverter(const VideoFrameConverter&) = delete;
    VideoFrameConverter& operator=(const VideoFrameConverter&) = delete;

    // Whether frames of this QVideoFrameFormat::PixelFormat can be converted.
    static bool canConvert(int qtPixelFormat);

    // Renders the whole frame into the whole of `target` (stretched to its
    // size). False, with `target` unspecified, when the frame cannot be read
    // or converted.
    bool convert(const QVideoFrame& frame, PixelBuffer& target);

private:
    struct Setup {
        int width = 0, height = 0, format = -1, targetWidth = 0, targetHeight = 0;
        friend bool operator==(const Setup&, const Setup&) = default;
    };
    SwsContext* m_context = nullptr;
    Setup m_setup;
};

} // namespace kavro
