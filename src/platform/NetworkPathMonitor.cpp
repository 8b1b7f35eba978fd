/*
 * Lists the interfaces that are up and running from getifaddrs(), typing each one from its link
 * flags, its hardware type and sysfs, and watches a netlink route socket so that fresh lists can
 * be reported. LinuxNetworkPathSource builds the list and makes the monitors. Each monitor keeps a
 * reference to its source, so the source must outlive it. After start(), a zero-delay timer sends
 * the first report, and each readable burst on the socket is drained before one more report is
 * sent. cancel() closes the socket and stops any later report.
 */
#include "platform/NetworkPathMonitor.h"

#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

// The C library's interface headers before the kernel's, which then leave
// their own copies of the same definitions out.
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

namespace {

NetworkInterfaceType pathInterfaceType(const QString& sysfsRoot, const QString& name, unsigned flags, int hardwareType)
{
    // Loopback is decided before the sysfs lookup, so lo is never typed wifi or ethernet.
    if ((flags & IFF_LOOPBACK) != 0 || hardwareType == ARPHRD_LOOPBACK)
        return NetworkInterfaceType::loopback;
    const QString folder = sysfsRoot + QStringLiteral("/class/net/") + name;
    if (QFileInfo::exists(folder + QStringLiteral("/wireless")) || QFileInfo::exists(folder + QStringLiteral("/phy80211")))
        return NetworkInterfaceType::wifi;
    if (hardwareType == ARPHRD_ETHER)
        return NetworkInterfaceType::ethernet;
    return NetworkInterfaceType::other;
}

class LinuxNetworkPathMonitor final : public NetworkPathMonitor {
public:
    explicit LinuxNetworkPathMonitor(const LinuxNetworkPathSource& source)
        : m_source(source)
    {
    }

    ~LinuxNetworkPathMonitor() override { cancel(); }

    void start() override
    {
        if (m_started || m_cancelled)
            return;
        m_started = true;
        // If the socket cannot be created or bound, the monitor still sends its first report, but
        // no change reports follow.
        m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_socket >= 0) {
            sockaddr_nl address {};
            address.nl_family = AF_NETLINK;
            address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
            if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(m_socket);
                m_socket = -1;
            }
        }
        if (m_socket >= 0) {
            m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
            connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { drainAndReport(); });
        }
        // The first path arrives after start() has returned, as every later one.
        QTimer::singleShot(0, this, [this] { report(); });
    }

    void cancel() override
    {
        m_cancelled = true;
        m_notifier.reset();
        if (m_socket >= 0) {
            ::close(m_socket);
            m_socket = -1;
        }
    }

private:
    void drainAndReport()
    {
        char buffer[8192];
        while (m_socket >= 0) {
            const ssize_t count = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (count > 0)
                continue;
            if (count < 0 && errno == EINTR)
                continue;
            break; // drained (EAGAIN), or an overrun (ENOBUFS): a fresh list covers both
        }
        // The messages are thrown away unread. However many events arrive in a burst, they lead to
        // one report built from a fresh list.
        report();
    }

    void report()
    {
        // Checked here because the zero-delay timer can still fire after cancel().
        if (m_cancelled)
            return;
        emit pathUpdated(m_source.availableInterfaces());
    }

    const LinuxNetworkPathSource& m_source;
    int m_socket = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_started = false;
    bool m_cancelled = false;
};

} // namespace

LinuxNetworkPathSource::LinuxNetworkPathSource(QString sysfsRoot)
    : m_sysfsRoot(std::move(sysfsRoot))
{
}

QList<NetworkPathInterface> LinuxNetworkPathSource::availableInterfaces() const
{
    QList<NetworkPathInterface> interfaces;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return interfaces;
    // The AF_PACKET entry of each interface carries its flags and link type.
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Only the AF_PACKET entries are used, so each interface appears once even when it has
        // several addresses.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || !entry->ifa_name)
            continue;
        // Both IFF_UP and IFF_RUNNING must be set, so an interface that is up but has no carrier
        // is left out.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0)
            continue;
        const QString name = QString::fromLocal8Bit(entry->ifa_name);
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        interfaces.append({ name, pathInterfaceType(m_sysfsRoot, name, entry->ifa_flags, link->sll_hatype) });
    }
    ::freeifaddrs(list);
    return interfaces;
}

std::unique_ptr<NetworkPathMonitor> LinuxNetworkPathSource::makeMonitor()
{
    return std::make_unique<LinuxNetworkPathMonitor>(*this);
}

} // namespace kavro
