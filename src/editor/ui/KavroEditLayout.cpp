/*
 * Computes the editor screen's measures from the window's content size. Each function first passes
 * its sizes through usable, so a size that is not finite or is not positive counts as 0, and the
 * clamps then yield their floor values.
 */
#include "editor/ui/KavroEditLayout.h"

#include <algorithm>
#include <cmath>

namespace kavro {
namespace {

// NaN would slip through std::min/std::max and reach the widgets.
double usable(double size)
{
    return std::isfinite(size) && size > 0 ? size : 0;
}

} // namespace

bool KavroEditLayout::isWide(double width, double height)
{
    const double w = usable(width);
    const double h = usable(height);
    // Example: 900 × 700 is wide by its width; 800 × 500 is wide because 800 > 750; 800 × 600 is
    // compact, since 800 is under 850 and not over 900.
    return w >= 850 || w > 1.5 * h;
}

double KavroEditLayout::contentPadding(double width)
{
    return usable(width) < 600 ? 12 : 16;
}

double KavroEditLayout::wideVideoHeight(double height, bool hasSections)
{
    // Example: height 700 with sections gives 490. Below 302 with sections, or 257 without, the
    // floor of 92 holds.
    return std::max(usable(height) - (hasSections ? 210 : 165), 92.0);
}

double KavroEditLayout::compactPreviewHeight(double width, double height, bool hasSections)
{
    const double w = usable(width);
    const double h = usable(height);
    // Each case scales the height, caps it, then floors it. Example: height 1000 without sections
    // gives 270, capped to 220. With sections on a width under 600 it gives 140, capped to 110.
    if (!hasSections)
        return std::max(std::min(0.27 * h, 220.0), 92.0);
    if (w < 600)
        return std::max(std::min(0.14 * h, 110.0), 72.0);
    return std::max(std::min(0.24 * h, 180.0), 92.0);
}

double KavroEditLayout::videoHeight(double width, double height, bool hasSections)
{
    return isWide(width, height) ? wideVideoHeight(height, hasSections)
                                 : compactPreviewHeight(width, height, hasSections);
}

double KavroEditLayout::leftColumnWidth(double width)
{
    // Example: width 1000 gives 320. Below width 875 it stays at 280, and above 1375 it stays at
    // 440.
    return std::min(std::max(0.32 * usable(width), 280.0), 440.0);
}

} // namespace kavro
