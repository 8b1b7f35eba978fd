// Discovery through a real avahi-daemon inside the test run's network
// namespace: two engines advertise and find each other with their TXT
// values, connect, and a stopped engine leaves the other's list.
#include "link/AvahiLinkDiscovery.h"
#include "link/tests/LinkTestSupport.h"
#include "testing/TestNetworkNamespace.h"
#include "testing/TestServices.h"

#include <QtCore/QProcess>

KAVRO_JOIN_TEST_NETWORK_NAMESPACE();

namespace kavro::testing {
namespace {

class LinkAvahiDiscovery : public LinkLoopbackTest {
protected:
    std::unique_ptr<LinkDevice> makeAvahiDevice(const QString& accountID, const QString& name, VrelLinkRole role)
    {
        auto device = makeDevice(accountID, {}, nullptr, std::make_unique<AvahiLinkDiscovery>(),
                                 QHostAddress(QHostAddress::AnyIPv4));
        device->engine->setDeviceName(name);
        device->engine->setRole(role);
        return device;
    }
};

TEST_F(LinkAvahiDiscovery, EnginesAdvertiseFindAndLoseEachOther)
{
    KAVRO_REQUIRE_SERVICE("avahi");
    ASSERT_TRUE(joinedTestNetworkNamespace());
    service.pairingSecret = QString(64, QLatin1Char('d'));
    auto a = makeAvahiDevice({}, QStringLiteral("Desk Mac"), VrelLinkRole::vrel);
    auto b = makeAvahiDevice(a->session.accountID, QStringLiteral("Prompter Mac"), VrelLinkRole::prompter);
    a->engine->prepareAccount();
    b->engine->prepareAccount();

    // The daemon says it has listed everything for now about a second into
    // browsing, which may come after the peers were already found and joined.
    ASSERT_TRUE(waitFor([&] {
        return isVerified(*a, *b) && isVerified(*b, *a)
            && a->engine->discoveryStatus() == QStringLiteral("Searching the local network");
    }, 30'000))
        << a->engine->discoveryStatus().toStdString() << " / " << a->engine->listenerStatus().toStdString();
    EXPECT_EQ(a->engine->listenerStatus(), QStringLiteral("Advertising on the local network"));
    EXPECT_EQ(a->engine->discoveryStatus(), QStringLiteral("Searching the local network"));
    const VrelLinkPeer* rowOfB = a->row(b->session.deviceID);
    ASSERT_TRUE(rowOfB);
    EXPECT_EQ(rowOfB->name, QStringLiteral("Prompter Mac"));
    EXPECT_EQ(rowOfB->role, VrelLinkRole::prompter);
    EXPECT_EQ(rowOfB->platform, QStringLiteral("Mac"));
    EXPECT_TRUE(rowOfB->observedPath.startsWith(QStringLiteral("Other network path · interfaces: kv0 (other)"))
                || rowOfB->observedPath.startsWith(QStringLiteral("Wired network")))
        << rowOfB->observedPath.toStdString();

    // avahi-browse, a client we did not write, reads the same record.
    QProcess browse;
    browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rpt"), QStringLiteral("_kavrovrel._tcp")});
    ASSERT_TRUE(browse.waitForFinished(20'000));
    const QString listing = QString::fromUtf8(browse.readAllStandardOutput());
    const QString resolved = QStringLiteral("=;kv0;IPv4;") + b->session.deviceID + QStringLiteral(";_kavrovrel._tcp;local;");
    ASSERT_TRUE(listing.contains(resolved)) << listing.toStdString();
    for (const char* pair : {"\"name=Prompter Mac\"", "\"platform=Mac\"", "\"role=prompter\"", "\"v=2\""})
        EXPECT_TRUE(listing.contains(QString::fromLatin1(pair))) << pair;

    // B stops advertising: A reports the disconnect and B leaves the list of available devices.
    b->engine->stop();
    ASSERT_TRUE(waitFor([&] {
        const VrelLinkPeer* row = a->row(b->session.deviceID);
        return row && !row->isConnected && !row->isAvailable;
    }, 30'000));
    // The session's end and the withdrawal race; either names the last state.
    const QString state = a->row(b->session.deviceID)->connectionState;
    EXPECT_TRUE(state == QStringLiteral("Unavailable · not discovered") || state == QStringLiteral("Connection ended"))
        << state.toStdString();
    EXPECT_EQ(a->disconnected, QStringList{b->session.deviceID});
}

} // namespace
} // namespace kavro::testing
