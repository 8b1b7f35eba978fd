/*
 * Implements the control pad's gesture rules. registerClick stores the latest click count and
 * moves a deadline one click interval ahead. resolveClicks turns that count into pause, resume or
 * restart once the caller's clock passes the deadline. scroll converts wheel deltas into bounded
 * scroll actions and discards pending clicks. The policy has no timer, so the caller must call
 * resolveClicks after the deadline.
 */
#include "coordination/KavroPrompterGesturePolicy.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

double clamped01(double value)
{
    return std::clamp(value, 0.0, 1.0);
}

} // namespace

// A zero, negative, infinite or NaN interval falls back to 0.5 s.
KavroPrompterGesturePolicy::KavroPrompterGesturePolicy(double systemClickInterval)
    : m_clickInterval(std::isfinite(systemClickInterval) && systemClickInterval > 0 ? systemClickInterval
                                                                                     : kFallbackClickInterval)
{
}

void KavroPrompterGesturePolicy::registerClick(int count, double now)
{
    if (count <= 0 || !std::isfinite(now))
        return;
    // The count replaces the stored one rather than adding to it, and each event pushes the
    // deadline back. For example, a count of 5 at t = 10 with a 0.5 s interval stores 3, due at
    // 10.5.
    m_clickCount = std::min(count, kMaximumClickCount);
    m_deadline = now + m_clickInterval;
}

std::optional<KavroPrompterAction> KavroPrompterGesturePolicy::resolveClicks(double now)
{
    if (!std::isfinite(now) || !m_deadline || now < *m_deadline)
        return std::nullopt;
    const int count = m_clickCount;
    // Resetting before the switch empties the policy whatever the count maps to.
    reset();
    switch (count) {
    case 1:
        return KavroPrompterAction::pause();
    case 2:
        return KavroPrompterAction::resume();
    case 3:
        return KavroPrompterAction::restart();
    default:
        return std::nullopt;
    }
}

std::optional<KavroPrompterAction> KavroPrompterGesturePolicy::scroll(double deltaY, bool precise)
{
    if (deltaY == 0 || !std::isfinite(deltaY))
        return std::nullopt;
    reset();
    // The delta is negated. On a line wheel, deltaY −3 gives +60 points and −40 gives 800, which
    // is limited to 600. A precise deltaY of −7.5 gives 7.5.
    const double points = precise ? -deltaY : -kPointsPerLine * deltaY;
    return KavroPrompterAction::scroll(std::clamp(points, -kMaximumScrollPoints, kMaximumScrollPoints));
}

double KavroPrompterGesturePolicy::scrolledProgress(double from, double points, double height)
{
    // For example, from 0.5 with 100 points over a height of 400 gives 0.75. A height of 1 or less
    // leaves only the limited base.
    const double base = std::isfinite(from) ? clamped01(from) : 0.0;
    if (std::isfinite(points) && std::isfinite(height) && height > 1)
        return clamped01(base + points / height);
    return base;
}

void KavroPrompterGesturePolicy::reset()
{
    m_deadline.reset();
    m_clickCount = 0;
}

} // namespace kavro
