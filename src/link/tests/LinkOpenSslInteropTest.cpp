// The link's TLS layer against OpenSSL's own client and server: the same
// pre-shared key and identity complete a TLS 1.2 handshake with the one PSK
// suite, after which the engine opens with its challenge; another key fails.
#include "link/tests/LinkTestSupport.h"

#include "link/VrelLinkKeys.h"
#include "testing/CredentialMinter.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>

namespace kavro::testing {
namespace {

class LinkOpenSslInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            GTEST_FAIL() << "the openssl command is needed (scripts/setup installs it)";
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        options.watchdogIntervalMs = 0;
        options.observeSystemSleep = false;
        engine = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock, minter.issuerKey(), options);
        engine->onSessionPeerDisconnected = [this](const QString&) {};
        engine->prepareAccount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
        const QString room = *VrelLinkKeys::normalizedRoomCode(account.pairingSecret);
        key = lowercaseHex(VrelLinkKeys::preSharedKey(room));
        identity = QString::fromLatin1(VrelLinkKeys::preSharedKeyIdentity(VrelLinkKeys::preSharedKey(room)));
    }
    void TearDown() override
    {
        if (openssl.state() != QProcess::NotRunning) {
            openssl.kill();
            openssl.waitForFinished(5000);
        }
    }
    QStringList pskArguments(const QString& hexKey) const
    {
        return {QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("PSK-AES128-GCM-SHA256"),
                QStringLiteral("-psk"), hexKey, QStringLiteral("-psk_identity"), identity};
    }
    bool outputContains(const QByteArray& needle, int milliseconds = 10'000)
    {
        return QTest::qWaitFor(
            [&] {
                output += openssl.readAllStandardOutput();
                return output.contains(needle);
            },
            milliseconds);
    }

    ManualClock clock{Date::fromTimeIntervalSince1970(double(kLinkTestNow))};
    CredentialMinter minter;
    FixedLinkAccount account;
    InMemorySettingsStore settings;
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
    std::unique_ptr<VrelLinkEngine> engine;
    QString key;
    QString identity;
    QProcess openssl;
    QByteArray output;
};

TEST_F(LinkOpenSslInterop, OpenSslClientReachesTheListenerOnlyWithTheRoomKey)
{
    const QString address = QStringLiteral("127.0.0.1:") + QString::number(engine->listeningPort());
    openssl.start(QStringLiteral("openssl"), QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"), address,
                                                         QStringLiteral("-quiet")}
                                                 + pskArguments(key));
    ASSERT_TRUE(openssl.waitForStarted());
    ASSERT_TRUE(outputContains("\"type\":\"challenge\"")) << output.toStdString();
    EXPECT_EQ(engine->sessionCount(), 1);
    openssl.kill();
    ASSERT_TRUE(QTest::qWaitFor([&] { return openssl.state() == QProcess::NotRunning; }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->sessionCount() == 0; }, 5000)) << "the dropped client's session ends";

    QString otherKey = key;
    otherKey[0] = otherKey[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    output.clear();
    openssl.start(QStringLiteral("openssl"), QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"), address,
                                                         QStringLiteral("-quiet")}
                                                 + pskArguments(otherKey));
    ASSERT_TRUE(openssl.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return openssl.state() == QProcess::NotRunning; }, 10'000));
    output += openssl.readAllStandardOutput();
    EXPECT_NE(openssl.exitCode(), 0);
    EXPECT_FALSE(output.contains("challenge"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->sessionCount() == 0; }, 5000));
}

TEST_F(LinkOpenSslInterop, EngineDialsOpenSslServerWithTheRoomKey)
{
    const QString peer = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000AA");
    for (const bool sameKey : {true, false}) {
        SCOPED_TRACE(sameKey ? "the room's key" : "another key");
        QString serverKey = key;
        if (!sameKey)
            serverKey[0] = serverKey[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        output.clear();
        openssl.start(QStringLiteral("openssl"),
                      QStringList{QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"),
                                  QStringLiteral("-nocert"), QStringLiteral("-naccept"), QStringLiteral("1")}
                          + pskArguments(serverKey));
        ASSERT_TRUE(openssl.waitForStarted());
        ASSERT_TRUE(outputContains("ACCEPT 127.0.0.1:"));
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)")).match(QString::fromLatin1(output));
        ASSERT_TRUE(match.hasMatch());
        discovery.publish({peer, {}, {QHostAddress(QHostAddress::LocalHost), quint16(match.captured(1).toUInt())}});
        if (sameKey) {
            EXPECT_TRUE(outputContains("\"type\":\"challenge\"")) << output.toStdString();
        } else {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    for (const VrelLinkPeer& row : engine->peers()) {
                        if (row.id == peer && row.connectionState.startsWith(QStringLiteral("Secure connection failed · ")))
                            return true;
                    }
                    return false;
                },
                10'000));
            EXPECT_FALSE(output.contains("challenge"));
        }
        discovery.withdraw(peer);
        openssl.kill();
        ASSERT_TRUE(QTest::qWaitFor([&] { return openssl.state() == QProcess::NotRunning; }, 10'000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->sessionCount() == 0; }, 10'000));
        engine->refreshDiscovery(); // clears the back-off of the failed dial
    }
}

} // namespace
} // namespace kavro::testing
