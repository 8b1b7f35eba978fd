#pragma once

// A network path source whose interfaces the test sets: publish() changes the
// current list and reports it to every started, uncancelled monitor.

#include "platform/NetworkPathMonitor.h"

#include <QtCore/QList>
#include <QtCore/QPointer>

namespace kavro::testing {

class FakeNetworkPathSource final : public NetworkPathSource {
public:
    QList<NetworkPathInterface> availableInterfaces() const override { return available; }
    std::unique_ptr<NetworkPathMonitor> makeMonitor() override;

    // Sets both the current interfaces and what monitors report, and reports.
    void publish(const QList<NetworkPathInterface>& interfaces);
    // Monitors that were started and not cancelled (and still exist).
    int liveMonitors() const;

    // What availableInterfaces() answers (a connection's current path).
    QList<NetworkPathInterface> available;
    // What a monitor reports first after start().
    QList<NetworkPathInterface> reported;
    int monitorsMade = 0;

private:
    class Monitor;
    QList<QPointer<Monitor>> m_monitors;
};

} // namespace kavro::testing
