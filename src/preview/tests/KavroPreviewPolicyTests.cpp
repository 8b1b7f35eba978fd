/*
 * Tests the rules that bound a camera preview picture and the encoder that applies them.
 * KavroPreviewPolicy maps a source size to a preview size whose long side is at most 1920, gives
 * an even variant for video, and reads a received JPEG's size from its header under a byte cap.
 * KavroFullHDPreviewEncoder scales a PixelBuffer to that size and encodes it, retrying at lower
 * quality until the JPEG fits. Some tests inject an encode function that returns scripted sizes.
 * The colour test needs ffmpeg on the path.
 */
#include "media/JpegDecoder.h"
#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "media/VideoFrameConverter.h"
#include "media/tests/H264TestSupport.h"
#include "preview/KavroFullHDPreviewEncoder.h"
#include "preview/KavroPreviewPolicy.h"
#include "testing/MovieInspection.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtMultimedia/QVideoFrame>

#include <gtest/gtest.h>

#include <array>

namespace kavro {
namespace {

using Dimensions = KavroPreviewPolicy::Dimensions;

TEST(KavroPreviewPolicyTest, PreviewSizeShrinksToALongSideOf1920)
{
    // The short side is scaled by 1920 / long side and rounded down: 4096 × 2160 gives 2160 × 1920
    // / 4096 = 1012.5, so 1012, and 2704 × 1520 gives 1079.29, so 1079. Sizes up to 1920 pass
    // unchanged, 8192 × 1 keeps a height of 1 rather than falling to 0, and zero, negative or
    // over-8192 sides give no size.
    const struct {
        int w, h;
        std::optional<Dimensions> expected;
    } cases[] = {
        { 3840, 2160, Dimensions { 1920, 1080 } },
        { 4096, 2160, Dimensions { 1920, 1012 } },
        { 4032, 3024, Dimensions { 1920, 1440 } },
        { 1921, 1081, Dimensions { 1920, 1080 } },
        { 1280, 720, Dimensions { 1280, 720 } },
        { 1080, 1920, Dimensions { 1080, 1920 } },
        { 8192, 1, Dimensions { 1920, 1 } },
        { 8192, 8192, Dimensions { 1920, 1920 } },
        { 2, 1, Dimensions { 2, 1 } },
        { 2148, 1000, Dimensions { 1920, 893 } },
        { 2704, 1520, Dimensions { 1920, 1079 } },
        { 0, 100, std::nullopt },
        { 100, 0, std::nullopt },
        { 8193, 100, std::nullopt },
        { -4, 100, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(KavroPreviewPolicy::previewDimensions(c.w, c.h), c.expected);
    }
}

TEST(KavroPreviewPolicyTest, EveryLongSideAbove1920ShrinksToExactly1920)
{
    // In floating point L × (1920 / L) falls just short of 1920 for hundreds
    // of these sides, giving 1919-pixel previews.
    for (int longSide = 1921; longSide <= 8192; ++longSide) {
        // A 16:9 short side, e.g. 1921 × 9 / 16 = 1080.
        const int shortSide = longSide * 9 / 16;
        const auto landscape = KavroPreviewPolicy::previewDimensions(longSide, shortSide);
        const auto portrait = KavroPreviewPolicy::previewDimensions(shortSide, longSide);
        ASSERT_TRUE(landscape && portrait);
        ASSERT_EQ(landscape->width, 1920) << longSide;
        ASSERT_EQ(portrait->height, 1920) << longSide;
        // The expected side is computed in 64-bit integers, e.g. 1080 × 1920 / 1921 = 2073600 /
        // 1921 = 1079, with no floating-point rounding.
        ASSERT_EQ(landscape->height, static_cast<int>(std::int64_t(shortSide) * 1920 / longSide)) << longSide;
        // Swapping the input sides must swap the output sides exactly.
        ASSERT_EQ(portrait->width, landscape->height) << longSide;
    }
}

TEST(KavroPreviewPolicyTest, VideoSizesAreEven)
{
    // The odd side left by shrinking is rounded down to even, so 1079 becomes 1078.
    EXPECT_EQ(KavroPreviewPolicy::evenPreviewDimensions(2704, 1520), (Dimensions { 1920, 1078 }));
    EXPECT_EQ(KavroPreviewPolicy::evenPreviewDimensions(1279, 719), (Dimensions { 1278, 718 }));
    EXPECT_EQ(KavroPreviewPolicy::evenPreviewDimensions(3840, 2160), (Dimensions { 1920, 1080 }));
    // 3 × 2 is already under 1920, so only 3 is rounded down to 2.
    EXPECT_EQ(KavroPreviewPolicy::evenPreviewDimensions(3, 2), (Dimensions { 2, 2 }));
    EXPECT_FALSE(KavroPreviewPolicy::evenPreviewDimensions(0, 2));
    // A side of one pixel, given or left by shrinking, is refused rather
    // than enlarged to two.
    for (const auto& [w, h] : { std::pair { 8192, 1 }, { 1, 2 }, { 2, 1 }, { 1, 1 }, { 8192, 8 } }) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // 8192 × 8 shrinks to 1920 × 1, since 8 × 1920 / 8192 = 1.875, and is refused like the
        // one-pixel inputs.
        EXPECT_FALSE(KavroPreviewPolicy::evenPreviewDimensions(w, h));
    }
}

// Makes a real JPEG of the synthetic test picture; the scaler only converts it to I420 planes at
// the same size before encoding.
QByteArray jpegOf(int width, int height, int quality = 80)
{
    PixelBufferScaler scaler;
    I420Planes planes;
    scaler.scaleToI420(h264test::syntheticPicture(width, height, 0), width, height, planes);
    JpegEncoder encoder;
    return encoder.encodeI420(planes, quality);
}

TEST(KavroPreviewPolicyTest, ReceivedJpegCheckReadsTheHeaderOnly)
{
    // A portrait 1080 × 1920 passes because only the long side is bounded, and 1920 × 1 shows that
    // a one-pixel side is accepted here even though the even video sizes refuse it.
    EXPECT_EQ(KavroPreviewPolicy::jpegDimensions(jpegOf(1080, 1920)), (Dimensions { 1080, 1920 }));
    EXPECT_EQ(KavroPreviewPolicy::jpegDimensions(jpegOf(1920, 1)), (Dimensions { 1920, 1 }));
    // One pixel over 1920 on the long side is refused.
    EXPECT_FALSE(KavroPreviewPolicy::jpegDimensions(jpegOf(1921, 1080)));
    EXPECT_FALSE(KavroPreviewPolicy::jpegDimensions(QByteArray("no image here")));

    // Only the header is read: a valid header followed by padding passes up
    // to the byte limit and fails one byte beyond it.
    QByteArray padded = jpegOf(64, 64);
    // Pads with zero bytes to exactly maximumJpegBytes.
    padded.append(QByteArray(KavroPreviewPolicy::maximumJpegBytes - padded.size(), '\0'));
    EXPECT_EQ(KavroPreviewPolicy::jpegDimensions(padded), (Dimensions { 64, 64 }));
    padded.append('\0');
    EXPECT_FALSE(KavroPreviewPolicy::jpegDimensions(padded));
}

TEST(KavroFullHDPreviewEncoderTest, LowersQualityUntilTheJpegFits)
{
    QList<double> asked;
    // The lambda is not mutable, so a list captured by value could not be popped; through the
    // shared pointer each call takes the next scripted size.
    const auto sizes = std::make_shared<QList<qsizetype>>(QList<qsizetype> { 400'000, 380'000, 100 });
    KavroFullHDPreviewEncoder encoder([&asked, sizes](const I420Planes& picture, double quality) {
        EXPECT_EQ(picture.width, 1920);
        EXPECT_EQ(picture.height, 1080);
        asked.append(quality);
        // Filler bytes of the scripted length; only the size matters to the encoder here.
        return QByteArray(sizes->takeFirst(), 'j');
    });
    // The 3840 × 2160 picture reaches the encode function already scaled to 1920 × 1080.
    const auto frame = encoder.encode(h264test::syntheticPicture(3840, 2160, 0));
    ASSERT_TRUE(frame);
    // 400000 bytes is too large at 0.82, and 380000 fits at 0.76, so the third scripted size is
    // never asked for.
    EXPECT_EQ(asked, QList<double>({ 0.82, 0.76 }));
    EXPECT_EQ(frame->jpeg.size(), 380'000);
    // fullHD is true because the result is exactly 1920 × 1080.
    EXPECT_EQ(frame->info, (KavroCameraPreviewInfo { 1920, 1080, true, QString::fromUtf8("Full HD preview · 1920 × 1080") }));
}

TEST(KavroFullHDPreviewEncoderTest, GivesNothingWhenNoStepFitsAndSkipsEmptySteps)
{
    int calls = 0;
    KavroFullHDPreviewEncoder tooLarge([&calls](const I420Planes&, double) {
        ++calls;
        // 393217 bytes, one more than the 393216 accepted below, fails at each of the three
        // quality steps, so encode gives nothing.
        return QByteArray(393'217, 'j');
    });
    EXPECT_FALSE(tooLarge.encode(h264test::syntheticPicture(640, 480, 0)));
    EXPECT_EQ(calls, 3);

    QList<double> asked;
    KavroFullHDPreviewEncoder failingFirst([&asked](const I420Planes&, double quality) {
        asked.append(quality);
        // An empty first result counts as a failed step, and 393216 bytes is then accepted at the
        // second step.
        return asked.size() == 1 ? QByteArray() : QByteArray(393'216, 'j');
    });
    const auto frame = failingFirst.encode(h264test::syntheticPicture(640, 480, 0));
    ASSERT_TRUE(frame);
    EXPECT_EQ(asked, QList<double>({ 0.82, 0.76 }));
    // An empty buffer and one wider than 8192 give no frame.
    EXPECT_FALSE(failingFirst.encode(PixelBuffer()));
    EXPECT_FALSE(failingFirst.encode(PixelBuffer::allocate(8194, 2)));
}

TEST(KavroFullHDPreviewEncoderTest, RealJpegOfTheScaledPicture)
{
    // Default-constructed, the encoder uses its own JPEG encoding instead of a scripted one.
    KavroFullHDPreviewEncoder encoder;
    const auto small = encoder.encode(h264test::syntheticPicture(1280, 720, 0));
    ASSERT_TRUE(small);
    // Below Full HD the picture keeps its own size, and the label says the source is limited.
    EXPECT_EQ(small->info,
        (KavroCameraPreviewInfo { 1280, 720, false,
            QString::fromUtf8("Preview source limited to 1280 × 720; this source does not supply Full HD pixels.") }));
    EXPECT_EQ(KavroPreviewPolicy::jpegDimensions(small->jpeg), (Dimensions { 1280, 720 }));

    const auto large = encoder.encode(h264test::syntheticPicture(2704, 1520, 0));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->info.width, 1920);
    // Unlike the even video sizes, the JPEG keeps the odd height 1079, and fullHD is false since
    // the size is not 1920 × 1080.
    EXPECT_EQ(large->info.height, 1079);
    EXPECT_FALSE(large->info.fullHD);
    EXPECT_LE(large->jpeg.size(), KavroPreviewPolicy::maximumJpegBytes);
    EXPECT_EQ(KavroPreviewPolicy::jpegDimensions(large->jpeg), (Dimensions { 1920, 1079 }));
}

// A JPEG is read with BT.601 coefficients whatever the picture's size, while
// an HD camera picture carries BT.709's: the preview must change matrix, or
// reds turn orange; a picture decoded from a camera's own JPEG already has
// JPEG's matrix and must keep it. Read back by ffmpeg, a decoder we did not
// write.
TEST(KavroFullHDPreviewEncoderTest, PureColoursKeepTheirValuesInTheJpeg)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::array<int, 3> colour { 200, 40, 40 };
    // Writes the JPEG into the temporary directory and requires each channel of its decoded mean
    // colour to be within 4 of the expected value.
    const auto expectColour = [&](const QByteArray& jpeg, const QString& name, std::array<double, 3> expected) {
        const QString file = dir.filePath(name);
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(jpeg), jpeg.size());
        out.close();
        const auto decoded = testing::meanColourOfFirstPicture(file);
        ASSERT_TRUE(decoded.has_value());
        for (size_t channel = 0; channel < 3; ++channel)
            EXPECT_NEAR((*decoded)[channel], expected[channel], 4) << "channel " << channel;
    };
    // An HD size and a smaller one are both tried, since the matrix question above turns on HD
    // pictures.
    for (const QSize size : { QSize(1280, 720), QSize(640, 480) }) {
        SCOPED_TRACE(size.width());
        // An RGB camera's picture as the capture path turns it into NV12.
        PixelBuffer picture = PixelBuffer::allocate(size.width(), size.height());
        VideoFrameConverter converter;
        ASSERT_TRUE(converter.convert(testing::pureColourFrame(size, colour[0], colour[1], colour[2]), picture));
        KavroFullHDPreviewEncoder encoder;
        const auto frame = encoder.encode(picture);
        ASSERT_TRUE(frame);
        // The JPEG of the converted picture must read back as the original 200, 40, 40.
        expectColour(frame->jpeg, QStringLiteral("camera-%1.jpg").arg(size.width()), { 200, 40, 40 });

        // A camera's JPEG live view of that colour (written by ffmpeg), decoded
        // and encoded again, keeps the colour ffmpeg reads from it.
        const QString liveView = dir.filePath(QStringLiteral("live-view-%1.jpg").arg(size.width()));
        QProcess ffmpeg;
        // The lavfi colour source draws the same red as colour, saved as a high-quality JPEG.
        ffmpeg.start(QStringLiteral("ffmpeg"),
            { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("color=c=0xC82828:s=%1x%2").arg(size.width()).arg(size.height()), QStringLiteral("-frames:v"),
                QStringLiteral("1"), QStringLiteral("-q:v"), QStringLiteral("2"), liveView });
        // Waits up to 60 s and shows ffmpeg's error output if it does not finish or exits nonzero.
        ASSERT_TRUE(ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0) << ffmpeg.readAllStandardError().toStdString();
        QFile liveViewFile(liveView);
        ASSERT_TRUE(liveViewFile.open(QIODevice::ReadOnly));
        // The reference is what ffmpeg reads from its own JPEG rather than the nominal red,
        // because JPEG coding of that file can shift the values.
        const auto liveViewColour = testing::meanColourOfFirstPicture(liveView);
        ASSERT_TRUE(liveViewColour.has_value());
        JpegDecoder decoder;
        // The whole file is decoded to NV12 and encoded again by the same encoder.
        const auto again = encoder.encode(decoder.decodeNV12(liveViewFile.readAll()));
        ASSERT_TRUE(again);
        expectColour(again->jpeg, QStringLiteral("again-%1.jpg").arg(size.width()), *liveViewColour);
    }
}

} // namespace
} // namespace kavro
