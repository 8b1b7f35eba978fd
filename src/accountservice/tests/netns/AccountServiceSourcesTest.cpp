// The service's per-client bounds count a client by its source: one host
// owns every address of its IPv6 /64, so 64 addresses of one /64 are one
// client. The service and every client here live in a network namespace of
// the test's own, the addresses on its loopback.
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceServer.h"
#include "accountservice/tests/AccountServiceTestSupport.h"
#include "testing/OwnNetworkNamespace.h"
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
        QStringList addresses {kServiceAddress + QStringLiteral("/64")};
        for (int i = 1; i <= kFloodAddresses; ++i)
            addresses.append(flood(i).toString() + QStringLiteral("/64"));
        ns = std::make_unique<OwnNetworkNamespace>(addresses);
        ASSERT_TRUE(ns->ready());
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
        ns.reset();
    }

    // The flooding host's `i`th address.
    static QHostAddress flood(int i) { return QHostAddress(kFloodNetwork + QString::number(i, 16)); }

    std::unique_ptr<OwnNetworkNamespace> ns;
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
    for (int i = 1; i <= kFloodAddresses; ++i) {
        SCOPED_TRACE(flood(i).toString().toStdString());
        int status = 200;
        while (status == 200 && opened <= accountservice::AccountServiceEngine::kMaxOpenAttempts) {
            status = openSignIn(*service, flood(i));
            opened += status == 200;
        }
        refusals.append(status);
    }
    std::printf("[ figures  ] 64 addresses of one /64 opened %d sign-ins\n", opened);
    EXPECT_EQ(opened, accountservice::AccountServiceEngine::kMaxOpenAttemptsPerAddress);
    EXPECT_EQ(refusals, QList<int>(kFloodAddresses, 429));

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
    for (int i = 1; i <= kHeld; ++i)
        held.push_back(std::make_unique<RawConnection>(*service, QByteArray(), flood(i), false));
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

} // namespace
} // namespace kavro::testing
