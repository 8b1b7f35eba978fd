#include "recording/KavroRecordingCameraHUDMetrics.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(CameraHUDMetricsTest, LayoutFollowsTheOverlaySizeAndSliderCount)
{
    const struct {
        double width, height;
        int sliders;
        bool compact;
        double record, qualityLimit, column, lensWidth, qualityWidth, qualityHeight, length;
        bool shortLayout;
        double standing, sidePadding;
    } cases[] = {
        // The compact edge: lens chips below the top row, record area close to the sides.
        {259, 600, 2, true, 74, 418, 500, 231, 231, 225, 246, false, 196, 12},
        {260, 600, 2, false, 74, 418, 500, 120, 232, 225, 246, false, 196, 78},
        // The record control's size edge.
        {400, 299, 2, false, 54, 137, 211, 260, 282, 137, 101.5, false, 51.5, 78},
        {400, 300, 2, false, 74, 118, 212, 260, 282, 118, 102, false, 52, 78},
        // A roomy overlay: the column and the panels reach their caps.
        {400, 600, 2, false, 74, 418, 500, 260, 282, 225, 246, false, 196, 78},
        {400, 600, 1, false, 74, 418, 500, 260, 282, 225, 300, false, 220, 78},
        {1000, 1000, 2, false, 74, 818, 500, 340, 282, 225, 246, false, 196, 78},
        // Narrow: the record control is in the column's lane, so the column stops above it.
        {200, 400, 2, true, 74, 218, 230, 172, 172, 218, 111, false, 61, 12},
        {200, 400, 1, true, 74, 218, 230, 172, 172, 218, 230, false, 180, 12},
        // The short slider layout below 86 points.
        {400, 266, 2, false, 54, 104, 178, 260, 282, 104, 85, true, 35, 78},
        {400, 268, 2, false, 54, 106, 180, 260, 282, 106, 86, false, 36, 78},
        // Too small for anything: floors, never negative sizes.
        {100, 100, 2, true, 54, 0, 88, 72, 72, 0, 40, true, 12, 12},
        {0, 0, 1, true, 54, 0, 88, 70, 70, 0, 88, false, 38, 12},
        {400, 600, 0, false, 74, 418, 500, 260, 282, 225, 0, true, 12, 78},
    };
    for (const auto& c : cases) {
        const auto m = KavroRecordingCameraHUDMetrics::compute(c.width, c.height, c.sliders);
        const std::string at = std::to_string(c.width) + "x" + std::to_string(c.height) + " sliders " +
                               std::to_string(c.sliders);
        EXPECT_EQ(m.compact, c.compact) << at;
        EXPECT_DOUBLE_EQ(m.recordSize, c.record) << at;
        EXPECT_DOUBLE_EQ(m.qualityPanelHeightLimit, c.qualityLimit) << at;
        EXPECT_DOUBLE_EQ(m.sliderColumnHeight, c.column) << at;
        EXPECT_DOUBLE_EQ(m.lensPanelWidth, c.lensWidth) << at;
        EXPECT_DOUBLE_EQ(m.qualityPanelWidth, c.qualityWidth) << at;
        EXPECT_DOUBLE_EQ(m.qualityPanelHeight, c.qualityHeight) << at;
        EXPECT_DOUBLE_EQ(m.sliderLength, c.length) << at;
        EXPECT_EQ(m.shortSliderLayout, c.shortLayout) << at;
        EXPECT_DOUBLE_EQ(m.standingSliderLength, c.standing) << at;
        EXPECT_DOUBLE_EQ(m.recordAreaSidePadding, c.sidePadding) << at;
    }
}

} // namespace
} // namespace kavro
