/*
 * Checks the JPEG encoder end to end. A synthetic or flat picture is scaled to I420 planes,
 * encoded at a given quality, then decoded by libjpeg-turbo into a grey buffer so its luma can be
 * compared with the video-range source. The last test checks that the header reader refuses
 * non-pictures and that the encoder returns an empty array for bad planes or quality 0.
 */
#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "media/tests/H264TestSupport.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <vector>

namespace kavro {
namespace {

// The luma of a JPEG as libjpeg-turbo decodes it; empty when it does not
// decode at the given size.
std::vector<unsigned char> decodeGray(const QByteArray& jpeg, int width, int height)
{
    // The buffer is packed, so the pitch passed below equals the width; TJPF_GRAY gives one byte
    // per pixel.
    std::vector<unsigned char> gray(size_t(width) * size_t(height));
    tjhandle handle = tjInitDecompress();
    const int status = tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.constData()),
        static_cast<unsigned long>(jpeg.size()), gray.data(), width, width, height, TJPF_GRAY, 0);
    tjDestroy(handle);
    // An empty input counts as a failure whatever the decoder returned, so a buffer comes back
    // only when a picture really decoded.
    return status == 0 && !jpeg.isEmpty() ? gray : std::vector<unsigned char> {};
}

TEST(JpegEncoderTest, EncodesI420ThatDecodesCloseToTheSource)
{
    const PixelBuffer source = h264test::syntheticPicture(640, 480, 3);
    PixelBufferScaler scaler;
    I420Planes planes;
    ASSERT_TRUE(scaler.scaleToI420(source, 640, 480, planes));
    JpegEncoder encoder;
    const QByteArray high = encoder.encodeI420(planes, 82);
    const QByteArray low = encoder.encodeI420(planes, 20);
    ASSERT_FALSE(high.isEmpty());
    ASSERT_FALSE(low.isEmpty());
    EXPECT_LT(low.size(), high.size());
    EXPECT_EQ(jpegPictureSize(high), (JpegPictureSize { 640, 480 }));

    const std::vector<unsigned char> gray = decodeGray(high, 640, 480);
    ASSERT_EQ(gray.size(), 640u * 480u);
    double error = 0;
    // For example, a source luma of 126 is expected near (126 - 16) * 255 / 219, about 128.1.
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            // The JPEG holds full-range luma; the source is video range.
            const double expected = (source.data(0)[y * source.stride(0) + x] - 16) * 255.0 / 219.0;
            error += std::abs(gray[size_t(y) * 640 + size_t(x)] - expected);
        }
    }
    // The mean absolute error per pixel must stay under 3 levels out of 255.
    EXPECT_LT(error / (640.0 * 480.0), 3.0);
}

TEST(JpegEncoderTest, VideoRangeBlackAndWhiteBecomeFullRange)
{
    PixelBufferScaler scaler;
    JpegEncoder encoder;
    const struct {
        std::uint8_t luma;
        bool black;
    } colours[] = { { 16, true }, { 235, false } };
    // Same size and scaled take different conversion paths.
    const struct {
        int width, height;
    } sizes[] = { { 320, 240 }, { 160, 120 } };
    for (const auto& colour : colours) {
        for (const auto& size : sizes) {
            SCOPED_TRACE(std::to_string(colour.luma) + " at " + std::to_string(size.width));
            PixelBuffer source = PixelBuffer::allocate(320, 240);
            // Neutral chroma (128) leaves pure grey, so only the mapping of the luma range is
            // under test.
            source.fill(colour.luma, 128, 128);
            I420Planes planes;
            ASSERT_TRUE(scaler.scaleToI420(source, size.width, size.height, planes));
            const std::vector<unsigned char> gray = decodeGray(encoder.encodeI420(planes, 82), size.width, size.height);
            ASSERT_EQ(gray.size(), size_t(size.width) * size_t(size.height));
            const auto [darkest, lightest] = std::minmax_element(gray.begin(), gray.end());
            // Video black 16 must decode below 4 and video white 235 above 251, stretched to the
            // full range within a few levels.
            if (colour.black)
                EXPECT_LT(*lightest, 4);
            else
                EXPECT_GT(*darkest, 251);
        }
    }
}

TEST(JpegEncoderTest, HeaderReaderRefusesWhatIsNoJpeg)
{
    EXPECT_FALSE(jpegPictureSize(QByteArray()));
    EXPECT_FALSE(jpegPictureSize(QByteArray("not a picture at all")));
    // A four-byte stub, too short to carry a picture size, must also be refused.
    EXPECT_FALSE(jpegPictureSize(QByteArray("\xFF\xD8\xFF\xE0", 4)));
    JpegEncoder encoder;
    I420Planes tooShort;
    tooShort.width = 640;
    tooShort.height = 480;
    tooShort.bytes.resize(16);
    // Sixteen bytes cannot hold the planes of a 640x480 picture, so the encoder must return an
    // empty array.
    EXPECT_TRUE(encoder.encodeI420(tooShort, 80).isEmpty());
    PixelBufferScaler scaler;
    I420Planes planes;
    ASSERT_TRUE(scaler.scaleToI420(h264test::syntheticPicture(64, 64, 0), 64, 64, planes));
    // Quality 0 is refused and 1 accepted, so the lowest usable quality is 1.
    EXPECT_TRUE(encoder.encodeI420(planes, 0).isEmpty());
    EXPECT_FALSE(encoder.encodeI420(planes, 1).isEmpty());
}

} // namespace
} // namespace kavro
