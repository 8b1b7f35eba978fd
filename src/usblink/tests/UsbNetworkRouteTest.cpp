/*
 * Tests how USB network routes to a camera are found on Linux and which one is picked. A fake
 * sysfs tree in a temporary folder and a fake route source feed a LinuxNetworkInterfaceSource, and
 * usbNetworkRoutes and isUSBInterface are run against them. chooseUSBNetworkRoute is tested as a
 * pure function on route and interface lists. LinuxNetworkRouteSource is tested on a route table
 * file in the kernel's text layout.
 */
#include "usblink/KavroWiredCameraLink.h"
#include "usblink/tests/FakeSysfs.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using Route = KavroWiredCameraLink::USBNetworkRoute;
using Connection = KavroWiredCameraLink::USBNetworkConnection;

// Route source double: addressed stands for the interfaces holding an IPv4 address, and routes are
// returned in the order they were added, so prepend and append set which gateway route comes
// first.
struct FakeRoutes final : NetworkRouteSource {
    QSet<QString> addressed;
    QList<Route> routes;
    QSet<QString> interfacesWithIPv4Address() const override { return addressed; }
    QList<NetworkRouteSource::Route> gatewayRoutes() const override { return routes; }
    using Route = NetworkRouteSource::Route;
};

class UsbNetworkRoutes : public ::testing::Test {
protected:
    FakeSysfs sysfs;
    std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
    // Built from sysfs.root, so sysfs must stay declared above this member: members are
    // initialised in declaration order, and the temporary folder has to exist first.
    LinuxNetworkInterfaceSource source { sysfs.root.path(), routes };

    // A USB Ethernet gadget (as a phone's hotspot shows up) below `usbDevice`.
    void usbInterface(const QString& name, int index, const QString& usbDevice, const QString& gateway)
    {
        // The interface's device link points at the usb_interface child, so the USB parent is only
        // found by walking up from it.
        sysfs.device(usbDevice, "usb", "usb_device");
        sysfs.device(usbDevice + "/1-1:1.2", "usb", "usb_interface");
        // Type 1 is ARPHRD_ETHER, which the Ethernet check needs; wwan0 later overwrites it.
        sysfs.interface(name, index, 1, usbDevice + "/1-1:1.2");
        routes->addressed.insert(name);
        routes->routes.append({ name, gateway, true });
    }
};

TEST_F(UsbNetworkRoutes, KeepsUpUsbEthernetInterfacesWithAnIPv4Router)
{
    sysfs.device("devices/pci0000:00/0000:00:14.0/usb1", "usb", "usb_device");
    usbInterface("eth1", 7, "devices/pci0000:00/0000:00:14.0/usb1/1-1", "172.20.10.1");
    usbInterface("eth0", 4, "devices/pci0000:00/0000:00:14.0/usb1/1-2", "172.20.10.9");

    // A Wi-Fi adapter on USB, with a router.
    usbInterface("wlan0", 2, "devices/pci0000:00/0000:00:14.0/usb1/1-3", "192.168.1.1");
    // wlan0 still counts as USB (see isUSBInterface below) but is left out of the routes because
    // of this wireless folder.
    QDir().mkpath(sysfs.path("class/net/wlan0/wireless"));
    // A built-in PCI Ethernet adapter with a router.
    sysfs.device("devices/pci0000:00/0000:00:1f.6", "pci", {});
    sysfs.interface("enp0s31f6", 3, 1, "devices/pci0000:00/0000:00:1f.6");
    routes->addressed.insert("enp0s31f6");
    routes->routes.append({ "enp0s31f6", "10.0.0.1", true });
    // A USB device only at the 33rd entry of the walk.
    QString deep = "devices/deep/usb9";
    sysfs.device(deep, "usb", "usb_device");
    // Here the interface's device is the deepest folder d31, d0 is the 32nd folder walked, and
    // usb9 is the 33rd, which is one too far.
    for (int i = 0; i < 32; ++i)
        deep += "/d" + QString::number(i);
    sysfs.device(deep, "platform", {});
    sysfs.interface("usbdeep", 5, 1, deep);
    routes->addressed.insert("usbdeep");
    routes->routes.append({ "usbdeep", "172.20.10.1", true });
    // ... and one at the 32nd entry, which counts.
    QString edge = "devices/edge/usb8";
    sysfs.device(edge, "usb", "usb_device");
    // With 31 levels, usb8 is exactly the 32nd folder walked, so usbedge is still USB.
    for (int i = 0; i < 31; ++i)
        edge += "/d" + QString::number(i);
    sysfs.device(edge, "platform", {});
    sysfs.interface("usbedge", 6, 1, edge);
    routes->addressed.insert("usbedge");
    // usbedge's only route is not a default route and is still used as its router.
    routes->routes.append({ "usbedge", "172.20.10.5", false });
    // USB Ethernet that is up without IPv4, down with it, and with routers
    // that are not IPv4.
    usbInterface("usbnoip", 8, "devices/u/usb2/2-1", "172.20.10.1");
    routes->addressed.remove("usbnoip");
    usbInterface("usbdown", 9, "devices/u/usb2/2-2", "172.20.10.1");
    // 0x1002 clears the IFF_UP bit, so usbdown is down.
    sysfs.write("class/net/usbdown/flags", "0x1002");
    usbInterface("usbv6", 10, "devices/u/usb2/2-3", "fe80::1");
    usbInterface("usbhost", 11, "devices/u/usb2/2-4", "iphone.local");
    usbInterface("usbempty", 12, "devices/u/usb2/2-5", "");
    usbInterface("usbshort", 13, "devices/u/usb2/2-6", "172.20.10");
    // Not Ethernet (a USB modem's raw IP link).
    usbInterface("wwan0", 14, "devices/u/usb2/2-7", "10.64.0.1");
    sysfs.write("class/net/wwan0/type", "519");
    // Its default route wins over another gateway route; without one, any
    // gateway route gives the router.
    usbInterface("usbtwo", 15, "devices/u/usb2/2-8", "172.20.10.1");
    routes->routes.prepend({ "usbtwo", "10.1.1.1", false });

    const QList<Route> expected = { { "eth0", "172.20.10.9" }, { "usbedge", "172.20.10.5" },
        { "eth1", "172.20.10.1" }, { "usbtwo", "172.20.10.1" } };
    EXPECT_EQ(KavroWiredCameraLink::usbNetworkRoutes(source), expected);

    EXPECT_TRUE(KavroWiredCameraLink::isUSBInterface(source, "wlan0"));
    EXPECT_FALSE(KavroWiredCameraLink::isUSBInterface(source, "enp0s31f6"));
    EXPECT_FALSE(KavroWiredCameraLink::isUSBInterface(source, "usbdeep"));
    EXPECT_FALSE(KavroWiredCameraLink::isUSBInterface(source, "missing"));
    // A name holding path parts must not escape class/net into other sysfs folders.
    EXPECT_FALSE(KavroWiredCameraLink::isUSBInterface(source, "../../devices"));
}

