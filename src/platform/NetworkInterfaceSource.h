#pragma once

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace kavro {

enum class NetworkInterfaceType { ethernet, wifi, loopback, other };

// One network interface as the machine has it configured.
struct NetworkInterfaceEntry {
    QString name;
    int index = 0;
    NetworkInterfaceType type = NetworkInterfaceType::other;

    friend bool operator==(const NetworkInterfaceEntry&, const NetworkInterfaceEntry&) = default;
};

// An interface's live IPv4 state: it is up and has an IPv4 address. `router`
// is the gateway of its routes in dotted decimal, empty when it has none.
struct NetworkIPv4State {
    QString interfaceName;
    QString router;

    friend bool operator==(const NetworkIPv4State&, const NetworkIPv4State&) = default;
};

// An interface that a network path lists as available.
struct NetworkPathInterface {
    QString name;
    NetworkInterfaceType type = NetworkInterfaceType::other;
};

// The machine's network interfaces, read afresh at every call.
class NetworkInterfaceSource {
public:
    virtual ~NetworkInterfaceSource() = default;

    // Every interface, in interface index order.
    virtual QList<NetworkInterfaceEntry> interfaces() const = 0;
    // True when the interface's device, or one of its first ancestors, is a
    // USB device.
    virtual bool isBelowUsbDevice(const QString& name) const = 0;
    // Nothing when the interface is down or has no IPv4 address.
    virtual std::optional<NetworkIPv4State> ipv4State(const QString& name) const = 0;
};

// The IPv4 addresses and gateway routes of the machine.
class NetworkRouteSource {
public:
    struct Route {
        QString interfaceName;
        // The gateway as text; the system's own table gives dotted decimal.
        QString gateway;
        bool isDefault = false;
    };

    virtual ~NetworkRouteSource() = default;

    virtual QSet<QString> interfacesWithIPv4Address() const = 0;
    // Only routes through a gateway.
    virtual QList<Route> gatewayRoutes() const = 0;
};

// getifaddrs() and /proc/net/route.
class LinuxNetworkRouteSource final : public NetworkRouteSource {
public:
    explicit LinuxNetworkRouteSource(QString procNetRoute = QStringLiteral("/proc/net/route"));

    QSet<QString> interfacesWithIPv4Address() const override;
    QList<Route> gatewayRoutes() const override;

private:
    QString m_procNetRoute;
};

// sysfs (class/net) for the interfaces, their types, up flags and devices.
// An interface is Ethernet when its `type` is 1 and it has neither `wireless`
// nor `phy80211`; it is below a USB device when the real path of its `device`
// or one of its parents, at most `maximumDeviceWalk` entries in all, has the
// subsystem usb and DEVTYPE usb_device.
class LinuxNetworkInterfaceSource final : public NetworkInterfaceSource {
public:
    static constexpr int maximumDeviceWalk = 32;

    explicit LinuxNetworkInterfaceSource(QString sysfsRoot = QStringLiteral("/sys"),
        std::shared_ptr<const NetworkRouteSource> routes = std::make_shared<LinuxNetworkRouteSource>());

    QList<NetworkInterfaceEntry> interfaces() const override;
    bool isBelowUsbDevice(const QString& name) const override;
    std::optional<NetworkIPv4State> ipv4State(const QString& name) const override;

private:
    QString interfaceFolder(const QString& name) const;

    QString m_sysfsRoot;
    std::shared_ptr<const NetworkRouteSource> m_routes;
};

} // namespace kavro
