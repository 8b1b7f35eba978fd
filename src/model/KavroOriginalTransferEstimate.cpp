/*
 * Estimates a transfer's remaining time from two samples: the first of the current run and the
 * latest rise in bytes.
 */
#include "model/KavroOriginalTransferEstimate.h"

#include <cmath>

namespace kavro {

void KavroOriginalTransferEstimate::update(const std::optional<KavroOriginalCollectionProgress>& progress, double now)
{
    using Phase = KavroOriginalCollectionProgress::Phase;
    // Any progress that is not a measurable transfer clears everything, including the operation,
    // so the next transfer begins a fresh run.
    if (!progress || progress->phase != Phase::transferring || !progress->totalBytes
        || !progress->transferFraction() || !std::isfinite(now)) {
        *this = KavroOriginalTransferEstimate{};
        return;
    }
    const qint64 received = progress->receivedBytes;
    bool restarted = false;
    if (!operationID || *operationID != progress->operationID) {
        operationID = progress->operationID;
        first.reset();
        last.reset();
    }
    if (last && (received < last->bytes || last->time > now || now - last->time > kRestartSeconds)) {
        first.reset();
        last.reset();
    }
    if (!last)
        restarted = true;
    if (!first)
        first = Sample{now, received};
    // A sample with no new bytes leaves last in place, so last->time marks when bytes last grew
    // and the stall test below can see the gap.
    if (restarted || received > last->bytes)
        last = Sample{now, received};

    remainingSeconds.reset();
    if (now - last->time <= kStallSeconds && now - first->time >= kMinimumSeconds
        && last->bytes - first->bytes >= kMinimumBytes && last->time > first->time
        && received < *progress->totalBytes) {
        // Example: 2 MiB more over 4 s gives 0.5 MiB/s, so 3 MiB left gives 6 s remaining.
        const double rate = double(last->bytes - first->bytes) / (last->time - first->time);
        remainingSeconds = double(*progress->totalBytes - received) / rate;
    }
}

} // namespace kavro
