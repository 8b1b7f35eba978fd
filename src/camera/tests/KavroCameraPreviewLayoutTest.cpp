// The preview framing rule: aspect ratios of pictures, the size answered for
// a proposed width and the centring of children.

#include "camera/KavroCameraPreviewLayout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kavro {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CameraPreviewLayout, AspectRatioFollowsTheOrientationWhateverTheOrderOfTheSides)
{
    struct Case {
        qint32 width;
        qint32 height;
        double landscape;
        double portrait;
    };
    // Landscape is the longer side over the shorter, portrait its inverse, so 480x640 and 640x480
    // agree; a zero or negative side, INT_MIN included, falls back to 16:9 and 9:16.
    const Case cases[] = {
        {640, 480, 4.0 / 3.0, 0.75},
        {480, 640, 4.0 / 3.0, 0.75},
        {1920, 1080, 16.0 / 9.0, 0.5625},
        {500, 500, 1, 1},
        {0, 480, 16.0 / 9.0, 0.5625},
        {640, 0, 16.0 / 9.0, 0.5625},
        {-640, 480, 16.0 / 9.0, 0.5625},
        {640, -1, 16.0 / 9.0, 0.5625},
        {std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::min(), 16.0 / 9.0, 0.5625},
        {std::numeric_limits<qint32>::max(), 1, double(std::numeric_limits<qint32>::max()),
         1.0 / std::numeric_limits<qint32>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        EXPECT_DOUBLE_EQ(KavroCameraPreviewLayout::aspectRatio(c.width, c.height, true), c.landscape);
        EXPECT_DOUBLE_EQ(KavroCameraPreviewLayout::aspectRatio(c.width, c.height, false), c.portrait);
    }
    // Exactly the documented fallbacks, not merely close to them.
    EXPECT_EQ(KavroCameraPreviewLayout::aspectRatio(0, 0, true), 16.0 / 9.0);
    EXPECT_EQ(KavroCameraPreviewLayout::aspectRatio(0, 0, false), 0.5625);
}

TEST(CameraPreviewLayout, SizeIsTheWidestOfTheRatioWithinTheWidthAndTheMaximumHeight)
{
    struct Case {
        const char* name;
        double ratio;
        double maximumHeight;
        std::optional<double> proposed;
        QSizeF expected;
    };
    // Widest size at 16:9 under a 200 height: 355.55… wide.
    const double widest = 16.0 / 9.0 * 200;
    // Width is the smaller of the proposed width and ratio × height, and height is width / ratio:
    // 300 gives 300 / (16/9) = 168.75, 500 is capped to 355.56 × 200, and portrait gives 0.5625 ×
    // 200 = 112.5; any zero, negative, infinite or NaN input gives an empty size.
    const Case cases[] = {
        {"narrower than the widest", 16.0 / 9.0, 200, 300, QSizeF(300, 168.75)},
        {"open width", 16.0 / 9.0, 200, std::nullopt, QSizeF(widest, 200)},
        {"wider than the widest", 16.0 / 9.0, 200, 500, QSizeF(widest, 200)},
        {"portrait", 0.5625, 200, 500, QSizeF(112.5, 200)},
        {"zero width", 16.0 / 9.0, 200, 0, QSizeF(0, 0)},
        {"negative width", 16.0 / 9.0, 200, -300, QSizeF(0, 0)},
        {"infinite width", 16.0 / 9.0, 200, kInfinity, QSizeF(0, 0)},
        {"width not a number", 16.0 / 9.0, 200, kNaN, QSizeF(0, 0)},
        {"zero ratio", 0, 200, 300, QSizeF(0, 0)},
        {"negative ratio", -1.5, 200, 300, QSizeF(0, 0)},
        {"infinite ratio", kInfinity, 200, 300, QSizeF(0, 0)},
        {"ratio not a number", kNaN, 200, std::nullopt, QSizeF(0, 0)},
        {"zero height", 16.0 / 9.0, 0, 300, QSizeF(0, 0)},
        {"negative height", 16.0 / 9.0, -200, 300, QSizeF(0, 0)},
        {"infinite height", 16.0 / 9.0, kInfinity, 300, QSizeF(0, 0)},
        {"height not a number", 16.0 / 9.0, kNaN, 300, QSizeF(0, 0)},
        // The widest area overflows: an open width is then infinite, a given one stands.
        {"overflowing product, open", 1e300, 1e300, std::nullopt, QSizeF(0, 0)},
        {"overflowing product, given", 1e300, 1e300, 300, QSizeF(300, 3e-298)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QSizeF size = KavroCameraPreviewLayout(c.ratio, c.maximumHeight).sizeThatFits(c.proposed);
        EXPECT_DOUBLE_EQ(size.width(), c.expected.width());
        EXPECT_DOUBLE_EQ(size.height(), c.expected.height());
        // Height never exceeds the maximum, which is taken as 0 when negative, infinite or NaN.
        EXPECT_LE(size.height(), std::isfinite(c.maximumHeight) ? std::max(c.maximumHeight, 0.0) : 0.0);
    }
}

TEST(CameraPreviewLayout, ChildrenAreCentredWithTheirOwnSize)
{
    // The centre of 300x200 at (10,20) is (160,120); half of 100x50 taken off gives (110,95).
    EXPECT_EQ(KavroCameraPreviewLayout::centred(QRectF(10, 20, 300, 200), QSizeF(100, 50)),
              QRectF(110, 95, 100, 50));
    // Larger than the bounds: still centred, overflowing evenly.
    EXPECT_EQ(KavroCameraPreviewLayout::centred(QRectF(0, 0, 300, 200), QSizeF(400, 300)),
              QRectF(-50, -50, 400, 300));
    // Whole pixels: the size is kept and an odd pixel of room goes right and below.
    EXPECT_EQ(KavroCameraPreviewLayout::centred(QRect(0, 0, 355, 200), QSize(40, 31)), QRect(157, 84, 40, 31));
    // In the whole-pixel case above, 315 spare pixels of width split 157 left and 158 right, and
    // 169 of height put 84 above; here 5 + (100 − 140) / 2 = −15 on both axes.
    EXPECT_EQ(KavroCameraPreviewLayout::centred(QRect(5, 5, 100, 100), QSize(140, 140)), QRect(-15, -15, 140, 140));
}

} // namespace
} // namespace kavro
