#pragma once

// The source a connection is counted against by per-source bounds (how many
// connections, sign-ins or handshakes one sender may hold at once).
//
// One host owns every address of its IPv6 /64 and may pick a new one for
// each connection, so counting IPv6 senders per address would let one host
// pass as thousands. The rule shared by every bound:
//  - an IPv4 address is its own source ("192.0.2.7");
//  - an IPv4-mapped IPv6 address (::ffff:192.0.2.7, what a dual-stack
//    listener sees of an IPv4 client) is that IPv4 address;
//  - any other IPv6 address is its /64 ("2001:db8:1:2::/64"), with the scope
//    of a scoped address after it ("fe80::/64%eth0"): the same prefix on
//    another interface is another network.
// A null address (no connection carried it) is the empty source.
//
// Inline: base itself does not link Qt Network; the areas that name
// connections (the link, the account service) do.

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <algorithm>

namespace kavro {

inline QString connectionSource(const QHostAddress& address)
{
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol:
        return address.toString();
    case QAbstractSocket::IPv6Protocol:
        break;
    default:
        return {};
    }
    Q_IPV6ADDR bytes = address.toIPv6Address();
    const bool mapped = std::all_of(bytes.c, bytes.c + 10, [](quint8 b) { return b == 0; }) && bytes.c[10] == 0xff
        && bytes.c[11] == 0xff;
    if (mapped) {
        const quint32 v4 = (quint32(bytes.c[12]) << 24) | (quint32(bytes.c[13]) << 16) | (quint32(bytes.c[14]) << 8)
            | quint32(bytes.c[15]);
        return QHostAddress(v4).toString();
    }
    std::fill(bytes.c + 8, bytes.c + 16, quint8(0));
    QString source = QHostAddress(bytes).toString() + QStringLiteral("/64");
    if (const QString scope = address.scopeId(); !scope.isEmpty())
        source += QLatin1Char('%') + scope;
    return source;
}

} // namespace kavro
