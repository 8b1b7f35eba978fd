/*
 * Reads the system and steady clocks as double seconds, and provides a hand-driven clock whose two
 * values sit behind one mutex.
 */
#include "base/Clock.h"

#include <algorithm>
#include <chrono>

namespace kavro {

namespace {
template <typename ChronoClock>
double secondsOf()
{
    // Seconds since the clock's epoch, fractions kept; steady_clock's epoch is arbitrary, as
    // uptime() allows.
    return std::chrono::duration<double>(ChronoClock::now().time_since_epoch()).count();
}
} // namespace

Date SystemClock::now() const
{
    return Date::fromTimeIntervalSince1970(secondsOf<std::chrono::system_clock>());
}

double SystemClock::uptime() const
{
    return secondsOf<std::chrono::steady_clock>();
}

ManualClock::ManualClock(Date now, double uptime)
    : m_now(now)
    , m_uptime(uptime)
{
}

Date ManualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

double ManualClock::uptime() const
{
    std::lock_guard lock(m_mutex);
    return m_uptime;
}

void ManualClock::advance(double seconds)
{
    // A negative step becomes zero, so uptime never goes backwards; advance(-3) leaves both values
    // as they were.
    seconds = std::max(seconds, 0.0);
    std::lock_guard lock(m_mutex);
    m_now = m_now + seconds;
    m_uptime += seconds;
}

void ManualClock::setNow(Date now)
{
    std::lock_guard lock(m_mutex);
    m_now = now;
}

} // namespace kavro
