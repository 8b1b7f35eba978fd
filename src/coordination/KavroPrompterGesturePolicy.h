#pragma once

#include "coordination/KavroPrompterAction.h"

#include <optional>

namespace kavro {

// Turns clicks and scroll-wheel movement on the teleprompter control pad into
// teleprompter actions. Clicks are counted and resolved once the click
// interval has passed after the last one: one click pauses, two resume, three
// (or more) restart. A usable scroll drops clicks not yet resolved.
//
// Times are monotonic uptime seconds; the pad owns the value and its timer.
class KavroPrompterGesturePolicy {
public:
    static constexpr double kFallbackClickInterval = 0.5;
    static constexpr int kMaximumClickCount = 3;
    // Points a line-based wheel moves per line, and the largest distance one
    // scroll event may move.
    static constexpr double kPointsPerLine = 20;
    static constexpr double kMaximumScrollPoints = 600;

    // `systemClickInterval` is the desktop's double-click interval; a value
    // that is not positive and finite gives 0.5 s.
    explicit KavroPrompterGesturePolicy(double systemClickInterval = kFallbackClickInterval);

    double clickInterval() const { return m_clickInterval; }
    std::optional<double> deadline() const { return m_deadline; }
    int clickCount() const { return m_clickCount; }
    bool isEmpty() const { return !m_deadline && m_clickCount == 0; }

    // Records a mouse-down or mouse-up carrying the system's click count
    // (capped at 3), due for resolution one click interval after `now`.
    // A count below 1 or a non-finite time changes nothing.
    void registerClick(int count, double now);

    // The action of the pending clicks once their deadline has passed, which
    // empties the policy; nothing (and no change) before the deadline.
    std::optional<KavroPrompterAction> resolveClicks(double now);

    // A scroll action for a wheel event: −deltaY points when `precise`
    // (trackpads), else −20 points per line, limited to ±600. A zero or
    // non-finite delta gives nothing and keeps pending clicks.
    std::optional<KavroPrompterAction> scroll(double deltaY, bool precise);

    // The playhead after scrolling `points` over a text `height` points high:
    // the current progress limited to 0...1 (non-finite counts as 0), plus
    // points / height when both are finite and the height exceeds 1, limited
    // to 0...1 again.
    static double scrolledProgress(double from, double points, double height);

    void reset();

private:
    double m_clickInterval;
    std::optional<double> m_deadline;
    int m_clickCount = 0;
};

} // namespace kavro
