#pragma once

namespace kavro {

// Where the camera overlay puts its parts, as a function of the size W × H
// (points) the overlay gets inside the preview frame and of how many
// adjustment sliders the camera offers (0, 1 or 2). Pure, so the layout of
// every size can be checked without a widget.
struct KavroRecordingCameraHUDMetrics {
    // Narrow overlays put the lens chips below the top row, not inside it.
    static constexpr double compactWidthLimit = 260;
    static constexpr double buttonSize = 44; // B
    static constexpr double edgePadding = 14;
    static constexpr double tallSliderLayoutMinimum = 86;
    static constexpr double sliderBlockWidth = 60;

    bool compact = false;
    double recordSize = 74; // R
    // Q: the height left for the quality panel between the top row and the
    // record area.
    double qualityPanelHeightLimit = 0;
    // C: the height the slider column may take.
    double sliderColumnHeight = 88;
    double lensPanelWidth = 60;
    double qualityPanelWidth = 70;
    double qualityPanelHeight = 0;
    // L: the length of one slider block (0 when no slider is offered).
    double sliderLength = 0;
    // Below 86 points a slider lies horizontally under its value.
    bool shortSliderLayout = false;
    // S: the length of a standing slider in the tall layout.
    double standingSliderLength = 12;
    // Room kept on both sides of the record area.
    double recordAreaSidePadding = 78;

    static KavroRecordingCameraHUDMetrics compute(double width, double height, int sliderCount);
};

} // namespace kavro
