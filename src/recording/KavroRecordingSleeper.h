#pragma once

#include <QtCore/QList>
#include <QtCore/QtGlobal>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QTimer;

namespace kavro {

// The pauses of the recording screens (the command queue's gathering delay)
// come from a sleeper, so tests end them by hand instead of waiting.
class KavroRecordingSleeper {
public:
    virtual ~KavroRecordingSleeper() = default;
    // Completes after `duration`, on a monotonic clock.
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration) = 0;
};

// Sleeps on a Qt timer of the calling thread (the main thread). Going, it
// ends every pause still running: a waiter suspended on a timer whose event
// loop never turns again would otherwise stay suspended, frame and all, for
// the rest of the process.
class KavroRecordingTimerSleeper final : public KavroRecordingSleeper {
public:
    KavroRecordingTimerSleeper() = default;
    KavroRecordingTimerSleeper(const KavroRecordingTimerSleeper&) = delete;
    KavroRecordingTimerSleeper& operator=(const KavroRecordingTimerSleeper&) = delete;
    ~KavroRecordingTimerSleeper() override;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override;
    qsizetype pendingSleeps() const { return m_pending.size(); }

private:
    QList<QTimer*> m_pending;
};

// A pause on the sleeper, or nothing once it is gone. The sleeper is not held
// across the pause, so a loop pausing on its owner's sleeper ends with the
// owner: the sleeper ends its pauses as it goes.
std::optional<QCoro::Task<void>> pauseOn(const std::weak_ptr<KavroRecordingSleeper>& sleeper,
                                         std::chrono::milliseconds duration);

} // namespace kavro
