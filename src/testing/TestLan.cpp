/*
 * Builds the test network by sending batches of link, addr and route commands to each namespace's
 * configure: first the hub's bridge, then a veth from the bridge to each of the two hosts, then
 * the far host's separate link. The steps are chained with &&, so each runs only if every earlier
 * one succeeded, and m_ready is true only when all of them did.
 */
#include "testing/TestLan.h"

namespace kavro::testing {

TestLan::TestLan()
{
    // Without all four namespaces no command is sent, and m_ready keeps its false default.
    if (!hub.ready() || !flooder.ready() || !peer.ready() || !farPeer.ready())
        return;
    // An interface makes no address of its own ("addrgenmode none"), and the
    // ones given skip duplicate detection ("nodad").
    const auto host = [&](const OwnNetworkNamespace& ns, const QByteArray& addresses) {
        // Each host routes the hub's loopback prefix through fe80::1, which the hub holds both on
        // the bridge and on kvq, so the same route works for the far host too.
        return ns.configure("link set kv0 addrgenmode none\n" + addresses
                            + "link set kv0 up\nroute add fd31:0:0:2::/64 via fe80::1 dev kv0\n");
    };
    const auto onTheLan = [&](const OwnNetworkNamespace& ns, const QByteArray& port, const QByteArray& n) {
        return hub.configure("link add " + port + " type veth peer name kv0 netns " + ns.name().toLatin1()
                             + "\nlink set " + port + " addrgenmode none\nlink set " + port + " master kvbr\nlink set "
                             + port + " up\n")
            && host(ns, "addr add 10.77.0." + n + "/24 dev kv0\naddr add fe80::" + n
                            + "/64 dev kv0 nodad\naddr add fd31:0:0:7::" + n + "/64 dev kv0 nodad\n");
    };
    // With snooping off the bridge sends multicast to every port. The far host's kvq is not put on
    // the bridge, so its fe80::1 sits on a separate link of its own.
    m_ready = hub.configure("link add kvbr type bridge mcast_snooping 0\n"
                            "link set kvbr addrgenmode none\n"
                            "addr add 10.77.0.1/24 dev kvbr\n"
                            "addr add fe80::1/64 dev kvbr nodad\n"
                            "addr add fd31:0:0:7::1/64 dev kvbr nodad\n"
                            "link set kvbr up\n")
        && onTheLan(flooder, "kvf", "2") && onTheLan(peer, "kvp", "3")
        && hub.configure("link add kvq type veth peer name kv0 netns " + farPeer.name().toLatin1()
                         + "\nlink set kvq addrgenmode none\naddr add fe80::1/64 dev kvq nodad\nlink set kvq up\n")
        && host(farPeer, "addr add fe80::2/64 dev kv0 nodad\n");
}

} // namespace kavro::testing
