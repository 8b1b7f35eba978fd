/*
 * Tests the H.264 encoder by encoding synthetic pictures and checking what comes out: sample
 * timing, where key frames fall, the parameter sets that come with them, the average bit rate, and
 * how wrong sizes are refused. Every key frame reopens an H264Decoder from that frame's own SPS
 * and PPS, and every later sample must decode with it, so the encoder is checked against the
 * decoder.
 */
#include "media/H264Bitstream.h"
#include "media/H264Decoder.h"
#include "media/H264Encoder.h"
#include "media/tests/H264TestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavro {
namespace {

std::unique_ptr<H264Encoder> openEncoder(int width, int height)
{
    H264EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    H264Encoder::SetupFailure failure;
    auto encoder = H264Encoder::open(settings, failure);
    // A failed open still returns the null pointer, after printing the setup step and status that
    // failed, so each caller's ASSERT_TRUE stops its test.
    EXPECT_TRUE(encoder) << failure.step.toStdString() << " " << failure.status;
    return encoder;
}

TEST(H264EncoderTest, EncodesDecodableFramesWithKeyFramesWhereAsked)
{
    auto encoder = openEncoder(640, 360);
    ASSERT_TRUE(encoder);
    std::unique_ptr<H264Decoder> decoder;
    QList<int> keyframes;
    for (int i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        const PixelBuffer source = h264test::syntheticPicture(640, 360, i);
        // Times of 1000 + i·3000 in a 90 kHz timescale are 30 frames a second; only frame 12 asks
        // for a key frame.
        const auto output = encoder->encode(source, 1000 + i * 3000, 90000, i == 12);
        ASSERT_EQ(output.submitStatus, 0);
        ASSERT_FALSE(output.dropped);
        ASSERT_TRUE(output.sample);
        const H264EncodedSample& sample = *output.sample;
        EXPECT_EQ(sample.ptsValue, 1000 + i * 3000);
        EXPECT_EQ(sample.ptsTimescale, 90000);
        EXPECT_EQ(sample.width, 640);
        if (sample.keyframe) {
            keyframes.append(i);
            ASSERT_EQ(sample.parameterSets.size(), 2);
            EXPECT_EQ(h264NalType(static_cast<std::uint8_t>(sample.parameterSets[0][0])), H264NalSps);
            EXPECT_EQ(h264NalType(static_cast<std::uint8_t>(sample.parameterSets[1][0])), H264NalPps);
            EXPECT_EQ(h264SpsPictureSize(sample.parameterSets[0]), (H264PictureSize { 640, 360 }));
            // The decoder exists only from the first key frame on, so frame 0 must be a key frame
            // or the ASSERT_TRUE below fails.
            decoder = H264Decoder::open(sample.parameterSets[0], sample.parameterSets[1]);
        } else {
            EXPECT_TRUE(sample.parameterSets.isEmpty());
        }
        const auto units = h264AvccNalUnits(sample.avcc);
        ASSERT_TRUE(units);
        bool idr = false;
        // Walking the AVCC length prefixes also proves them well formed; a sample holds an IDR
        // slice exactly when it is flagged as a key frame.
        for (const QByteArray& nal : *units)
            idr = idr || h264NalType(static_cast<std::uint8_t>(nal[0])) == H264NalIdrSlice;
        EXPECT_EQ(idr, sample.keyframe);

        ASSERT_TRUE(decoder);
        PixelBuffer decoded;
        ASSERT_EQ(decoder->decode(sample.avcc, decoded), 0);
        // Mean absolute luma difference, in 8-bit levels, between the source and its decoded
        // picture.
        EXPECT_LT(h264test::lumaError(source, decoded), 3.0);
    }
    // The first frame, the one asked for, then every 30 frames (one second at 30 fps).
    EXPECT_EQ(keyframes, QList<int>({ 0, 12, 42 }));
}

TEST(H264EncoderTest, KeyFrameAtLeastEverySecondAtLowFrameRates)
{
    auto encoder = openEncoder(320, 240);
    ASSERT_TRUE(encoder);
    QList<int> keyframes;
    for (int i = 0; i < 25; ++i) {
        // 10 frames a second: the 30-frame interval alone would allow 3 s.
        const auto output = encoder->encode(h264test::syntheticPicture(320, 240, i), i, 10, false);
        ASSERT_TRUE(output.sample);
        if (output.sample->keyframe)
            keyframes.append(i);
    }
    EXPECT_EQ(keyframes, QList<int>({ 0, 10, 20 }));
}

// Pictures no encoder can predict well: a moving pattern under fresh noise,
// so that the encoder needs all of its bit rate and rate control decides
// the size of the stream.
std::vector<PixelBuffer> noisyPictures(int width, int height, int count)
{
    std::vector<PixelBuffer> pictures;
    std::uint32_t state = 12345;
    for (int t = 0; t < count; ++t) {
        PixelBuffer picture = h264test::syntheticPicture(width, height, t);
        for (int plane = 0; plane < 2; ++plane) {
            const int rows = plane == 0 ? height : height / 2;
            for (int y = 0; y < rows; ++y) {
                std::uint8_t* row = picture.mutableData(plane) + y * picture.stride(plane);
                for (int x = 0; x < width; ++x) {
                    // A linear congruential step; its top 6 bits (0 to 63) are the noise.
                    state = state * 1664525u + 1013904223u;
                    // Halving the pattern and adding 32 plus the noise keeps every sample in 32 to
                    // 222, with no wrap.
                    row[x] = static_cast<std::uint8_t>(row[x] / 2 + 32 + (state >> 26));
                }
            }
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

TEST(H264EncoderTest, AverageBitRateHoldsAtTheCamerasFrameRate)
{
    // The 8 pictures are made once and reused in a cycle for both frame rates.
    const std::vector<PixelBuffer> pictures = noisyPictures(1280, 720, 8);
    for (const int fps : { 15, 30 }) {
        SCOPED_TRACE(fps);
        H264EncoderSettings settings;
        settings.width = 1280;
        settings.height = 720;
        // The default target is 8 Mbit/s, which the 10% bound below depends on.
        ASSERT_EQ(settings.averageBitRate, 8'000'000);
        H264Encoder::SetupFailure failure;
        auto encoder = H264Encoder::open(settings, failure);
        ASSERT_TRUE(encoder);
        const int seconds = 4;
        qint64 bytes = 0;
        for (int i = 0; i < seconds * fps; ++i) {
            // Camera times in nanoseconds, as a capture device gives them.
            const auto output = encoder->encode(pictures[size_t(i) % pictures.size()], 5'000'000'000 + qint64(i) * 1'000'000'000 / fps,
                1'000'000'000, false);
            ASSERT_TRUE(output.sample) << i;
            bytes += output.sample->avcc.size();
            for (const QByteArray& set : output.sample->parameterSets)
                bytes += set.size();
        }
        // Parameter sets count toward the total, and the total is divided by the 4 seconds of
        // stream time.
        const double bitRate = double(bytes) * 8 / seconds;
        // The result must lie in 7.2 to 8.8 Mbit/s at both 15 and 30 fps.
        EXPECT_NEAR(bitRate / double(settings.averageBitRate), 1.0, 0.1) << bitRate;
    }
}

TEST(H264EncoderTest, RefusesPicturesOfAnotherSize)
{
    auto encoder = openEncoder(320, 240);
    ASSERT_TRUE(encoder);
    // A 640x480 picture sent to a 320x240 encoder gives a nonzero submit status and no sample.
    const auto output = encoder->encode(h264test::syntheticPicture(640, 480, 0), 0, 30, false);
    EXPECT_NE(output.submitStatus, 0);
    EXPECT_FALSE(output.sample);
}

TEST(H264EncoderTest, OddSizesFailAtPrepare)
{
    H264EncoderSettings settings;
    settings.width = 321;
    settings.height = 240;
    H264Encoder::SetupFailure failure;
    // A width of 321 fails at the step named "prepare frames" with a negative status.
    EXPECT_FALSE(H264Encoder::open(settings, failure));
    EXPECT_EQ(failure.step, QStringLiteral("prepare frames"));
    EXPECT_LT(failure.status, 0);
}

} // namespace
} // namespace kavro
