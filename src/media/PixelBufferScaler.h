#pragma once

#include "media/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct SwsContext;

namespace kavro {

// A planar 4:2:0 picture (Y, then Cb and Cr at half resolution rounded up,
// full range) in one allocation, with rows aligned and padded as libswscale requires.
struct I420Planes {
    std::vector<std::uint8_t> bytes;
    int width = 0;
    int height = 0;
    int strides[3] = { 0, 0, 0 };
    std::size_t offsets[3] = { 0, 0, 0 };

    const std::uint8_t* plane(int i) const { return bytes.data() + offsets[i]; }
    std::uint8_t* plane(int i) { return bytes.data() + offsets[i]; }
};

// A picture of 32-bit pixels, bytes B, G, R, 255 (the word 0xFFRRGGBB on
// this little-endian machine), rows `stride` bytes apart.
struct RGB32Picture {
    // Left uninitialised when allocated: the conversion writes every pixel.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
    int width = 0;
    int height = 0;
    int stride = 0;
    const std::uint8_t* data() const { return bytes.get(); }
    const std::uint8_t* row(int y) const { return bytes.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride); }
};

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

    // Planar 4:2:0 copy of `source` at the given size as JPEG reads it: full
    // range (0–255) and BT.601 coefficients (an HD source's BT.709 ones are
    // changed), for still encoders that take three planes.
    // `planes` is reused when it is large enough.
    bool scaleToI420(const PixelBuffer& source, int width, int height, I420Planes& planes);

    // The picture in RGB for display, at its own size: video range widened
    // to full, BT.709 colours for HD sizes (1280 wide or 720 high and up),
    // BT.601 below, as the preview encoder tags them.
    bool convertToRGB32(const PixelBuffer& source, RGB32Picture& picture);

private:
    struct Key {
        int sw = 0, sh = 0, dw = 0, dh = 0, dstFormat = 0;
        bool fullRange = false;
        int matrix = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    SwsContext* context(int sw, int sh, int dw, int dh, int dstFormat, bool fullRange, int matrix = 0);
    SwsContext* m_context = nullptr;
    Key m_key;
};

} // namespace kavro
