// The link listener counts connections still in TLS by their source: one
// host owns every address of its IPv6 /64, so a flood from 64 of them is one
// source, held to one source's share, and a correct peer from another
// network still gets in. Everything runs in a network namespace of the
// test's own, the addresses on its loopback.
#include "link/tests/LinkTestSupport.h"

#include "link/VrelLinkKeys.h"
#include "testing/ConnectionFlood.h"
#include "testing/CredentialMinter.h"
#include "testing/OwnNetworkNamespace.h"
#include "testing/TestServices.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace kavro::testing {
namespace {

const QString kFloodNetwork = QStringLiteral("fd31:0:0:1::");
// Where the engine listens, in a /64 of its own: the peer dialling it from
// this namespace comes from this address too.
const QString kListenAddress = QStringLiteral("fd31:0:0:2::1");
constexpr int kFloodAddresses = 64;

TEST(LinkInboundSources, AFloodFromOneNetworksAddressesStillLetsAPeerIn)
{
    KAVRO_REQUIRE_SERVICE("netns");
    if (::geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        << "the openssl command is needed (scripts/setup installs it)";
    QStringList addresses {kListenAddress + QStringLiteral("/64")};
    for (int i = 1; i <= kFloodAddresses; ++i)
        addresses.append(kFloodNetwork + QString::number(i, 16) + QStringLiteral("/64"));
    OwnNetworkNamespace ns(addresses);
    ASSERT_TRUE(ns.ready());
    ASSERT_TRUE(ns.enter());

    SystemClock clock;
    CredentialMinter minter;
    FixedLinkAccount account;
    InMemorySettingsStore settings;
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
    VrelLinkEngine::Options options;
    options.storageFolder = folder.path();
    options.listenAddress = QHostAddress(kListenAddress);
    options.watchdogIntervalMs = 200;
    options.observeSystemSleep = false;
    VrelLinkEngine engine(settings, account, discovery, clock, minter.issuerKey(), options);
    engine.onSessionPeerDisconnected = [](const QString&) {};
    engine.prepareAccount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.isRunning(); }, 5000));
    const QString room = *VrelLinkKeys::normalizedRoomCode(account.pairingSecret);
    const QByteArray key = VrelLinkKeys::preSharedKey(room);
    const QStringList peer {QStringLiteral("s_client"),
                            QStringLiteral("-connect"),
                            QStringLiteral("[%1]:%2").arg(kListenAddress).arg(engine.listeningPort()),
                            QStringLiteral("-quiet"),
                            QStringLiteral("-tls1_2"),
                            QStringLiteral("-cipher"),
                            QStringLiteral("PSK-AES128-GCM-SHA256"),
                            QStringLiteral("-psk"),
                            lowercaseHex(key),
                            QStringLiteral("-psk_identity"),
                            QString::fromLatin1(VrelLinkKeys::preSharedKeyIdentity(key))};

    {
        // One connection from each address: counted per address, the peer's
        // one connection would tie with every flooder's and be the oldest in
        // turn to make way.
        const int perAddress = 1;
        QList<ConnectionFlood::Source> flooders;
        for (int i = 1; i <= kFloodAddresses; ++i)
            flooders.append({QHostAddress(kFloodNetwork + QString::number(i, 16)), perAddress});
        // Each flooding connection is dropped to make room for the next and
        // opened again at once.
        ConnectionFlood flood(QHostAddress(kListenAddress), engine.listeningPort(), flooders);
        int most = 0;
        const auto sample = [&] { most = std::max(most, engine.sessionCount()); };
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sample();
                return flood.ended() >= kFloodAddresses;
            },
            30'000))
            << engine.sessionCount() << " held, " << flood.ended() << " dropped";

        int admitted = 0;
        QProcess openssl;
        for (int attempt = 0; attempt < 10; ++attempt) {
            QByteArray output;
            openssl.start(QStringLiteral("openssl"), peer);
            ASSERT_TRUE(openssl.waitForStarted());
            const bool reached = QTest::qWaitFor(
                [&] {
                    sample();
                    output += openssl.readAllStandardOutput();
                    return output.contains("\"type\":\"challenge\"") || openssl.state() == QProcess::NotRunning;
                },
                int(VrelLinkEngine::handshakeLimitSeconds * 1000));
            admitted += reached && output.contains("\"type\":\"challenge\"");
            openssl.kill();
            openssl.waitForFinished(10'000);
            // The next attempt starts once this one's session has ended: at
            // once while the engine takes its turns.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    sample();
                    return engine.slotCount() == 0;
                },
                15'000))
                << admitted << " of " << attempt + 1 << " reached the challenge; the flood opened "
                << flood.opened();
        }
        std::printf("[ figures  ] %d from each address: %d of 10 attempts reached the challenge; the flood opened "
                    "%lld connections, at most %d sessions at once\n",
                    perAddress, admitted, static_cast<long long>(flood.opened()), most);
        EXPECT_GE(admitted, 9);
        // The flood's one source holds no more than one source's share.
        EXPECT_LE(most, VrelLinkEngine::maximumPendingPerSource + 1) << "besides the peer";
    }
}

} // namespace
} // namespace kavro::testing
