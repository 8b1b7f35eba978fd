#pragma once

#include "model/KavroOriginalCollectionProgress.h"

#include <QtCore/QUuid>
#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {

// The remaining time of an original's transfer, kept by the screen that
// shows one progress. It measures the rate over a run of samples that
// starts again when the operation changes, bytes go back, the clock goes
// back or nothing arrived for more than five seconds; it gives an estimate
// only after two seconds and one MiB within the run, and none while nothing
// arrived for more than three seconds.
struct KavroOriginalTransferEstimate {
    struct Sample {
        double time = 0;
        qint64 bytes = 0;
        bool operator==(const Sample&) const = default;
    };

    static constexpr double kStallSeconds = 3.0;
    static constexpr double kRestartSeconds = 5.0;
    static constexpr double kMinimumSeconds = 2.0;
    static constexpr qint64 kMinimumBytes = 1'048'576;

    std::optional<QUuid> operationID;
    std::optional<Sample> first;
    std::optional<Sample> last;
    std::optional<double> remainingSeconds;

    // `now`: seconds on a monotonic clock, given by the caller at every
    // change of the shown progress and once a second.
    void update(const std::optional<KavroOriginalCollectionProgress>& progress, double now);

    bool operator==(const KavroOriginalTransferEstimate&) const = default;
};

} // namespace kavro
