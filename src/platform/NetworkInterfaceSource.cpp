/*
 * Reads the machine's network interfaces from sysfs, and its IPv4 addresses and gateway routes
 * from getifaddrs() and /proc/net/route, afresh at every call. LinuxNetworkInterfaceSource lists
 * the interfaces in index order with a type each. It walks an interface's device path upward to
 * find a USB device. It builds an interface's IPv4 state by asking its shared NetworkRouteSource
 * for the interfaces that hold an address and for the gateway routes. An unreadable file or a
 * failed system call gives an empty result, not an error.
 */
#include "platform/NetworkInterfaceSource.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QtEndian>

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>

namespace kavro {

namespace {

// Reads at most 4096 bytes and trims the whitespace around them, so a sysfs value written as "3\n"
// becomes "3". A file that cannot be opened gives an empty array.
QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4096).trimmed();
}

// Empty or non-numeric contents make the parse fail and give nothing instead of zero, so a missing
// file is never mistaken for a value of 0.
std::optional<qint64> readInteger(const QString& path, int base)
{
    bool ok = false;
    const qint64 value = readSmallFile(path).toLongLong(&ok, base);
    return ok ? std::optional(value) : std::nullopt;
}

// A name given from outside must stay one entry of class/net.
bool isPlainInterfaceName(const QString& name)
{
    // Refusing ".", "..", the empty name and any slash keeps interfaceFolder(name) inside
    // class/net; for example, "../../etc" is refused.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/'));
}

bool isUsbDevice(const QString& folder)
{
    // The subsystem entry must be a symlink whose target ends in usb, and uevent must also hold
    // the line DEVTYPE=usb_device, which picks a whole device out of the usb subsystem.
    const QFileInfo subsystem(folder + QStringLiteral("/subsystem"));
    if (!subsystem.isSymLink() || QFileInfo(subsystem.symLinkTarget()).fileName() != QLatin1String("usb"))
        return false;
    const QList<QByteArray> lines = readSmallFile(folder + QStringLiteral("/uevent")).split('\n');
    return std::any_of(lines.begin(), lines.end(),
        [](const QByteArray& line) { return line.trimmed() == "DEVTYPE=usb_device"; });
}

} // namespace

LinuxNetworkRouteSource::LinuxNetworkRouteSource(QString procNetRoute)
    : m_procNetRoute(std::move(procNetRoute))
{
}

QSet<QString> LinuxNetworkRouteSource::interfacesWithIPv4Address() const
{
    QSet<QString> names;
    ifaddrs* list = nullptr;
    // If getifaddrs() fails, the set is empty, so ipv4State then reports every interface as having
    // no IPv4 address.
    if (getifaddrs(&list) != 0)
        return names;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Only AF_INET entries count, so an interface with only IPv6 or link-layer entries is left
        // out. The set collapses the repeats of an interface that has several IPv4 addresses.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && entry->ifa_name)
            names.insert(QString::fromLocal8Bit(entry->ifa_name));
    }
    freeifaddrs(list);
    return names;
}

QList<NetworkRouteSource::Route> LinuxNetworkRouteSource::gatewayRoutes() const
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT,
    // addresses in hexadecimal, in the machine's byte order.
    QList<Route> routes;
    QFile file(m_procNetRoute);
    if (!file.open(QIODevice::ReadOnly))
        return routes;
    // The first line is the column header and is skipped without being parsed.
    file.readLine(); // header
    while (!file.atEnd()) {
        // simplified() collapses tabs and runs of spaces into single spaces, so split(' ') gives
        // one field per column. Blank or short lines are skipped.
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() < 8)
            continue;
        bool ok = true;
        const quint32 destination = fields[1].toUInt(&ok, 16);
        // Each field is parsed only if the one before it succeeded, so a single bad field leaves
        // ok false and the whole line is dropped.
        const quint32 gateway = ok ? fields[2].toUInt(&ok, 16) : 0;
        const quint32 flags = ok ? fields[3].toUInt(&ok, 16) : 0;
        const quint32 mask = ok ? fields[7].toUInt(&ok, 16) : 0;
        // Only routes that are up and go through a gateway are kept.
        if (!ok || !(flags & RTF_GATEWAY) || !(flags & RTF_UP))
            continue;
        in_addr address {};
        // The parsed value is stored in s_addr as it is, which keeps the table's byte order. For
        // example, 0101A8C0 on a little-endian machine gives the bytes C0 A8 01 01, which print as
        // 192.168.1.1.
        address.s_addr = gateway;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address, text, sizeof text))
            continue;
        routes.append({ QString::fromLocal8Bit(fields[0]), QString::fromLatin1(text), destination == 0 && mask == 0 });
    }
    return routes;
}

