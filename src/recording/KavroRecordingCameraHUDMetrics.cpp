/*
 * Computes the camera overlay's layout from its width, height and slider count in one pass. The
 * record size comes first because the quality panel limit and the slider column's clearance both
 * depend on it. The column height then sets the slider length, which in turn sets the short-layout
 * flag and the standing length.
 */
#include "recording/KavroRecordingCameraHUDMetrics.h"

#include <algorithm>

namespace kavro {

KavroRecordingCameraHUDMetrics KavroRecordingCameraHUDMetrics::compute(double width, double height, int sliderCount)
{
    constexpr double B = buttonSize;
    KavroRecordingCameraHUDMetrics m;
    m.compact = width < compactWidthLimit;
    m.recordSize = height < 300 ? 54 : 74;
    const double R = m.recordSize;
    // Example: height 600 with R 74 gives 600 - 44 - 38 - 74 - 26 = 418; small overlays clamp at
    // 0.
    m.qualityPanelHeightLimit = std::max(0.0, height - B - 38 - R - 26);
    // When the record control would reach into the slider column's lane,
    // the column ends above it.
    const double recordClearance = width * 0.5 - R * 0.5 < 74 ? 24 + R : 16;
    // Example: 400 × 600 gives 600 - 72 - 16 = 512, which is capped to 500. Width 200 gives a
    // clearance of 98, since 100 - 37 = 63 < 74, and so a column of 230.
    m.sliderColumnHeight = std::max(std::min(height - 72 - recordClearance, 500.0), 88.0);
    m.lensPanelWidth = m.compact ? std::max(width - 28, 70.0) : std::max(std::min(width - 2 * B - 52, 340.0), 60.0);
    m.qualityPanelWidth = std::max(std::min(width - 28, 282.0), 70.0);
    m.qualityPanelHeight = std::min(m.qualityPanelHeightLimit, 225.0);
    const double C = m.sliderColumnHeight;
    if (sliderCount <= 0)
        m.sliderLength = 0;
    else if (sliderCount == 1)
        m.sliderLength = std::min(C, 300.0);
    else
        m.sliderLength = (C - 8) * 0.5;
    m.shortSliderLayout = m.sliderLength < tallSliderLayoutMinimum;
    m.standingSliderLength = std::max(std::min(m.sliderLength - 50, 220.0), 12.0);
    m.recordAreaSidePadding = m.compact ? 12 : 78;
    return m;
}

} // namespace kavro
