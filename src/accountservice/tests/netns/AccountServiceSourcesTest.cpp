// The service's per-client bounds count a client by its source: one host
// off the local network owns every address of its IPv6 /64, so 64 addresses
// of one such /64 are one client. The service lives in a network namespace
// of the test's own; the flooding host in another, a route away, its
// addresses on its loopback.
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceServer.h"
#include "accountservice/tests/AccountServiceTestSupport.h"
#include "testing/OwnNetworkNamespace.h"
#include "testing/TestLan.h"
#include "testing/TestServices.h"

#include <gtest/gtest.h>

#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

namespace kavro::testing {
namespace {

// The flooding host's network, and the address the service listens on (in
// a /64 of its own, so that the service's own clients come from another
// source than the flood).
const QString kFloodNetwork = QStringLiteral("fd31:0:0:1::");
const QString kServiceAddress = QStringLiteral("fd31:0:0:2::1");
constexpr int kFloodAddresses = 64;
constexpr int kHandshakeSeconds = 30;

class AccountServiceSources : public ::testing::Test {
protected:
    void SetUp() override
    {
        KAVRO_REQUIRE_SERVICE("netns");
        if (::geteuid() != 0)
            GTEST_SKIP() << "making network namespaces needs root";
        ns = std::make_unique<OwnNetworkNamespace>(QStringList {kServiceAddress + QStringLiteral("/64")});
        QStringList addresses;
        for (int i = 1; i <= kFloodAddresses; ++i)
            addresses.append(flood(i).toString() + QStringLiteral("/64"));
        floodingHost = std::make_unique<OwnNetworkNamespace>(addresses);
        ASSERT_TRUE(ns->ready());
        ASSERT_TRUE(floodingHost->ready());
        ASSERT_TRUE(routeBetween(*ns, *floodingHost));
        ASSERT_TRUE(ns->enter());
        ASSERT_TRUE(data.isValid());
        // The longest handshake limit, so that a connection closed for the
        // bound is told apart from one the limit ended by a wide margin.
        service = std::make_unique<ServiceProcess>(data.path(), ServiceProcess::Placement {{}, kServiceAddress},
                                                   QStringList {QStringLiteral("--handshake-seconds"),
                                                                QString::number(kHandshakeSeconds)});
        ASSERT_EQ(service->baseURL.host(), kServiceAddress);
    }
    void TearDown() override
    {
        service.reset();
        floodingHost.reset();
        ns.reset();
    }

    // The flooding host's `i`th address.
    static QHostAddress flood(int i) { return QHostAddress(kFloodNetwork + QString::number(i, 16)); }

