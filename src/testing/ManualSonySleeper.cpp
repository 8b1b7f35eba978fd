/*
 * Keeps each sleep as a pending entry holding its due time on the manual clock and a gate that the
 * sleeping coroutine awaits. advance, advanceToNext and auto-advance resume the gates that fell
 * due; interrupt and the destructor fail gates with CancellationError.
 */
#include "testing/ManualSonySleeper.h"

#include "sony/SonyIOGate.h"

#include <QtCore/QTimer>

#include <algorithm>

namespace kavro {

ManualSonySleeper::ManualSonySleeper(ManualClock& clock)
    : m_clock(clock)
{
}

ManualSonySleeper::~ManualSonySleeper()
{
    // The list is emptied before any gate fails, so a resumed caller never sees entries still
    // being walked.
    for (const Pending& pending : std::exchange(m_pending, {}))
        pending.gate->fail(std::make_exception_ptr(CancellationError()));
}

QCoro::Task<void> ManualSonySleeper::sleep(double seconds, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    // Negative lengths count as zero, and the history records the clamped length.
    const double length = seconds > 0.0 ? seconds : 0.0;
    m_history.append(length);
    auto gate = std::make_shared<SonyIOGate<SonyIONone>>();
    m_pending.append(Pending {m_clock.uptime() + length, cancellation, gate});
    // With a longest of 0.5, a 0.025 s wait advances the clock itself while a 1 s poll waits for
    // the test.
    if (m_autoAdvance && length <= m_autoAdvanceLongest) {
        m_clock.advance(length);
        // Only this sleep ends: others that fell due keep waiting for the
        // test to move the clock, as they did before.
        QTimer::singleShot(0, &m_context, [this, gate] {
            const auto own = std::find_if(m_pending.begin(), m_pending.end(),
                                          [&gate](const Pending& pending) { return pending.gate == gate; });
            // advance() or interrupt() may already have ended this sleep before the queued call
            // ran; then there is nothing left to do.
            if (own == m_pending.end())
                return;
            m_pending.erase(own);
            gate->resume(SonyIONone {});
        });
    }
    co_await *gate;
    // Checked again after waking, so a sleep whose token was cancelled while it waited still
    // throws, even when the clock ended it.
    cancellation.throwIfCancelled();
}

void ManualSonySleeper::interrupt()
{
    QList<Pending> kept;
    for (const Pending& pending : std::exchange(m_pending, {})) {
        // Only sleeps whose token is cancelled end; the rest keep waiting for the clock.
        if (pending.cancellation.isCancelled())
            pending.gate->fail(std::make_exception_ptr(CancellationError()));
        else
            kept.append(pending);
    }
    m_pending = kept;
}

void ManualSonySleeper::advance(double seconds)
{
    m_clock.advance(seconds);
    endDue();
}

bool ManualSonySleeper::advanceToNext()
{
    if (m_pending.isEmpty())
        return false;
    const auto earliest = std::min_element(m_pending.cbegin(), m_pending.cend(),
                                           [](const Pending& a, const Pending& b) { return a.due < b.due; });
    const double wait = earliest->due - m_clock.uptime();
    // The clock never moves back when the earliest sleep is already past due.
    if (wait > 0.0)
        m_clock.advance(wait);
    endDue();
    return true;
}

void ManualSonySleeper::endDue()
{
    const double now = m_clock.uptime();
    QList<Pending> kept;
    for (const Pending& pending : std::exchange(m_pending, {})) {
        // The 1e-9 margin absorbs rounding, so ten advances of 0.1 that sum to slightly under 1.0
        // still end a sleep due at 1.0.
        if (pending.due <= now + 1e-9)
            pending.gate->resume(SonyIONone {});
        else
            kept.append(pending);
    }
    m_pending = kept;
}

} // namespace kavro
