#pragma once

// Network namespaces of one test joined as a local network: a hub (where the
// listener under test runs) with a bridge, two hosts on ports of the bridge,
// and a far host on a link of its own to the hub, with the first host's very
// link-local address. Each has one address of each kind, none but those
// given, all usable at once:
//  - hub: 10.77.0.1/24, fe80::1 and fd31:0:0:7::1/64 on the bridge `kvbr`,
//    fe80::1 on the far host's link `kvq`, fd31:0:0:2::1/64 on loopback;
//  - host n (2 the flooder, 3 the peer): 10.77.0.n/24, fe80::n and
//    fd31:0:0:7::n/64 on `kv0`;
//  - far host: fe80::2 on `kv0`.
// The hosts reach the hub's loopback network through the hub's fe80::1.
// Needs root.

#include "testing/OwnNetworkNamespace.h"

#include <QtCore/QString>

namespace kavro::testing {

class TestLan {
public:
    TestLan();

    bool ready() const { return m_ready; }

    static inline const QString hubLoopbackAddress = QStringLiteral("fd31:0:0:2::1");

    // Destroyed last: the hub, which a test thread may be in.
    OwnNetworkNamespace hub {QStringList {hubLoopbackAddress + QStringLiteral("/64")}};
    OwnNetworkNamespace flooder;
    OwnNetworkNamespace peer;
    OwnNetworkNamespace farPeer;

private:
    bool m_ready = false;
};

} // namespace kavro::testing
