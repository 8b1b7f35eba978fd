#pragma once

#include "platform/NetworkInterfaceSource.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// The USB camera link to a same-account iPhone or iPad in the Camera role.
// Its companion application listens on `cameraPort` of the phone, reached
// through usbmuxd or, when the phone shares its connection over the cable,
// at the phone's router address on that USB network.
class KavroWiredCameraLink {
public:
    static constexpr quint16 cameraPort = 52381;

    // A USB Ethernet interface whose IPv4 router is the phone.
    struct USBNetworkRoute {
        QString interfaceName;
        // Dotted decimal, as the interface's routes give it.
        QString router;

        friend bool operator==(const USBNetworkRoute&, const USBNetworkRoute&) = default;
    };

    // A plain TCP connection from a socket bound to `interfaceName`
    // (SO_BINDTODEVICE, SO_REUSEADDR), so it cannot leave that interface.
    struct USBNetworkConnection {
        QString interfaceName;
        QString host;
        quint16 port = cameraPort;

        friend bool operator==(const USBNetworkConnection&, const USBNetworkConnection&) = default;
    };

    // The USB network routes, in interface order; empty when none qualifies.
    // Nothing is cached.
    static QList<USBNetworkRoute> usbNetworkRoutes(const NetworkInterfaceSource& source);
    // The route of one interface: Ethernet, below a USB device, up with IPv4
    // and an IPv4 router.
    static std::optional<USBNetworkRoute> usbNetworkRoute(
        const NetworkInterfaceEntry& service, const NetworkInterfaceSource& source);
    static bool isUSBInterface(const NetworkInterfaceSource& source, const QString& interfaceName);
    // The first route whose interface the network path lists as available
    // (wireless and loopback interfaces never count), as connection
    // parameters; nothing without routes or available interfaces.
    static std::optional<USBNetworkConnection> chooseUSBNetworkRoute(
        const QList<USBNetworkRoute>& routes, const QList<NetworkPathInterface>& interfaces);
};

} // namespace kavro