LinuxNetworkInterfaceSource::LinuxNetworkInterfaceSource(
    QString sysfsRoot, std::shared_ptr<const NetworkRouteSource> routes)
    : m_sysfsRoot(std::move(sysfsRoot))
    , m_routes(std::move(routes))
{
}

QString LinuxNetworkInterfaceSource::interfaceFolder(const QString& name) const
{
    // The name is not checked here. The public methods that take outside names check it with
    // isPlainInterfaceName first.
    return m_sysfsRoot + QStringLiteral("/class/net/") + name;
}

QList<NetworkInterfaceEntry> LinuxNetworkInterfaceSource::interfaces() const
{
    QList<NetworkInterfaceEntry> entries;
    const QStringList names = QDir(m_sysfsRoot + QStringLiteral("/class/net"))
                                  .entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& name : names) {
        const QString folder = interfaceFolder(name);
        const auto index = readInteger(folder + QStringLiteral("/ifindex"), 10);
        const auto type = readInteger(folder + QStringLiteral("/type"), 10);
        // An entry without a readable ifindex or type is skipped.
        if (!index || !type)
            continue;
        NetworkInterfaceEntry entry { name, int(*index), NetworkInterfaceType::other };
        // Wi-Fi is tested before the hardware type because wireless interfaces also report the
        // Ethernet type 1. Type 1 together with a phy80211 entry therefore gives wifi.
        if (QFileInfo::exists(folder + QStringLiteral("/wireless")) || QFileInfo::exists(folder + QStringLiteral("/phy80211")))
            entry.type = NetworkInterfaceType::wifi;
        else if (*type == ARPHRD_ETHER)
            entry.type = NetworkInterfaceType::ethernet;
        else if (*type == ARPHRD_LOOPBACK)
            entry.type = NetworkInterfaceType::loopback;
        entries.append(entry);
    }
    // stable_sort keeps the directory listing's order among entries that have the same index.
    std::stable_sort(entries.begin(), entries.end(),
        [](const NetworkInterfaceEntry& a, const NetworkInterfaceEntry& b) { return a.index < b.index; });
    return entries;
}

bool LinuxNetworkInterfaceSource::isBelowUsbDevice(const QString& name) const
{
    if (!isPlainInterfaceName(name))
        return false;
    // canonicalFilePath() follows the device symlink to its real path. It is empty when there is
    // no device entry, and that ends the walk at once with false.
    QString entry = QFileInfo(interfaceFolder(name) + QStringLiteral("/device")).canonicalFilePath();
    const QString root = QFileInfo(m_sysfsRoot).canonicalFilePath();
    // Each step moves to the parent folder. The walk gives false at the canonical sysfs root, at
    // "/", or after maximumDeviceWalk entries.
    for (int examined = 0; examined < maximumDeviceWalk; ++examined) {
        if (entry.isEmpty() || entry == root || entry == QLatin1String("/"))
            return false;
        if (isUsbDevice(entry))
            return true;
        entry = QFileInfo(entry).path();
    }
    return false;
}

std::optional<NetworkIPv4State> LinuxNetworkInterfaceSource::ipv4State(const QString& name) const
{
    if (!isPlainInterfaceName(name))
        return std::nullopt;
    const auto flags = readInteger(interfaceFolder(name) + QStringLiteral("/flags"), 16);
    // The flags file is hexadecimal. An interface whose IFF_UP bit is clear, or that has no IPv4
    // address, gives nothing.
    if (!flags || !(*flags & IFF_UP) || !m_routes->interfacesWithIPv4Address().contains(name))
        return std::nullopt;
    NetworkIPv4State state { name, {} };
    const QList<NetworkRouteSource::Route> routes = m_routes->gatewayRoutes();
    for (const auto& route : routes) {
        if (route.interfaceName != name)
            continue;
        if (route.isDefault) {
            state.router = route.gateway;
            break;
        }
        if (state.router.isEmpty())
            state.router = route.gateway;
    }
    return state;
}

} // namespace kavro
