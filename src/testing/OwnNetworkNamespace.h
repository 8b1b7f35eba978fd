#pragma once

// A network namespace of one test: made with a name no other test or run
// uses, loopback up with the addresses the test asks for, deleted when the
// object goes. The calling thread enters it and comes back; sockets, threads
// and processes it makes meanwhile live in it, so nothing sent there reaches
// the machine's own interfaces. Needs root.

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kavro::testing {

class OwnNetworkNamespace {
public:
    // `loopbackAddresses` in the form "ADDRESS/PREFIX" ("fd31:0:0:1::7/64"),
    // put on the namespace's loopback interface.
    explicit OwnNetworkNamespace(const QStringList& loopbackAddresses = {});
    ~OwnNetworkNamespace();
    OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
    OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;

    // Made and configured as asked.
    bool ready() const { return m_ready; }
    QString name() const { return m_name; }
    QString path() const { return QStringLiteral("/run/netns/") + m_name; }

    // Runs `ip -batch` commands in the namespace, one a line ("link set lo
    // up"): links to other namespaces of the test ("link add a type veth
    // peer name b netns <name()>"), addresses, routes.
    bool configure(const QByteArray& batch) const;

    // Moves the calling thread into the namespace, and back to the one it
    // came from (the destructor also does, when the thread that entered it
    // destroys it).
    bool enter();
    bool leave();

private:
    QString m_name;
    bool m_ready = false;
    int m_origin = -1;
};

// Joins two namespaces of a test by a virtual Ethernet link (addresses
// fe80::1 and fe80::2 on its ends, nothing else) and routes every other IPv6
// address of each through it to the other, as two networks a router apart:
// the addresses on one's loopback are a remote network to the other, not a
// prefix of its own interfaces.
bool routeBetween(const OwnNetworkNamespace& first, const OwnNetworkNamespace& second);

} // namespace kavro::testing
