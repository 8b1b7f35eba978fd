#pragma once

#include <optional>

namespace kavro {

// Decides, sample by sample, when a remote camera's preview picture is shown:
// a sample's source time maps to a deadline on the host clock with a fixed
// latency of 2/15 s. A sample at most 1/120 s late is shown; one up to
// 1/30 s late is dropped without moving the clock; a later one, or one more
// than 0.2 s early, re-anchors the clock.
struct KavroPreviewPresentationClock {
    static constexpr double latency = 2.0 / 15.0;
    static constexpr double maximumAhead = 0.2;
    static constexpr double maximumLate = 1.0 / 30.0;
    static constexpr double lateTolerance = 1.0 / 120.0;

    enum class RebaseReason { initial, late, ahead };

    struct Decision {
        enum class Kind { enqueue, rebase, late, ignored };
        Kind kind = Kind::ignored;
        // The deadline (host seconds) of enqueue and rebase; the lateness of late.
        double value = 0;

        static Decision enqueue(double deadline) { return { Kind::enqueue, deadline }; }
        static Decision rebase(double deadline) { return { Kind::rebase, deadline }; }
        static Decision late(double lateness) { return { Kind::late, lateness }; }
        static Decision ignored() { return {}; }
        friend bool operator==(const Decision&, const Decision&) = default;
    };

    std::optional<double> sourceAnchor;
    std::optional<double> hostAnchor;
    std::optional<double> lastSource;
    RebaseReason rebaseReason = RebaseReason::initial;

    // `source` is the sample's presentation time, `hostNow` the host clock,
    // both in seconds.
    Decision schedule(double source, double hostNow);

    friend bool operator==(const KavroPreviewPresentationClock&, const KavroPreviewPresentationClock&) = default;

private:
    Decision rebase(double source, double hostNow, RebaseReason reason);
};

} // namespace kavro
