#pragma once

// The editor screen's measures as functions of the window's content size, so
// that the page only applies them on resize. Sizes that are not finite or are
// negative count as 0: a window of 0 × 0 still gets the minimum video height.

namespace kavro {

struct KavroEditLayout {
    // Wide: two columns side by side; compact: one column.
    static bool isWide(double width, double height);
    // Spacing of the screen's outer stack.
    static double contentSpacing(bool wide) { return wide ? 12 : 8; }
    // Padding of the screen's content on all edges.
    static double contentPadding(double width);
    // Height of the video in the wide layout.
    static double wideVideoHeight(double height, bool hasSections);
    // Height of the video in the compact layout.
    static double compactPreviewHeight(double width, double height, bool hasSections);
    // The one that applies to a window of this size.
    static double videoHeight(double width, double height, bool hasSections);
    // Width of the left column in the wide layout.
    static double leftColumnWidth(double width);
    // Spacing between the wide layout's two columns.
    static constexpr double columnSpacing = 18;
};

} // namespace kavro
