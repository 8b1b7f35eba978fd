#include "recording/KavroRecordingSleeper.h"

#include <QtCore/QTimer>
#include <qcoro/qcorotimer.h>

namespace kavro {

QCoro::Task<void> KavroRecordingTimerSleeper::sleep(std::chrono::milliseconds duration)
{
    // QTimer measures on the monotonic clock; a precise timer keeps a short
    // pause from being stretched to the coarse timer's 5 % slack.
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    m_pending.append(&timer);
    co_await timer;
    // Resumed by the timer or by the sleeper's end, which still runs here.
    m_pending.removeOne(&timer);
}

KavroRecordingTimerSleeper::~KavroRecordingTimerSleeper()
{
    // Each waiter resumes at once, as if its time had come.
    while (!m_pending.isEmpty()) {
        QTimer* timer = m_pending.takeFirst();
        timer->stop();
        QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
    }
}

std::optional<QCoro::Task<void>> pauseOn(const std::weak_ptr<KavroRecordingSleeper>& sleeper,
                                         std::chrono::milliseconds duration)
{
    const std::shared_ptr<KavroRecordingSleeper> pauses = sleeper.lock();
    if (!pauses)
        return std::nullopt;
    return pauses->sleep(duration);
}

} // namespace kavro
