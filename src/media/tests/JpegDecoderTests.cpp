/*
 * Tests the JPEG decoder's conversion to NV12. It takes pictures made by the app's own scaler and
 * encoder, and pictures that libturbojpeg writes in each chroma subsampling, and checks size,
 * colour and video-range levels. It also feeds damaged, oversized and CMYK input, and checks a
 * side limit given to the constructor. The helpers rgbJpeg and meanOfPlane build the inputs and
 * measure the results.
 */
#include "media/JpegDecoder.h"
#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "media/tests/H264TestSupport.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <string>
#include <vector>

namespace kavro {
namespace {

// A JPEG of one RGB colour (or a horizontal grey ramp when `ramp`) written by
// libturbojpeg with the given subsampling, as other cameras write them.
QByteArray rgbJpeg(int width, int height, int subsampling, std::array<unsigned char, 3> rgb, bool ramp = false,
                   int pixelFormat = TJPF_RGB)
{
    // tjPixelSize gives bytes per pixel: 3 for TJPF_RGB, 4 for TJPF_CMYK.
    const int channels = tjPixelSize[pixelFormat];
    std::vector<unsigned char> pixels(std::size_t(width) * std::size_t(height) * std::size_t(channels));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &pixels[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels)];
            for (int c = 0; c < channels; ++c)
                p[c] = ramp ? static_cast<unsigned char>(x * 255 / std::max(1, width - 1)) : rgb[std::size_t(c % 3)];
        }
    }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows; quality is 95.
    const int status = tjCompress2(handle, pixels.data(), width, 0, height, pixelFormat, &out, &size, subsampling, 95, 0);
    QByteArray jpeg;
    // On failure the result stays empty, and callers assert on exactly that.
    if (status == 0)
        jpeg = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(handle);
    return jpeg;
}

// Plane 0 is luma and ignores component. Plane 1 is interleaved NV12 chroma, component 0 Cb and 1
// Cr, with sides rounded up: 67x33 gives 34x17.
double meanOfPlane(const PixelBuffer& picture, int plane, int component)
{
    const int width = plane == 0 ? picture.width() : (picture.width() + 1) / 2;
    const int height = plane == 0 ? picture.height() : (picture.height() + 1) / 2;
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = picture.data(plane) + y * picture.stride(plane);
        for (int x = 0; x < width; ++x)
            sum += plane == 0 ? row[x] : row[2 * x + component];
    }
    return sum / (double(width) * height);
}

TEST(JpegDecoderTest, EncoderPicturesComeBackInVideoRange)
{
    // The preview encoder's own output decodes close to the picture it was
    // made from: full-range JPEG levels narrowed back to 16–235.
    const PixelBuffer source = h264test::syntheticPicture(640, 480, 5);
    PixelBufferScaler scaler;
    I420Planes planes;
    // Scaling to the same size only turns the NV12 source into the I420 planes the encoder takes.
    ASSERT_TRUE(scaler.scaleToI420(source, 640, 480, planes));
    JpegEncoder encoder;
    const QByteArray jpeg = encoder.encodeI420(planes, 90);
    ASSERT_FALSE(jpeg.isEmpty());

    JpegDecoder decoder;
    const PixelBuffer decoded = decoder.decodeNV12(jpeg);
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded.width(), 640);
    EXPECT_EQ(decoded.height(), 480);
    EXPECT_LT(h264test::lumaError(source, decoded), 3.0);
    // Each chroma component's mean must stay within 2 levels of the source's.
    for (int component = 0; component < 2; ++component)
        EXPECT_NEAR(meanOfPlane(decoded, 1, component), meanOfPlane(source, 1, component), 2.0);

    // The same decoder serves the next picture of another size.
    PixelBuffer black = PixelBuffer::allocate(33, 17);
    // Y 16 with neutral chroma is black in video range.
    black.fill(16, 128, 128);
    ASSERT_TRUE(scaler.scaleToI420(black, 33, 17, planes));
    const PixelBuffer small = decoder.decodeNV12(encoder.encodeI420(planes, 90));
    ASSERT_FALSE(small.isNull());
    EXPECT_EQ(small.width(), 33);
    EXPECT_EQ(small.height(), 17);
    EXPECT_NEAR(meanOfPlane(small, 0, 0), 16.0, 1.5);
    // Decoding the 33x17 picture left the first result at 640 wide, so the decoder does not reuse
    // a buffer it has already returned.
    EXPECT_EQ(decoded.width(), 640); // the earlier picture is its own
}

