/*
 * Creates and deletes a named Linux network namespace by running the ip tool, and moves the
 * calling thread in and out of it with setns. The constructor adds the namespace and sets up its
 * loopback; m_ready records that both steps succeeded and gates configure and enter. enter saves a
 * descriptor of the thread's current namespace in m_origin so that leave can return to it. The
 * destructor leaves first and then deletes the namespace.
 */
#include "testing/OwnNetworkNamespace.h"

#include "testing/TestNetworkNamespace.h"

#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kavro::testing {

namespace {

// Forwards ip's output to the test's own stdout and stderr and pipes input in, which -batch -
// reads as commands. Returns true only on a normal zero exit within the timeouts.
bool ip(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForStarted(10'000))
        return false;
    process.write(input);
    process.closeWriteChannel();
    return process.waitForFinished(30'000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// The process ID plus 64 random bits, written as 16 hex digits, makes the name distinct across
// concurrent tests and runs.
OwnNetworkNamespace::OwnNetworkNamespace(const QStringList& loopbackAddresses)
    : m_name(QStringLiteral("kavro-own-%1-%2")
                 .arg(::getpid())
                 .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')))
{
    if (!ip({QStringLiteral("netns"), QStringLiteral("add"), m_name}))
        return;
    QByteArray batch = "link set lo up\n";
    // Loopback performs no duplicate address detection, but say so: a
    // tentative address cannot be bound.
    for (const QString& address : loopbackAddresses)
        batch += "addr add " + address.toLatin1() + " dev lo nodad\n";
    m_ready = ip({QStringLiteral("-n"), m_name, QStringLiteral("-batch"), QStringLiteral("-")}, batch);
}

bool OwnNetworkNamespace::configure(const QByteArray& batch) const
{
    return m_ready && ip({QStringLiteral("-n"), m_name, QStringLiteral("-batch"), QStringLiteral("-")}, batch);
}

bool routeBetween(const OwnNetworkNamespace& first, const OwnNetworkNamespace& second)
{
    // Only the addresses given, usable at once (no duplicate detection); the
    // routes once both ends are up.
    const auto end = [](const QByteArray& address) {
        // addrgenmode none stops the kernel from adding its own link-local address, so the given
        // address is the only one.
        return "link set kvr addrgenmode none\naddr add " + address + "/64 dev kvr nodad\nlink set kvr up\n";
    };
    // The veth is created inside first, with its peer moved into second, and then each end gets
    // its address. The routes come last because a route through a link-local gateway needs its
    // link up.
    return first.configure("link add kvr type veth peer name kvr netns " + second.name().toLatin1() + "\n")
        && first.configure(end("fe80::1")) && second.configure(end("fe80::2"))
        && first.configure("route add ::/0 via fe80::2 dev kvr\n")
        && second.configure("route add ::/0 via fe80::1 dev kvr\n");
}

OwnNetworkNamespace::~OwnNetworkNamespace()
{
    leave();
    ip({QStringLiteral("netns"), QStringLiteral("del"), m_name});
}

bool OwnNetworkNamespace::enter()
{
    if (!m_ready)
        return false;
    // m_origin is recorded only on the first enter, so entering again without leaving keeps the
    // original namespace to return to.
    if (m_origin < 0)
        m_origin = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    return m_origin >= 0 && joinNetworkNamespace(path().toLocal8Bit().constData());
}

bool OwnNetworkNamespace::leave()
{
    if (m_origin < 0)
        return true;
    // The saved descriptor is closed whether setns succeeded or not; after that, another leave
    // returns true.
    const bool back = ::setns(m_origin, CLONE_NEWNET) == 0;
    ::close(m_origin);
    m_origin = -1;
    return back;
}

} // namespace kavro::testing
