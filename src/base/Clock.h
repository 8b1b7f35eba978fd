#pragma once

// Where time comes from. Classes that time out or stamp records take a Clock
// from their constructor, so tests drive time by hand.

#include "base/Date.h"

#include <mutex>

namespace kavro {

class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time. It can jump when the system time is set; measure
    // durations with uptime().
    virtual Date now() const = 0;
    // Monotonic seconds since an arbitrary origin; never goes backwards.
    virtual double uptime() const = 0;
};

// The system's clocks (realtime and monotonic). Stateless and thread-safe.
class SystemClock final : public Clock {
public:
    Date now() const override;
    double uptime() const override;
};

// Time that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date now = Date(), double uptime = 0.0);

    Date now() const override;
    double uptime() const override;

    // Moves both clocks forward by `seconds` (not negative).
    void advance(double seconds);
    // Sets the wall clock alone, as when the user changes the system time;
    // uptime does not move.
    void setNow(Date now);

private:
    mutable std::mutex m_mutex;
    Date m_now;
    double m_uptime;
};

} // namespace kavro
