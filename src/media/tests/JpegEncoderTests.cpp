#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "media/tests/H264TestSupport.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace kavro {
namespace {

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

    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> gray(640 * 480);
    ASSERT_EQ(tjDecompress2(handle, reinterpret_cast<const unsigned char*>(high.constData()), static_cast<unsigned long>(high.size()),
                  gray.data(), 640, 640, 480, TJPF_GRAY, 0),
        0);
    tjDestroy(handle);
    double error = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            error += std::abs(int(gray[y * 640 + x]) - int(source.data(0)[y * source.stride(0) + x]));
    // Grey output is full-range luma; the source is video range, so allow for the range mapping.
    EXPECT_LT(error / (640.0 * 480.0), 20.0);
}

TEST(JpegEncoderTest, HeaderReaderRefusesWhatIsNoJpeg)
{
    EXPECT_FALSE(jpegPictureSize(QByteArray()));
    EXPECT_FALSE(jpegPictureSize(QByteArray("not a picture at all")));
    EXPECT_FALSE(jpegPictureSize(QByteArray("\xFF\xD8\xFF\xE0", 4)));
    JpegEncoder encoder;
    I420Planes tooShort;
    tooShort.width = 640;
    tooShort.height = 480;
    tooShort.bytes.resize(16);
    EXPECT_TRUE(encoder.encodeI420(tooShort, 80).isEmpty());
    PixelBufferScaler scaler;
    I420Planes planes;
    ASSERT_TRUE(scaler.scaleToI420(h264test::syntheticPicture(64, 64, 0), 64, 64, planes));
    EXPECT_TRUE(encoder.encodeI420(planes, 0).isEmpty());
    EXPECT_FALSE(encoder.encodeI420(planes, 1).isEmpty());
}

} // namespace
} // namespace kavro
