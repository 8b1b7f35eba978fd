#pragma once

#include <QtCore/QtGlobal>
#include <qcoro/qcorotask.h>

#include <chrono>

namespace kavro {

// The pauses of the recording screens (the command queue's gathering delay)
// come from a sleeper, so tests end them by hand instead of waiting.
class KavroRecordingSleeper {
public:
    virtual ~KavroRecordingSleeper() = default;
    // Completes after `duration`, on a monotonic clock.
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration) = 0;
};

// Sleeps on a Qt timer of the calling thread (the main thread).
class KavroRecordingTimerSleeper final : public KavroRecordingSleeper {
public:
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override;
};

} // namespace kavro
