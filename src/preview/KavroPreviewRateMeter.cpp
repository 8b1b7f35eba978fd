/*
 * Turns frame times into a rate: a frame opens a window, later frames are counted, and the first
 * at least a second on closes it with count over elapsed time.
 */
#include "preview/KavroPreviewRateMeter.h"

#include <cmath>

namespace kavro {

std::optional<double> KavroPreviewRateMeter::record(double t)
{
    if (!std::isfinite(t))
        return std::nullopt;
    if (windowStart && t >= *windowStart) {
        frameCount += 1;
        const double elapsed = t - *windowStart;
        if (elapsed < 1.0)
            return std::nullopt;
        const double rate = double(frameCount) / elapsed;
        windowStart = t;
        frameCount = 0;
        return rate;
    }
    // A first frame, or one earlier than the window start, reopens the window without counting
    // anything.
    windowStart = t;
    frameCount = 0;
    return std::nullopt;
}

void KavroPreviewRateMeter::reset()
{
    windowStart.reset();
    frameCount = 0;
}

} // namespace kavro
