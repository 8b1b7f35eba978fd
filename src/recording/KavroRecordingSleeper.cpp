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
    co_await timer;
}

} // namespace kavro
