#pragma once

#include "sony/SonySleeper.h"

#include "base/Clock.h"

#include <QtCore/QList>
#include <QtCore/QObject>

#include <limits>
#include <memory>

namespace kavro {

template <typename T>
class SonyIOGate;
struct SonyIONone;

// Pauses that end when the test moves a manual clock past them, so the Sony
// session's 25 ms waits and one-second poll run as fast as the test wants.
class ManualSonySleeper final : public SonySleeper {
public:
    explicit ManualSonySleeper(ManualClock& clock);
    // Ends every pending sleep with CancellationError.
    ~ManualSonySleeper() override;

    QCoro::Task<void> sleep(double seconds, CancellationToken cancellation) override;
    void interrupt() override;

    // Moves the clock forward and ends every sleep due by then (its caller
    // resumes on a later turn of the event loop).
    void advance(double seconds);
    // Moves the clock to the end of the earliest pending sleep and ends it
    // (with any other due then); false when none is pending.
    bool advanceToNext();
    // While on, every sleep of at most `longest` seconds moves the clock by
    // its own length and ends on the next turn of the event loop (never
    // inside the call, so a loop of such sleeps still lets timers such as a
    // test's time limit run); longer ones (a state poll) still wait.
    void setAutoAdvance(bool on, double longest = std::numeric_limits<double>::infinity())
    {
        m_autoAdvance = on;
        m_autoAdvanceLongest = longest;
    }

    int pendingSleeps() const { return int(m_pending.size()); }
    // The length of every sleep begun so far, in order.
    const QList<double>& history() const { return m_history; }

private:
    struct Pending {
        double due = 0.0;
        CancellationToken cancellation;
        std::shared_ptr<SonyIOGate<SonyIONone>> gate;
    };

    void endDue();

    ManualClock& m_clock;
    QList<Pending> m_pending;
    QList<double> m_history;
    bool m_autoAdvance = false;
    double m_autoAdvanceLongest = 0.0;
    // The context of the queued ends of auto-advanced sleeps: they go with it.
    QObject m_context;
};

} // namespace kavro
