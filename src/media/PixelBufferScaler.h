#pragma once

#include "media/PixelBuffer.h"

#include <cstdint>
#include <vector>

struct SwsContext;

namespace kavro {

// Scales NV12 pictures with libswscale (bilinear), keeping one conversion
// context for as long as the sizes stay the same. Not thread-safe: one owner.
class PixelBufferScaler {
public:
    PixelBufferScaler() = default;
    ~PixelBufferScaler();
    PixelBufferScaler(const PixelBufferScaler&) = delete;
    PixelBufferScaler& operator=(const PixelBufferScaler&) = delete;

    // Renders the whole of `source` into the whole of `target`, stretching
    // each axis independently. False when either buffer is null or the
    // conversion cannot be set up.
    bool scale(const PixelBuffer& source, PixelBuffer& target);

    // Planar 4:2:0 (I420) copy of `source` at the given size, for encoders
    // that take three planes: Y of width × height, then Cb and Cr each of
    // ((width + 1) / 2) × ((height + 1) / 2), rows packed without padding.
    bool scaleToI420(const PixelBuffer& source, int width, int height, std::vector<std::uint8_t>& planes);

private:
    SwsContext* context(int sw, int sh, int dw, int dh, int dstFormat);
    SwsContext* m_context = nullptr;
};

} // namespace kavro
