#pragma once

// The source rule (base/ConnectionSourceRule.h) for the areas that hold a
// peer as a QHostAddress.
//
// Inline: base itself does not link Qt Network; the areas that name
// connections (the link, the account service) do.

#include "base/ConnectionSourceRule.h"

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <cstring>

#include <net/if.h>
#include <netinet/in.h>

namespace kavro {

// The address of a socket address with its IPv6 scope, which
// QHostAddress(const sockaddr*) drops: without it every link-local sender on
// every link would look alike. The scope is the interface's index.
inline QHostAddress scopedAddress(const sockaddr* address)
{
    QHostAddress result(address);
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6 {};
        std::memcpy(&in6, address, sizeof in6);
        if (in6.sin6_scope_id != 0)
            result.setScopeId(QString::number(in6.sin6_scope_id));
    }
    return result;
}

// A QHostAddress and port as a socket address; its scope, an interface's
// name or index, as the interface's index. `length` is 0 for anything but
// IPv4 and IPv6.
struct SocketAddress {
    sockaddr_storage storage {};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline SocketAddress socketAddress(const QHostAddress& address, quint16 port = 0)
{
    SocketAddress result;
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        auto* in = reinterpret_cast<sockaddr_in*>(&result.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        result.length = sizeof(sockaddr_in);
        break;
    }
    case QAbstractSocket::IPv6Protocol: {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        if (const QString scope = address.scopeId(); !scope.isEmpty()) {
            bool number = false;
            in6->sin6_scope_id = scope.toUInt(&number);
            if (!number)
                in6->sin6_scope_id = ::if_nametoindex(scope.toLocal8Bit().constData());
        }
        result.length = sizeof(sockaddr_in6);
        break;
    }
    default:
        break;
    }
    return result;
}

// The rule on `address`, with this host's networks. Its scope may name the
// interface (as QAbstractSocket::peerAddress() does) or give its index.
inline QString connectionSource(const QHostAddress& address)
{
    const SocketAddress socket = socketAddress(address);
    if (socket.length == 0)
        return {};
    return connectionSource(socket.get(), socket.length);
}

} // namespace kavro
