/*
 * Implements SonySleeper on single-shot Qt timers. Each sleep registers a Pending entry holding
 * its token, gate and timer under a fresh id. The timer's own expiry, interrupt() for cancelled
 * tokens and the destructor all end sleeps through finish(), which removes the entry, deletes the
 * timer and resumes or fails the gate.
 */
#include "sony/SonySleeper.h"

#include "sony/SonyIOGate.h"

#include <QtCore/QTimer>

#include <chrono>
#include <cmath>
#include <limits>

namespace kavro {

namespace {

std::chrono::milliseconds timerInterval(double seconds)
{
    // Zero, negative and not-a-number values all fail this test and give 0 ms.
    if (!(seconds > 0.0))
        return std::chrono::milliseconds(0);
    // Rounded up, so a sleep is never shorter than asked; for example 0.0251 s becomes 26 ms.
    const double milliseconds = std::ceil(seconds * 1000.0);
    // A QTimer takes an int of milliseconds; longer pauses end at its limit.
    if (milliseconds >= double(std::numeric_limits<int>::max()))
        return std::chrono::milliseconds(std::numeric_limits<int>::max());
    return std::chrono::milliseconds(qint64(milliseconds));
}

} // namespace

SonyTimerSleeper::SonyTimerSleeper(QObject* parent)
    : QObject(parent)
{
}

SonyTimerSleeper::~SonyTimerSleeper()
{
    const QList<quint64> ids = m_pending.keys();
    for (quint64 id : ids)
        finish(id, true);
}

QCoro::Task<void> SonyTimerSleeper::sleep(double seconds, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    auto gate = std::make_shared<SonyIOGate<SonyIONone>>();
    const quint64 id = ++m_lastID;
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, this, [this, id] { finish(id, false); });
    m_pending.insert(id, Pending{cancellation, gate, timer});
    timer->start(timerInterval(seconds));
    co_await *gate;
    // A token cancelled while the timer ran turns a normal end into CancellationError.
    cancellation.throwIfCancelled();
}

void SonyTimerSleeper::interrupt()
{
    QList<quint64> cancelled;
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it->cancellation.isCancelled())
            cancelled.append(it.key());
    }
    for (quint64 id : cancelled)
        finish(id, true);
}

void SonyTimerSleeper::finish(quint64 id, bool cancelled)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // Copied before the erase, because the entry the iterator points to goes away.
    const Pending pending = *it;
    m_pending.erase(it);
    pending.timer->stop();
    pending.timer->deleteLater();
    // The gate resumes the sleeper's caller from the event loop, never from here.
    if (cancelled)
        pending.gate->fail(std::make_exception_ptr(CancellationError()));
    else
        pending.gate->resume(SonyIONone {});
}

} // namespace kavro
