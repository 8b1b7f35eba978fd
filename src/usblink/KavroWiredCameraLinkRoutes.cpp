/*
 * Turns the host's network interfaces into routes to a camera attached by USB, then picks one to
 * connect through. usbNetworkRoutes asks the NetworkInterfaceSource for every interface and keeps
 * those that usbNetworkRoute accepts, in the source's order. usbNetworkRoute requires a wired
 * interface with a non-empty name that sits below a USB device, plus an IPv4 state for that same
 * interface whose router is a plain IPv4 address. chooseUSBNetworkRoute then pairs the routes with
 * the interfaces of the current network path and returns the first pairing that is neither Wi-Fi
 * nor loopback, together with cameraPort.
 */
#include "usblink/KavroWiredCameraLink.h"

#include <arpa/inet.h>

namespace kavro {

namespace {

// True only when the whole text is a dotted-decimal IPv4 address that inet_pton with AF_INET
// accepts.
bool isIPv4Address(const QString& text)
{
    // Characters outside Latin-1 become '?', which no address holds.
    const QByteArray latin = text.toLatin1();
    in_addr address {};
    // inet_pton stops at the first NUL, so without the contains('\0') test a text holding a valid
    // address followed by a NUL and more characters would still pass.
    return !latin.contains('\0') && inet_pton(AF_INET, latin.constData(), &address) == 1;
}

} // namespace

QList<KavroWiredCameraLink::USBNetworkRoute> KavroWiredCameraLink::usbNetworkRoutes(const NetworkInterfaceSource& source)
{
    QList<USBNetworkRoute> routes;
    const QList<NetworkInterfaceEntry> services = source.interfaces();
    for (const auto& service : services) {
        if (auto route = usbNetworkRoute(service, source))
            routes.append(*route);
    }
    return routes;
}

std::optional<KavroWiredCameraLink::USBNetworkRoute> KavroWiredCameraLink::usbNetworkRoute(
    const NetworkInterfaceEntry& service, const NetworkInterfaceSource& source)
{
    if (service.type != NetworkInterfaceType::ethernet || !isUSBInterface(source, service.name))
        return std::nullopt;
    const std::optional<NetworkIPv4State> state = source.ipv4State(service.name);
    // The state must name the interface it was asked for; a state that describes another interface
    // gives no route.
    if (!state || state->interfaceName != service.name || !isIPv4Address(state->router))
        return std::nullopt;
    return USBNetworkRoute { service.name, state->router };
}

bool KavroWiredCameraLink::isUSBInterface(const NetworkInterfaceSource& source, const QString& interfaceName)
{
    return !interfaceName.isEmpty() && source.isBelowUsbDevice(interfaceName);
}

std::optional<KavroWiredCameraLink::USBNetworkConnection> KavroWiredCameraLink::chooseUSBNetworkRoute(
    const QList<USBNetworkRoute>& routes, const QList<NetworkPathInterface>& interfaces)
{
    // Routes form the outer loop, so route order decides the winner: the first route whose
    // interface shows up in the path as anything other than Wi-Fi or loopback is returned. If an
    // interface name appears twice, the first acceptable candidate is used.
    for (const auto& route : routes) {
        for (const auto& candidate : interfaces) {
            if (candidate.name != route.interfaceName || candidate.type == NetworkInterfaceType::wifi
                || candidate.type == NetworkInterfaceType::loopback)
                continue;
            return USBNetworkConnection { candidate.name, route.router, cameraPort };
        }
    }
    return std::nullopt;
}

} // namespace kavro