TEST(JpegDecoderTest, EverySubsamplingBecomesNV12WithTheRightColour)
{
    // Pure red in BT.601 video range: Y 81, Cb 90, Cr 240.
    const struct {
        const char* name;
        int subsampling;
    } cases[] = {{"4:4:4", TJSAMP_444}, {"4:2:2", TJSAMP_422}, {"4:2:0", TJSAMP_420},
                 {"4:4:0", TJSAMP_440}, {"4:1:1", TJSAMP_411}};
    JpegDecoder decoder;
    for (const auto& c : cases) {
        // The odd 67x33 size tests rounding of the chroma plane for every subsampling.
        for (const auto& [width, height] : {std::pair{64, 48}, std::pair{67, 33}}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(width) + "x" + std::to_string(height));
            const QByteArray jpeg = rgbJpeg(width, height, c.subsampling, {255, 0, 0});
            ASSERT_FALSE(jpeg.isEmpty());
            const PixelBuffer picture = decoder.decodeNV12(jpeg);
            ASSERT_FALSE(picture.isNull());
            EXPECT_EQ(picture.width(), width);
            EXPECT_EQ(picture.height(), height);
            EXPECT_NEAR(meanOfPlane(picture, 0, 0), 81, 3);
            EXPECT_NEAR(meanOfPlane(picture, 1, 0), 90, 3);
            EXPECT_NEAR(meanOfPlane(picture, 1, 1), 240, 3);
        }
    }

    // Grey pictures get neutral chroma; black and white land on 16 and 235.
    const PixelBuffer ramp = decoder.decodeNV12(rgbJpeg(256, 8, TJSAMP_GRAY, {}, true));
    ASSERT_FALSE(ramp.isNull());
    // stride·4 is the start of row 4; ramp input 0 must come out as 16 and input 255 (at x = 255)
    // as 235.
    EXPECT_NEAR(ramp.data(0)[ramp.stride(0) * 4], 16, 2);
    EXPECT_NEAR(ramp.data(0)[ramp.stride(0) * 4 + 255], 235, 2);
    // A greyscale JPEG has no chroma, so both components must come out neutral at 128.
    EXPECT_NEAR(meanOfPlane(ramp, 1, 0), 128, 1);
    EXPECT_NEAR(meanOfPlane(ramp, 1, 1), 128, 1);
}

TEST(JpegDecoderTest, RefusesWhatIsNoWholePictureOrTooLarge)
{
    const QByteArray good = rgbJpeg(40, 30, TJSAMP_420, {10, 200, 30});
    ASSERT_FALSE(good.isEmpty());
    // 8193 is one past the 8192 limit on a side.
    const QByteArray wide = rgbJpeg(8193, 10, TJSAMP_GRAY, {}, true);
    ASSERT_FALSE(wide.isEmpty());
    // An end marker inside the entropy-coded data of a detailed picture.
    QByteArray corrupt = rgbJpeg(200, 150, TJSAMP_420, {}, true);
    // Above 1000 bytes, an offset 200 bytes from the end is inside the entropy-coded scan, not in
    // the headers.
    ASSERT_GT(corrupt.size(), 1000);
    // FF D9 is the end-of-image marker.
    corrupt[corrupt.size() - 200] = char(0xFF);
    corrupt[corrupt.size() - 199] = char(0xD9);

    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"nothing", QByteArray()},
        {"not a picture", QByteArray("not a picture at all")},
        {"only the start marker", QByteArray("\xFF\xD8\xFF\xE0", 4)},
        {"truncated", good.left(good.size() * 2 / 3)},
        {"an end marker inside the scan", corrupt},
        {"a side above 8192", wide},
        {"CMYK", rgbJpeg(16, 16, TJSAMP_444, {1, 2, 3}, false, TJPF_CMYK)},
    };
    JpegDecoder decoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(decoder.decodeNV12(c.bytes).isNull());
    }
    // A failure leaves the decoder usable.
    EXPECT_FALSE(decoder.decodeNV12(good).isNull());

    // The owner's own limit holds on both sides.
    JpegDecoder small(40);
    EXPECT_FALSE(small.decodeNV12(good).isNull());
    EXPECT_TRUE(small.decodeNV12(rgbJpeg(41, 30, TJSAMP_420, {1, 2, 3})).isNull());
    EXPECT_TRUE(small.decodeNV12(rgbJpeg(30, 41, TJSAMP_420, {1, 2, 3})).isNull());
}

} // namespace
} // namespace kavro
