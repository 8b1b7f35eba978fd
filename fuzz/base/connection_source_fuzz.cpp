// Names the source of arbitrary socket address bytes, of any length, beside
// arbitrary local prefixes (lengths 0 to 255 bits). Input: a count of
// prefixes (low two bits of the first byte), each 16 address bytes and one
// length byte, then the socket address, copied to a buffer of exactly its
// length so that a read past it is caught.
//
// Whatever the input: an address of a known family and full length has a
// source, any other none; the port and flow label never change it; the
// text names the address faithfully (an IPv4 address, an IPv6 address with
// its scope, or the /64 of an IPv6 one off the local network); an IPv4-mapped
// address is its IPv4 address; off the local network every address of a /64
// is one source, on it every address and every scope is a source of its own.
// The seeds in the corpus hold one address of each kind, beside a LAN /64
// and a shorter prefix.

#include "base/ConnectionSourceRule.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using namespace kavro;

QString sourceOf(const std::uint8_t* bytes, std::size_t size, const LocalNetworks& local)
{
    // Exactly `size` bytes: ASan catches any read beyond them.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(exact.get(), bytes, size);
    const QString source = connectionSource(reinterpret_cast<const sockaddr*>(exact.get()), socklen_t(size), local);
    if (source != connectionSource(reinterpret_cast<const sockaddr*>(exact.get()), socklen_t(size), local))
        std::abort();
    return source;
}

QString sourceOf(const sockaddr_in6& address, const LocalNetworks& local)
{
    return sourceOf(reinterpret_cast<const std::uint8_t*>(&address), sizeof address, local);
}

std::array<quint8, 16> ipv6Bytes(const QString& text)
{
    std::array<quint8, 16> bytes {};
    if (::inet_pton(AF_INET6, text.toLatin1().constData(), bytes.data()) != 1)
        std::abort();
    return bytes;
}

void checkIpv4(const sockaddr_in& address, const QString& source, const LocalNetworks& local)
{
    in_addr parsed {};
    if (::inet_pton(AF_INET, source.toLatin1().constData(), &parsed) != 1 || parsed.s_addr != address.sin_addr.s_addr)
        std::abort();
    sockaddr_in other = address;
    other.sin_port = quint16(~other.sin_port);
    if (sourceOf(reinterpret_cast<const std::uint8_t*>(&other), sizeof other, local) != source)
        std::abort();
    // The same address, IPv4-mapped, as a dual-stack listener sees it.
    sockaddr_in6 mapped {};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_addr.s6_addr[10] = 0xff;
    mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(mapped.sin6_addr.s6_addr + 12, &address.sin_addr, 4);
    if (sourceOf(mapped, local) != source)
        std::abort();
}

void checkIpv6(const sockaddr_in6& address, const QString& source, const LocalNetworks& local)
{
    sockaddr_in6 other = address;
    other.sin6_port = quint16(~other.sin6_port);
    other.sin6_flowinfo = ~other.sin6_flowinfo;
    if (sourceOf(other, local) != source)
        std::abort();

    std::array<quint8, 16> bytes {};
    std::memcpy(bytes.data(), &address.sin6_addr, 16);
    const bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](quint8 b) { return b == 0; })
        && bytes[10] == 0xff && bytes[11] == 0xff;
    if (mapped) {
        in_addr parsed {};
        if (::inet_pton(AF_INET, source.toLatin1().constData(), &parsed) != 1
            || std::memcmp(&parsed, bytes.data() + 12, 4) != 0)
            std::abort();
        return;
    }

    // Any bits of the low half, and one bit of the high half (past the
    // mapped prefix), changed.
    sockaddr_in6 low = address;
    for (int i = 8; i < 16; ++i)
        low.sin6_addr.s6_addr[i] ^= quint8(0xa5 + i);
    sockaddr_in6 high = address;
    high.sin6_addr.s6_addr[bytes[15] % 8] ^= quint8(1u << (bytes[14] % 8));

    if (source.endsWith(QStringLiteral("/64"))) {
        // Off the local network: the /64, unscoped.
        std::array<quint8, 16> network = bytes;
        std::fill(network.begin() + 8, network.end(), quint8(0));
        if (address.sin6_scope_id != 0 || ipv6Bytes(source.chopped(3)) != network)
            std::abort();
        // (A local prefix longer than /64 may hold the changed address.)
        const QString lowSource = sourceOf(low, local);
        if (lowSource.endsWith(QStringLiteral("/64")) && lowSource != source)
            std::abort();
        const QString highSource = sourceOf(high, local);
        if (highSource.endsWith(QStringLiteral("/64")) && highSource == source)
            std::abort();
        return;
    }

    // On the local network: the address, and its scope when it has one.
    const qsizetype percent = source.indexOf(QLatin1Char('%'));
    if (ipv6Bytes(percent < 0 ? source : source.left(percent)) != bytes)
        std::abort();
    if ((percent < 0) != (address.sin6_scope_id == 0)
        || (percent >= 0 && source.mid(percent + 1) != QString::number(address.sin6_scope_id)))
        std::abort();
    if (sourceOf(low, local) == source || sourceOf(high, local) == source)
        std::abort();
    sockaddr_in6 rescoped = address;
    rescoped.sin6_scope_id = address.sin6_scope_id + 1;
    if (sourceOf(rescoped, local) == source)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    LocalNetworks local;
    const int count = data[0] & 3;
    std::size_t at = 1;
    for (int i = 0; i < count && at + 17 <= size; ++i, at += 17) {
        LocalNetworks::Prefix prefix;
        std::memcpy(prefix.address.data(), data + at, 16);
        prefix.length = data[at + 16];
        local.prefixes.push_back(prefix);
    }
    const std::uint8_t* address = data + at;
    const std::size_t length = std::min(size - at, sizeof(sockaddr_storage));
    const QString source = sourceOf(address, length, local);

    sa_family_t family = AF_UNSPEC;
    if (length >= sizeof family)
        std::memcpy(&family, address + offsetof(sockaddr, sa_family), sizeof family);
    const bool whole = (family == AF_INET && length >= sizeof(sockaddr_in))
        || (family == AF_INET6 && length >= sizeof(sockaddr_in6));
    if (source.isEmpty() == whole)
        std::abort();
    if (family == AF_INET && whole) {
        sockaddr_in in {};
        std::memcpy(&in, address, sizeof in);
        checkIpv4(in, source, local);
    } else if (family == AF_INET6 && whole) {
        sockaddr_in6 in6 {};
        std::memcpy(&in6, address, sizeof in6);
        checkIpv6(in6, source, local);
    }
    return 0;
}
