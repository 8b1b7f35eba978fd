#include "base/Clock.h"

#include <algorithm>
#include <chrono>

namespace kavro {

namespace {
// Seconds from 1970-01-01 to 2001-01-01, both UTC.
constexpr double referenceDateUnixOffset = 978307200.0;

template <typename ChronoClock>
double secondsOf()
{
    return std::chrono::duration<double>(ChronoClock::now().time_since_epoch()).count();
}
} // namespace

double SystemClock::now() const
{
    return secondsOf<std::chrono::system_clock>() - referenceDateUnixOffset;
}

double SystemClock::uptime() const
{
    return secondsOf<std::chrono::steady_clock>();
}

ManualClock::ManualClock(double now, double uptime)
    : m_now(now)
    , m_uptime(uptime)
{
}

double ManualClock::now() const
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
    seconds = std::max(seconds, 0.0);
    std::lock_guard lock(m_mutex);
    m_now += seconds;
    m_uptime += seconds;
}

void ManualClock::setNow(double now)
{
    std::lock_guard lock(m_mutex);
    m_now = now;
}

} // namespace kavro
