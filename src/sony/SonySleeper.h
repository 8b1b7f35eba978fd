#pragma once

#include "base/CancellationToken.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <qcoro/qcorotask.h>

#include <memory>

class QTimer;

namespace kavro {

template <typename T>
class SonyIOGate;
struct SonyIONone;

// The pauses of the Sony session (the 25 ms wire waits, the state poll's
// interval, the pauses between read-backs) come from a sleeper given to the
// session, so tests drive them with a manual clock instead of waiting.
//
// A cancellation token has no callback: a sleep whose token is cancelled ends
// (with CancellationError) when interrupt() is called, or at its own end.
// Whoever cancels a token that a sleep may hold calls interrupt() after it.
class SonySleeper {
public:
    virtual ~SonySleeper() = default;

    // Completes after `seconds` (negative or not-a-number: at once, on a later
    // turn of the event loop). Throws CancellationError when `cancellation` is
    // cancelled before the sleep starts, when it ends, or at interrupt().
    virtual QCoro::Task<void> sleep(double seconds, CancellationToken cancellation) = 0;
    // Ends every sleep whose token is cancelled.
    virtual void interrupt() = 0;
};

// Sleeps on Qt timers of the thread that created it (the main thread).
class SonyTimerSleeper final : public QObject, public SonySleeper {
    Q_OBJECT

public:
    explicit SonyTimerSleeper(QObject* parent = nullptr);
    // Ends every pending sleep with CancellationError.
    ~SonyTimerSleeper() override;

    QCoro::Task<void> sleep(double seconds, CancellationToken cancellation) override;
    void interrupt() override;

private:
    struct Pending {
        CancellationToken cancellation;
        std::shared_ptr<SonyIOGate<SonyIONone>> gate;
        QTimer* timer = nullptr;
    };

    void finish(quint64 id, bool cancelled);

    QHash<quint64, Pending> m_pending;
    quint64 m_lastID = 0;
};

} // namespace kavro
