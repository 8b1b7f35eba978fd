/*
 * Tests the camera slider's two mappings, from a position in 0...1 to a value in a range and back,
 * each either linear or logarithmic. It also tests the binding that reads a value through a getter
 * and stores one through a setter. The tables cover bounds that are not finite or are inverted,
 * clamping, and ranges too wide for a double. The loops check that the slider's ends land exactly
 * on the bounds and that the two mappings undo each other.
 */
#include "model/CameraSlider.h"

#include <QtCore/QList>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();

// One row serves both tables: input and expected swap roles between position and value, depending
// on which mapping the test calls.
struct Case {
    const char* name;
    double input;   // the position for cameraSliderValue, the value for cameraSliderPosition
    bool logarithmic;
    double minimum;
    double maximum;
    double expected;
};

TEST(CameraSliderTest, ValueOfAPosition)
{
    // A range with a bound that is not finite, or with the minimum above the maximum, gives 0.
    // With a valid range, a position that is not finite gives the minimum. For 1...4 at 0.5, the
    // logarithmic mapping gives the geometric middle, sqrt(1*4) = 2, while the linear one gives
    // 2.5. A minimum of 0 or below makes the logarithmic mapping linear. The last two rows require
    // no overflow: 1e-300...1e300 has geometric middle 1, and -max...max at 1 gives max.
    const Case cases[] = {
        {"minimum not finite", 0.5, false, kNaN, 4, 0},
        {"maximum infinite", 0.5, true, 1, kInf, 0},
        {"minimum above maximum", 0.5, false, 4, 1, 0},
        {"position not finite gives the minimum", kNaN, true, 1, 4, 1},
        {"infinite position gives the minimum", kInf, false, -2, 2, -2},
        {"position below 0 is clamped", -3, false, -2, 2, -2},
        {"position above 1 is clamped", 7, true, 1, 4, 4},
        {"equal bounds", 0.5, true, 3, 3, 3},
        {"logarithmic zoom 1...4 halfway", 0.5, true, 1, 4, 2},
        {"logarithmic 1...100 at a quarter", 0.25, true, 1, 100, std::sqrt(10.0)},
        {"the same range linear", 0.5, false, 1, 4, 2.5},
        {"bias -2...2 at three quarters", 0.75, false, -2, 2, 1},
        {"logarithmic with a minimum of 0 is linear", 0.5, true, 0, 4, 2},
        {"logarithmic with a negative minimum is linear", 0.25, true, -4, 4, -2},
        {"logarithmic over a ratio beyond a double", 0.5, true, 1e-300, 1e300, 1},
        {"linear over a span beyond a double", 1, false, -kLargest, kLargest, kLargest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double value = cameraSliderValue(c.input, c.logarithmic, c.minimum, c.maximum);
        // The tolerance is relative to the expected value, so rows that expect 0 must match
        // exactly.
        EXPECT_NEAR(value, c.expected, std::abs(c.expected) * 1e-12);
    }
    // The whole slider stays inside the range, its ends exactly on the bounds.
    for (const bool logarithmic : {false, true}) {
        // EXPECT_EQ rather than EXPECT_NEAR: the ends must hit the bounds exactly, with no
        // rounding error.
        EXPECT_EQ(cameraSliderValue(0, logarithmic, 0.5, 8), 0.5);
        EXPECT_EQ(cameraSliderValue(1, logarithmic, 0.5, 8), 8);
        for (int step = 0; step <= 100; ++step) {
            const double value = cameraSliderValue(step / 100.0, logarithmic, 0.5, 8);
            EXPECT_TRUE(value >= 0.5 && value <= 8) << step;
        }
    }
}

TEST(CameraSliderTest, PositionOfAValue)
{
    // Invalid bounds, equal bounds and values that are not finite all give position 0. Logarithmic
    // 2 in 1...4 is log(2)/log(4) = 0.5. Linear 2 in the same range is (2-1)/3.
    const Case cases[] = {
        {"minimum not finite", 2, true, kNaN, 4, 0},
        {"maximum infinite", 2, false, 1, kInf, 0},
        {"minimum above maximum", 2, false, 4, 1, 0},
        {"equal bounds", 3, true, 3, 3, 0},
        {"value not finite", kNaN, false, -2, 2, 0},
        {"infinite value", kInf, true, 1, 4, 0},
        {"value below the range is clamped", -9, false, -2, 2, 0},
        {"value above the range is clamped", 9, true, 1, 4, 1},
        {"logarithmic zoom 2 of 1...4", 2, true, 1, 4, 0.5},
        {"the same value linear", 2, false, 1, 4, 1.0 / 3},
        {"bias +1 of -2...2", 1, false, -2, 2, 0.75},
        {"logarithmic with a minimum of 0 is linear", 1, true, 0, 4, 0.25},
        {"logarithmic with a negative minimum is linear", 0, true, -4, 4, 0.5},
        {"logarithmic over a ratio beyond a double", 1, true, 1e-300, 1e300, 0.5},
        {"linear over a span beyond a double", 0, false, -kLargest, kLargest, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(cameraSliderPosition(c.input, c.logarithmic, c.minimum, c.maximum), c.expected, 1e-12);
    }
    // The two mappings undo each other.
    for (const bool logarithmic : {false, true}) {
        for (const double position : {0.0, 0.1, 0.5, 0.9, 1.0}) {
            const double value = cameraSliderValue(position, logarithmic, 1, 10);
            // The round trip for 1...10 must return within 1e-12 of the starting position, for
            // both mappings.
            EXPECT_NEAR(cameraSliderPosition(value, logarithmic, 1, 10), position, 1e-12);
        }
    }
}

TEST(CameraSliderTest, BindingReadsThePositionAndWritesTheValueOnce)
{
    double iso = 400;
    QList<double> handled;
    // The binding works on the local iso through the getter and setter, over 100...1600
    // logarithmic. The final lambda records each value handed to the handler.
    const CameraSliderBinding slider = cameraSliderBinding([&] { return iso; }, [&](double v) { iso = v; }, true, 100,
                                                           1600, [&](double v) { handled.append(v); });
    // 400 reads as 0.5 because log(400/100)/log(1600/100) = log 4 / log 16 = 0.5.
    EXPECT_NEAR(slider.position(), 0.5, 1e-12);
    // Position 1 stores the maximum and calls the handler once with the same value.
    slider.setPosition(1);
    EXPECT_EQ(iso, 1600);
    EXPECT_EQ(handled, QList<double> {1600});
    // Out of range and not-a-number positions store a value of the range.
    slider.setPosition(-4);
    slider.setPosition(std::numeric_limits<double>::quiet_NaN());
    // -4 clamps to 100, and NaN also gives the minimum 100. The handler runs for each call, even
    // when the value repeats.
    EXPECT_EQ(handled, (QList<double> {1600, 100, 100}));
    EXPECT_EQ(iso, 100);
    EXPECT_EQ(slider.position(), 0);

    // Without a handler the value is only stored (the webcam form's use);
    // a range from another device that makes no sense reads as position 0.
    double bias = 0;
    // Without a handler, setPosition only stores. Over -2...2, position 0.75 gives -2 + 0.75 * 4 =
    // 1.
    const CameraSliderBinding plain = cameraSliderBinding([&] { return bias; }, [&](double v) { bias = v; }, false, -2, 2);
    plain.setPosition(0.75);
    EXPECT_EQ(bias, 1);
    const CameraSliderBinding inverted = cameraSliderBinding([&] { return bias; }, [&](double v) { bias = v; }, false, 2, -2);
    // An inverted range reads as position 0, and setPosition stores 0, the value the mapping gives
    // for such a range.
    EXPECT_EQ(inverted.position(), 0);
    inverted.setPosition(0.5);
    EXPECT_EQ(bias, 0);
}

} // namespace
} // namespace kavro
