/*
 * Maps each sample's source time to a host deadline through two anchors kept in the struct's
 * fields. Replacing the struct with a fresh one therefore forces an initial rebase.
 */
#include "preview/KavroPreviewPresentationClock.h"

#include <cmath>

namespace kavro {

KavroPreviewPresentationClock::Decision KavroPreviewPresentationClock::schedule(double source, double hostNow)
{
    // A time that is not finite, or a source time that does not increase, is ignored without
    // changing any state.
    if (!std::isfinite(source) || !std::isfinite(hostNow) || (lastSource && !(source > *lastSource)))
        return Decision::ignored();
    if (!sourceAnchor || !hostAnchor)
        return rebase(source, hostNow, RebaseReason::initial);
    // Example: with sourceAnchor 10, hostAnchor 100.133 and hostNow 100.640, a source of 10.5
    // gives a deadline of 100.633. That is 0.007 s late, within 1/120 s, so it is enqueued.
    const double deadline = *hostAnchor + source - *sourceAnchor;
    const bool inWindow = deadline - hostNow <= maximumAhead && hostNow - deadline <= maximumLate;
    if (!inWindow)
        return rebase(source, hostNow, hostNow > deadline ? RebaseReason::late : RebaseReason::ahead);
    lastSource = source;
    const double lateness = hostNow - deadline;
    if (lateness > lateTolerance)
        return Decision::late(lateness);
    return Decision::enqueue(deadline);
}

KavroPreviewPresentationClock::Decision KavroPreviewPresentationClock::rebase(double source, double hostNow,
    RebaseReason reason)
{
    rebaseReason = reason;
    sourceAnchor = source;
    hostAnchor = hostNow + latency;
    lastSource = source;
    return Decision::rebase(hostNow + latency);
}

} // namespace kavro
