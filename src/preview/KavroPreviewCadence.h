#pragma once

#include <optional>

namespace kavro {

// Thins a stream of frames to a 30 frames-per-second grid anchored at the
// first admitted frame. Times are seconds on one clock of the owner's
// choosing. Restart a cadence by replacing it with a new one.
struct KavroPreviewCadence {
    static constexpr double interval = 1.0 / 30.0;
    static constexpr double slack = 0.001;

    std::optional<double> nextDue;
    std::optional<double> lastSourceTime;

    bool admit(double sourceTime);
};

} // namespace kavro
