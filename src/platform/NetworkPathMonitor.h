#pragma once

// The interfaces a network path offers right now, and a monitor that reports
// a fresh list whenever the machine's links, addresses or routes change.

#include "platform/NetworkInterfaceSource.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <memory>

namespace kavro {

// Reports the available interfaces on the main thread: once soon after
// start(), then after every change. Nothing is reported after cancel().
class NetworkPathMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NetworkPathMonitor() override = default;

    virtual void start() = 0;
    // Idempotent.
    virtual void cancel() = 0;

signals:
    void pathUpdated(const QList<kavro::NetworkPathInterface>& interfaces);
};

class NetworkPathSource {
public:
    virtual ~NetworkPathSource() = default;

    // The interfaces that are up and running now, by name.
    virtual QList<NetworkPathInterface> availableInterfaces() const = 0;
    virtual std::unique_ptr<NetworkPathMonitor> makeMonitor() = 0;
};

// The kernel's view of the process's network namespace: an interface is
// available when it is up and running (IFF_UP and IFF_RUNNING). Its type
// comes from the link layer (loopback, Ethernet) and, for Wi-Fi, from sysfs
// (`wireless` or `phy80211` under class/net/<name>). The monitor listens to
// netlink link, IPv4 address and IPv4 route events through a socket notifier.
class LinuxNetworkPathSource final : public NetworkPathSource {
public:
    explicit LinuxNetworkPathSource(QString sysfsRoot = QStringLiteral("/sys"));

    QList<NetworkPathInterface> availableInterfaces() const override;
    std::unique_ptr<NetworkPathMonitor> makeMonitor() override;

private:
    QString m_sysfsRoot;
};

} // namespace kavro
