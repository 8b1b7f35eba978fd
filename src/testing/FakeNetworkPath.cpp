/*
 * Fakes a network path source whose monitors report interfaces that the test sets. makeMonitor
 * hands out monitors and keeps guarded pointers to them, so destroyed ones are skipped. start()
 * reports the source's `reported` list on the next event-loop turn. publish() updates both lists
 * and reports at once to each monitor that still exists.
 */
#include "testing/FakeNetworkPath.h"

#include <QtCore/QTimer>

namespace kavro::testing {

class FakeNetworkPathSource::Monitor final : public NetworkPathMonitor {
public:
    explicit Monitor(FakeNetworkPathSource& source)
        : m_source(source)
    {
    }

    void start() override
    {
        started = true;
        // `reported` is read when the timer fires, not at start, so the first report carries any
        // publish made in between.
        QTimer::singleShot(0, this, [this] { report(m_source.reported); });
    }
    void cancel() override { cancelled = true; }

    void report(const QList<NetworkPathInterface>& interfaces)
    {
        // A monitor reports only between start() and cancel(); before start or after cancel, a
        // report is dropped.
        if (started && !cancelled)
            emit pathUpdated(interfaces);
    }

    bool started = false;
    bool cancelled = false;

private:
    FakeNetworkPathSource& m_source;
};

std::unique_ptr<NetworkPathMonitor> FakeNetworkPathSource::makeMonitor()
{
    ++monitorsMade;
    auto monitor = std::make_unique<Monitor>(*this);
    m_monitors.append(monitor.get());
    return monitor;
}

void FakeNetworkPathSource::publish(const QList<NetworkPathInterface>& interfaces)
{
    available = interfaces;
    reported = interfaces;
    for (const QPointer<Monitor>& monitor : std::as_const(m_monitors)) {
        if (monitor)
            monitor->report(interfaces);
    }
}

int FakeNetworkPathSource::liveMonitors() const
{
    int live = 0;
    for (const QPointer<Monitor>& monitor : m_monitors)
        live += monitor && monitor->started && !monitor->cancelled ? 1 : 0;
    return live;
}

} // namespace kavro::testing