    std::unique_ptr<OwnNetworkNamespace> ns;
    // The test thread enters it to send as the flooding host.
    std::unique_ptr<OwnNetworkNamespace> floodingHost;
    QTemporaryDir data;
    std::unique_ptr<ServiceProcess> service;
    SystemClock clock;
};

// Each of the host's addresses opens sign-ins until it is refused: the host
// gets its one client's bound in all, and a computer elsewhere still opens
// its sign-in and completes it.
TEST_F(AccountServiceSources, OneHostsAddressesShareTheBoundOfOpenSignIns)
{
    int opened = 0;
    QList<int> refusals;
    ASSERT_TRUE(floodingHost->enter());
    for (int i = 1; i <= kFloodAddresses; ++i) {
        SCOPED_TRACE(flood(i).toString().toStdString());
        int status = 200;
        while (status == 200 && opened <= accountservice::AccountServiceEngine::kMaxOpenAttempts) {
            status = openSignIn(*service, flood(i));
            opened += status == 200;
        }
        refusals.append(status);
    }
    ASSERT_TRUE(floodingHost->leave());
    std::printf("[ figures  ] 64 addresses of one /64 opened %d sign-ins\n", opened);
    EXPECT_EQ(opened, accountservice::AccountServiceEngine::kMaxOpenAttemptsPerAddress);
    EXPECT_EQ(refusals, QList<int>(kFloodAddresses, 429));

    // From the service's own network.
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(*service, secrets, settings, clock);
    ASSERT_EQ(signInThroughPage(*service, *client.account, QStringLiteral("Elsewhere"), clock, nullptr,
                                service->currentPairingCode()),
              QStringLiteral("<no error>"));
    EXPECT_TRUE(client.account->session());
}

// Connections that never begin their handshake, one from each of 24 of the
// host's addresses (fewer than the handshaking places): the host may hold its
// one client's bound of them, the rest are closed as soon as accepted, long
// before the handshake's limit ends the others.
TEST_F(AccountServiceSources, OneHostsAddressesShareTheBoundOfConnections)
{
    const accountservice::ServerLimits limits;
    constexpr int kHeld = 24;
    static_assert(kHeld < accountservice::ServerLimits {}.handshaking);
    std::vector<std::unique_ptr<RawConnection>> held;
    ASSERT_TRUE(floodingHost->enter());
    for (int i = 1; i <= kHeld; ++i)
        held.push_back(std::make_unique<RawConnection>(*service, QByteArray(), flood(i), false));
    ASSERT_TRUE(floodingHost->leave());
    const auto overBound = [&] {
        return std::count_if(held.begin(), held.end(), [](const auto& c) { return c->closed(); })
            >= kHeld - limits.perAddress;
    };
    ASSERT_TRUE(spinUntil(overBound, std::chrono::seconds(2 * kHandshakeSeconds)));
    // Closed long before the handshake limit could have ended it (a coarse
    // timer may fire 5 % early): closed for the bound.
    const auto atOnce = std::count_if(held.begin(), held.end(), [&](const auto& c) {
        return c->closed() && c->closedAfterMs < kHandshakeSeconds * 1000 / 2;
    });
    QStringList closedAfter;
    for (const auto& c : held)
        closedAfter.append(QString::number(c->closedAfterMs));
    EXPECT_EQ(atOnce, kHeld - limits.perAddress)
        << "closed after (ms) " << closedAfter.join(QLatin1Char(' ')).toStdString();
}

// One LAN (testing/TestLan.h): the service in its hub, listening on the
// hub's loopback network; a host holding its bound of connections from one
// address; a peer beside it on the bridge, and one on a link of its own with
// that host's very link-local address. Every host on the LAN shares its /64
// (and its link's fe80::/64), so each is its own source there.
class AccountServiceSourcesOnTheLan : public ::testing::Test {
protected:
    void SetUp() override
    {
        KAVRO_REQUIRE_SERVICE("netns");
        if (::geteuid() != 0)
            GTEST_SKIP() << "making network namespaces needs root";
        lan = std::make_unique<TestLan>();
        ASSERT_TRUE(lan->ready());
        ASSERT_TRUE(lan->hub.enter());
        ASSERT_TRUE(data.isValid());
        service = std::make_unique<ServiceProcess>(
            data.path(), ServiceProcess::Placement {{}, TestLan::hubLoopbackAddress},
            QStringList {QStringLiteral("--handshake-seconds"), QString::number(kHandshakeSeconds)});
    }
    void TearDown() override
    {
        service.reset();
        lan.reset();
    }

    std::unique_ptr<TestLan> lan;
    QTemporaryDir data;
    std::unique_ptr<ServiceProcess> service;
};

TEST_F(AccountServiceSourcesOnTheLan, APeerBesideAHostAtItsBoundIsServed)
{
    const accountservice::ServerLimits limits;
    struct Case {
        const char* name;
        const char* host;
        OwnNetworkNamespace* peerNamespace;
        const char* peer;
    };
    const Case cases[] = {
        {"link-local", "fe80::2%kv0", &lan->peer, "fe80::3%kv0"},
        {"the LAN's /64", "fd31:0:0:7::2", &lan->peer, "fd31:0:0:7::3"},
        {"link-local, another link", "fe80::2%kv0", &lan->farPeer, "fe80::2%kv0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The host's bound of connections that never begin their handshake,
        // and one more: closed as soon as accepted, it shows the service
        // has counted the others.
        const QHostAddress host(QString::fromLatin1(c.host));
        std::vector<std::unique_ptr<RawConnection>> held;
        ASSERT_TRUE(lan->flooder.enter());
        for (int i = 0; i < limits.perAddress; ++i)
            held.push_back(std::make_unique<RawConnection>(*service, QByteArray(), host, false));
        RawConnection beyond(*service, QByteArray(), host, false);
        ASSERT_TRUE(lan->flooder.leave());
        ASSERT_TRUE(spinUntil([&] { return beyond.closed(); }, std::chrono::seconds(2 * kHandshakeSeconds)));
        ASSERT_LT(beyond.closedAfterMs, kHandshakeSeconds * 1000 / 2) << "closed by the handshake limit";

        ASSERT_TRUE(c.peerNamespace->enter());
        const auto [status, body] =
            exchange(*service, QHostAddress(QString::fromLatin1(c.peer)), "POST", "/api/auth/challenge", "{}");
        ASSERT_TRUE(c.peerNamespace->leave());
        std::printf("[ figures  ] %s: %s at its bound of %d connections, %s asked: %d\n", c.name, c.host,
                    limits.perAddress, c.peer, status);
        EXPECT_EQ(status, 200) << body.toStdString();
    }
}

} // namespace
} // namespace kavro::testing
