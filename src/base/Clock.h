#pragma once

// Where time comes from. Classes that time out or stamp records take a Clock
// from their constructor, so tests drive time by hand.

#include <mutex>

namespace kavro {

class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time: seconds since 2001-01-01 00:00:00 UTC. It can jump when
    // the system time is set; measure durations with uptime().
    virtual double now() const = 0;
    // Monotonic seconds since an arbitrary origin; never goes backwards.
    virtual double uptime() const = 0;
};

// The system's clocks (realtime and monotonic). Stateless and thread-safe.
class SystemClock final : public Clock {
public:
    double now() const override;
    double uptime() const override;
};

// Time that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double now = 0.0, double uptime = 0.0);

    double now() const override;
    double uptime() const override;

    // Moves both clocks forward by `seconds` (not negative).
    void advance(double seconds);
    // Sets the wall clock alone, as when the user changes the system time;
    // uptime does not move.
    void setNow(double now);

private:
    mutable std::mutex m_mutex;
    double m_now;
    double m_uptime;
};

} // namespace kavro
