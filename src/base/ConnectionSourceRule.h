#pragma once

// The source a connection is counted against by per-source bounds (how many
// connections, sign-ins or handshakes one sender may hold at once), named
// from the socket address the connection came from.
//
// One host owns every address of its IPv6 /64 and may pick a new one for
// each connection, so counting IPv6 senders per address would let one host
// pass as thousands. But every host on one local network shares that
// network's /64 (and every link-local sender on one link its fe80::/64), so
// counting those by prefix would make a correct peer part of any flood from
// beside it. The rule shared by every bound:
//  - an IPv4 address is its own source ("192.0.2.7");
//  - an IPv4-mapped IPv6 address (::ffff:192.0.2.7, what a dual-stack
//    listener sees of an IPv4 client) is that IPv4 address;
//  - an IPv6 sender on the local network (a link-local or other scoped
//    address, or one inside a prefix of this host's own interfaces) is its
//    own address, with the scope's interface index after a scoped one
//    ("fe80::2%3", "2001:db8:1:2::7"): the same address on another link is
//    another sender;
//  - any other IPv6 address is its /64 ("2001:db8:1:2::/64").
// An address of another family, or one too short for its family, is the
// empty source.
//
// Plain socket addresses and no Qt Network: base does not link it (the
// areas that hold QHostAddress use base/ConnectionSource.h).

#include <QtCore/QString>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <sys/socket.h>

namespace kavro {

// The IPv6 networks a host is on: the prefixes of its interfaces' addresses.
struct LocalNetworks {
    struct Prefix {
        std::array<quint8, 16> address {};
        // In bits; one beyond 128 matches nothing.
        int length = 0;
    };
    std::vector<Prefix> prefixes;

    bool contains(const std::array<quint8, 16>& address) const;

    // Read from this host's interfaces (getifaddrs), as the calling thread's
    // network namespace has them; none when they cannot be read (the process
    // out of descriptors, say).
    static std::optional<LocalNetworks> read();
    // The last read, shared by every caller: read afresh once it is older
    // than `maximumAgeMs` or was read in another network namespace, so a
    // flood of connections costs one read every so often, not one each. A
    // read that failed is not kept: the last good one of this namespace
    // stands in (none: an empty list), and the next call reads again.
    static constexpr int maximumAgeMs = 2000;
    static std::shared_ptr<const LocalNetworks> ofThisHost();
};

QString connectionSource(const sockaddr* address, socklen_t length, const LocalNetworks& local);
// With this host's networks (LocalNetworks::ofThisHost()).
QString connectionSource(const sockaddr* address, socklen_t length);

} // namespace kavro
