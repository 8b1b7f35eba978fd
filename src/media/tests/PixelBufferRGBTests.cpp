/*
 * Checks that PixelBufferScaler::convertToRGB32 turns uniform video-range YCbCr pictures into
 * full-range RGB32. Black and white map to 0 and 255, and the red and green cases rely on the
 * picture size to pick the matrix: the 64×48 case uses BT.601 values and the 1280×720 cases use
 * BT.709 values. Two corners are checked within 3 levels.
 */
#include "media/PixelBufferScaler.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kavro {
namespace {

TEST(PixelBufferRGBTest, VideoRangeColoursBecomeFullRangeRGBWithTheSizesMatrix)
{
    const struct {
        const char* name;
        int width, height;
        std::uint8_t y, cb, cr;
        int r, g, b;
    } cases[] = {
        { "black", 64, 48, 16, 128, 128, 0, 0, 0 },
        { "white", 64, 48, 235, 128, 128, 255, 255, 255 },
        { "BT.601 red", 64, 48, 81, 90, 240, 255, 0, 0 },
        { "BT.709 red", 1280, 720, 63, 102, 240, 255, 0, 0 },
        { "BT.709 green", 1280, 720, 173, 42, 26, 0, 255, 0 },
    };
    PixelBufferScaler scaler;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBuffer picture = PixelBuffer::allocate(c.width, c.height);
        picture.fill(c.y, c.cb, c.cr);
        RGB32Picture rgb;
        ASSERT_TRUE(scaler.convertToRGB32(picture, rgb));
        ASSERT_EQ(rgb.width, c.width);
        ASSERT_EQ(rgb.height, c.height);
        for (const auto& [x, y] : { std::pair { 0, 0 }, std::pair { c.width - 1, c.height - 1 } }) {
            // Each pixel is 4 bytes stored blue, green, red, then alpha, which must be opaque.
            const std::uint8_t* pixel = rgb.row(y) + 4 * x;
            EXPECT_LE(std::abs(pixel[2] - c.r), 3);
            EXPECT_LE(std::abs(pixel[1] - c.g), 3);
            EXPECT_LE(std::abs(pixel[0] - c.b), 3);
            EXPECT_EQ(pixel[3], 255);
        }
    }
    RGB32Picture unused;
    // A default PixelBuffer is null, and converting it returns false.
    EXPECT_FALSE(scaler.convertToRGB32(PixelBuffer(), unused));
}

} // namespace
} // namespace kavro