TEST_F(UsbNetworkRoutes, NoUsbEthernetGivesNoRoute)
{
    // 772 is ARPHRD_LOOPBACK, and lo has no device link, so nothing can be USB.
    sysfs.interface("lo", 1, 772, {});
    routes->addressed.insert("lo");
    EXPECT_TRUE(KavroWiredCameraLink::usbNetworkRoutes(source).isEmpty());
    // A sysfs root that does not exist gives an empty list, not an error.
    LinuxNetworkInterfaceSource empty { sysfs.path("nothing"), routes };
    EXPECT_TRUE(KavroWiredCameraLink::usbNetworkRoutes(empty).isEmpty());
}

TEST(UsbNetworkRouteChoice, FirstRouteWhoseInterfaceIsAvailableWins)
{
    const QList<Route> two = { { "eth1", "172.20.10.1" }, { "eth2", "172.20.10.9" } };
    const NetworkPathInterface eth1 { "eth1", NetworkInterfaceType::ethernet };
    const NetworkPathInterface eth2 { "eth2", NetworkInterfaceType::ethernet };
    const NetworkPathInterface wifi { "eth1", NetworkInterfaceType::wifi };
    const NetworkPathInterface loopback { "eth1", NetworkInterfaceType::loopback };
    struct Case {
        const char* name;
        QList<Route> routes;
        QList<NetworkPathInterface> interfaces;
        std::optional<Connection> chosen;
    };
    // Route order decides, not interface order: in "both listed" eth2 is listed first, but eth1's
    // route wins. The wifi and loopback entries reuse the name eth1, so a matching name with the
    // wrong type is not enough. Every chosen connection uses port 52381.
    const QList<Case> cases = {
        { "both listed", two, { eth2, eth1 }, Connection { "eth1", "172.20.10.1", 52381 } },
        { "only the second listed", two, { eth2 }, Connection { "eth2", "172.20.10.9", 52381 } },
        { "none listed", two, { { "en0", NetworkInterfaceType::ethernet } }, std::nullopt },
        { "interfaces empty right after start", two, {}, std::nullopt },
        { "no routes", {}, { eth1 }, std::nullopt },
        { "wireless and loopback never chosen", two, { wifi, loopback, eth2 },
            Connection { "eth2", "172.20.10.9", 52381 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KavroWiredCameraLink::chooseUSBNetworkRoute(c.routes, c.interfaces), c.chosen);
    }
}

TEST(UsbNetworkRouteTable, ReadsGatewayRoutesFromTheKernelTable)
{
    QTemporaryDir folder;
    QFile table(folder.filePath("route"));
    ASSERT_TRUE(table.open(QIODevice::WriteOnly));
    // Flags use the kernel route bits RTF_UP (1) and RTF_GATEWAY (2). The second eth1 row has
    // flags 0001 and no gateway, and eth3 has 0002 and is not up, so only two rows remain. eth2's
    // destination is not zero, so its route is not a default route.
    table.write("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                "eth1\t00000000\t010A14AC\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                "eth1\t000A14AC\t00000000\t0001\t0\t0\t100\t00F0FFFF\t0\t0\t0\n"
                "eth2\t0000000A\t0101A8C0\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n"
                "eth3\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n");
    table.close();
    LinuxNetworkRouteSource source(table.fileName());
    const auto routes = source.gatewayRoutes();
    ASSERT_EQ(routes.size(), 2);
    EXPECT_EQ(routes[0].interfaceName, "eth1");
    EXPECT_EQ(routes[0].gateway, "172.20.10.1");
    EXPECT_TRUE(routes[0].isDefault);
    EXPECT_EQ(routes[1].interfaceName, "eth2");
    EXPECT_EQ(routes[1].gateway, "192.168.1.1");
    EXPECT_FALSE(routes[1].isDefault);
}

} // namespace
} // namespace kavro
