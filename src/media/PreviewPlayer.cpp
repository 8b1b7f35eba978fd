/*
 * Converts seconds to playback ticks, clamping to the int64 limits, and measures a cut as the
 * furthest end of its video ranges on the cut timeline.
 */
#include "media/PreviewPlayer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {

int64_t playbackTicks(double seconds)
{
    if (!std::isfinite(seconds))
        return 0;
    const double ticks = std::round(seconds * double(kPlaybackTimescale));
    // Beyond this a double no longer converts to int64 safely.
    constexpr double limit = 9.2e18;
    if (ticks >= limit)
        return std::numeric_limits<int64_t>::max();
    if (ticks <= -limit)
        return std::numeric_limits<int64_t>::min();
    return int64_t(ticks);
}

int64_t PlayableSource::cutDuration() const
{
    // Starting at 0 makes a source without ranges report 0, and taking the maximum tolerates
    // ranges listed out of order.
    int64_t end = 0;
    for (const PlayableRange& range : videoRanges)
        end = std::max(end, range.cutStart + range.duration());
    return end;
}

} // namespace kavro
