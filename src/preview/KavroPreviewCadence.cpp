#include "preview/KavroPreviewCadence.h"

#include <algorithm>
#include <cmath>

namespace kavro {

bool KavroPreviewCadence::admit(double t)
{
    if (!std::isfinite(t) || t < 0)
        return false;
    if (lastSourceTime && !(t > *lastSourceTime))
        return false;
    lastSourceTime = t;
    if (!nextDue) {
        nextDue = t + interval;
        return true;
    }
    if (t + slack < *nextDue)
        return false;
    // Slots missed during a pause are skipped, not caught up in a burst.
    const double missed = std::max(0.0, std::floor((t + slack - *nextDue) / interval));
    nextDue = *nextDue + (missed + 1) * interval;
    return true;
}

} // namespace kavro
