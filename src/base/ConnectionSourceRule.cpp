/*
 * Turns a peer's socket address into the text that groups its connections. An IPv4 address,
 * IPv4-mapped ones included, stays itself. A scoped, link-local or on-link IPv6 address stays
 * whole, with %scope when it is scoped. Any other IPv6 address becomes its /64. The on-link
 * prefixes come from LocalNetworks, which reads the host's interfaces through getifaddrs and is
 * cached per network namespace for maximumAgeMs.
 */
#include "base/ConnectionSourceRule.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

namespace kavro {

namespace {

using Bytes = std::array<quint8, 16>;

QString ipv4Text(const void* address)
{
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, address, text, sizeof text);
    return QString::fromLatin1(text);
}

QString ipv6Text(const Bytes& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return QString::fromLatin1(text);
}

// Counts leading one bits: each 0xff byte adds 8, and the first other byte adds its leading ones
// and ends the count; two 0xff bytes then 0xc0 give 18.
int prefixLength(const Bytes& mask)
{
    int length = 0;
    for (const quint8 byte : mask) {
        if (byte == 0xff) {
            length += 8;
            continue;
        }
        for (quint8 bit = 0x80; bit && (byte & bit); bit >>= 1)
            ++length;
        break;
    }
    return length;
}

// The calling thread's network namespace, told apart by its inode (0 when
// it cannot be read).
std::pair<dev_t, ino_t> networkNamespace()
{
    struct stat status {};
    if (::stat("/proc/thread-self/ns/net", &status) != 0)
        return {0, 0};
    return {status.st_dev, status.st_ino};
}

} // namespace

bool LocalNetworks::contains(const Bytes& address) const
{
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const Prefix& prefix) {
        // A length outside 0..128 matches nothing, and a length of 0 matches every address.
        if (prefix.length < 0 || prefix.length > 128)
            return false;
        const int whole = prefix.length / 8;
        if (!std::equal(address.begin(), address.begin() + whole, prefix.address.begin()))
            return false;
        const int rest = prefix.length % 8;
        const quint8 mask = quint8(0xff00 >> rest);
        // Whole bytes must be equal, then the top `rest` bits of the next byte; length 68 compares
        // 8 bytes, then byte 8 under mask 0xf0. Testing rest == 0 first keeps length 128 from
        // reading byte 16.
        return rest == 0 || ((address[whole] ^ prefix.address[whole]) & mask) == 0;
    });
}

std::optional<LocalNetworks> LocalNetworks::read()
{
    LocalNetworks networks;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Only IPv6 entries with both an address and a mask are kept, since IPv4 sources never ask
        // about local networks.
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET6)
            continue;
        Prefix prefix;
        Bytes mask;
        std::memcpy(prefix.address.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
        std::memcpy(mask.data(), &reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr, 16);
        prefix.length = prefixLength(mask);
        networks.prefixes.push_back(prefix);
    }
    ::freeifaddrs(list);
    return networks;
}

std::shared_ptr<const LocalNetworks> LocalNetworks::ofThisHost()
{
    // One cache shared by all callers under this mutex: the last good read, and when and in which
    // namespace it was taken.
    static std::mutex lock;
    static std::shared_ptr<const LocalNetworks> last;
    static std::chrono::steady_clock::time_point readAt;
    static std::pair<dev_t, ino_t> readIn;

    const auto now = std::chrono::steady_clock::now();
    const auto here = networkNamespace();
    const std::lock_guard guard(lock);
    // Reused only while the caller is in the namespace it was read in and the read is younger than
    // maximumAgeMs.
    if (last && here == readIn && now - readAt < std::chrono::milliseconds(maximumAgeMs))
        return last;
    std::optional<LocalNetworks> networks = read();
    if (!networks) {
        // Kept, every LAN peer would count as its whole /64 until the next
        // read: the last good read stands in, and the next call tries again.
        if (last && here == readIn)
            return last;
        // With no good read for this namespace, the set is empty, so every unscoped,
        // non-link-local IPv6 peer falls back to its /64.
        return std::make_shared<const LocalNetworks>();
    }
    last = std::make_shared<const LocalNetworks>(std::move(*networks));
    readAt = now;
    readIn = here;
    return last;
}

namespace {

// `onLocalNetwork` is asked only of an unscoped IPv6 address that is neither
// IPv4-mapped nor link-local.
template <typename OnLocalNetwork>
QString sourceOf(const sockaddr* address, socklen_t length, const OnLocalNetwork& onLocalNetwork)
{
    // Empty text for a null address, one too short for its family, an unknown family or a
    // truncated structure.
    if (!address || length < socklen_t(sizeof(sa_family_t)))
        return {};
    // Copied out: the caller's bytes need not be aligned as the structure is.
    sa_family_t family = 0;
    std::memcpy(&family, reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof family);
    if (family == AF_INET) {
        if (length < socklen_t(sizeof(sockaddr_in)))
            return {};
        sockaddr_in in {};
        std::memcpy(&in, address, sizeof in);
        return ipv4Text(&in.sin_addr);
    }
    if (family != AF_INET6 || length < socklen_t(sizeof(sockaddr_in6)))
        return {};
    sockaddr_in6 in6 {};
    std::memcpy(&in6, address, sizeof in6);
    Bytes bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);

    // An IPv4 address in ::ffff:0:0/96 is reported from its last four bytes, so one peer reached
    // over either family is one source.
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](quint8 b) { return b == 0; })
        && bytes[10] == 0xff && bytes[11] == 0xff;
    if (mapped)
        return ipv4Text(bytes.data() + 12);
    // fe80::/10
    const bool linkLocal = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    // A scope id (the interface index) is kept after %, so one link-local address on two links
    // gives two sources; fe80::1 with scope 3 gives fe80::1%3.
    if (in6.sin6_scope_id != 0 || linkLocal || onLocalNetwork(bytes)) {
        QString source = ipv6Text(bytes);
        if (in6.sin6_scope_id != 0)
            source += QLatin1Char('%') + QString::number(in6.sin6_scope_id);
        return source;
    }
    // Zeroing the last 8 bytes keeps the /64, so 2001:db8:1:2:aa:bb:cc:dd becomes
    // 2001:db8:1:2::/64.
    std::fill(bytes.begin() + 8, bytes.end(), quint8(0));
    return ipv6Text(bytes) + QStringLiteral("/64");
}

} // namespace

QString connectionSource(const sockaddr* address, socklen_t length, const LocalNetworks& local)
{
    return sourceOf(address, length, [&](const Bytes& bytes) { return local.contains(bytes); });
}

QString connectionSource(const sockaddr* address, socklen_t length)
{
    // IPv4 senders and link-local ones cost no look-up.
    return sourceOf(address, length, [](const Bytes& bytes) { return LocalNetworks::ofThisHost()->contains(bytes); });
}

} // namespace kavro
