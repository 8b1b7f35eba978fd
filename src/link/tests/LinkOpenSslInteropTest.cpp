// The link's TLS layer against OpenSSL's own client and server: the same
// pre-shared key and identity complete a TLS 1.2 handshake with the one PSK
// suite, after which the engine opens with its challenge; another key fails.
#include "link/tests/LinkTestSupport.h"

#include "link/VrelLinkKeys.h"
#include "testing/ChildTestProcess.h"
#include "testing/ConnectionFlood.h"
#include "testing/CredentialMinter.h"
#include "testing/ProcessUsage.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstdio>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace kavro::testing {
namespace {

class LinkOpenSslInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            GTEST_FAIL() << "the openssl command is needed (scripts/setup installs it)";
        startEngine(clock, 0);
        if (HasFatalFailure())
            return;
        const QString room = *VrelLinkKeys::normalizedRoomCode(account.pairingSecret);
        key = lowercaseHex(VrelLinkKeys::preSharedKey(room));
        identity = QString::fromLatin1(VrelLinkKeys::preSharedKeyIdentity(VrelLinkKeys::preSharedKey(room)));
    }
    // A running engine on `engineClock`; its own watchdog every `watchdogMs` (0: none).
    void startEngine(const Clock& engineClock, int watchdogMs)
    {
        engine.reset();
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        options.watchdogIntervalMs = watchdogMs;
        options.observeSystemSleep = false;
        engine =
            std::make_unique<VrelLinkEngine>(settings, account, discovery, engineClock, minter.issuerKey(), options);
        engine->onSessionPeerDisconnected = [this](const QString&) {};
        engine->prepareAccount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->isRunning(); }, 5000));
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
    SystemClock systemClock;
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

// Connections that never speak, from 127.0.0.<first>… (`perSource` from
// each of `sources` addresses), each reopened from its address the moment
// the engine drops it.
class Flood {
public:
    Flood(quint16 port, int first, int sources, int perSource)
        : m_port(port)
    {
        for (int source = first; source < first + sources; ++source) {
            for (int i = 0; i < perSource; ++i)
                open(QHostAddress(QStringLiteral("127.0.0.%1").arg(source)));
        }
    }
    ~Flood()
    {
        m_stopped = true;
        m_owner.reset();
    }
    int reopened() const { return m_reopened; }

private:
    void open(const QHostAddress& source)
    {
        auto* socket = new QTcpSocket(m_owner.get());
        socket->bind(source);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, m_owner.get(), [this, socket, source] {
            if (m_stopped)
                return;
            socket->disconnect();
            socket->deleteLater();
            ++m_reopened;
            open(source);
        });
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), m_port);
    }

    const quint16 m_port;
    std::unique_ptr<QObject> m_owner = std::make_unique<QObject>();
    bool m_stopped = false;
    int m_reopened = 0;
};

// Connections that never start TLS and reopen as soon as they are dropped,
// from one address or from many, against the engine with its own clock and
// watchdog: a correct peer from elsewhere still reaches the challenge within
// the handshake limit, and the flood never holds more than its cap.
TEST_F(LinkOpenSslInterop, AFloodThatReopensAtOnceStillLetsAPeerIn)
{
    startEngine(systemClock, 200);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        int sources;
        int perSource;
        int held; // what the flood may hold at most
    };
    const QList<Case> cases = {
        {"forty from one address", 1, 40, VrelLinkEngine::maximumPendingPerSource},
        {"eight from each of nine addresses", 9, 8, VrelLinkEngine::maximumPendingConnections},
    };
    const QString address = QStringLiteral("127.0.0.1:") + QString::number(engine->listeningPort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flood flood(engine->listeningPort(), 2, c.sources, c.perSource);
        int most = 0;
        const auto sample = [&] { most = std::max(most, engine->sessionCount()); };
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sample();
                return engine->sessionCount() == c.held && flood.reopened() > 0;
            },
            10'000))
            << engine->sessionCount() << " held, " << flood.reopened() << " reopened";

        int admitted = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            output.clear();
            openssl.start(QStringLiteral("openssl"),
                          QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"), address,
                                      QStringLiteral("-quiet")}
                              + pskArguments(key));
            ASSERT_TRUE(openssl.waitForStarted());
            const bool reached = QTest::qWaitFor(
                [&] {
                    sample();
                    output += openssl.readAllStandardOutput();
                    return output.contains("\"type\":\"challenge\"") || openssl.state() == QProcess::NotRunning;
                },
                int(VrelLinkEngine::handshakeLimitSeconds * 1000));
            if (reached && output.contains("\"type\":\"challenge\""))
                ++admitted;
            openssl.kill();
            openssl.waitForFinished(10'000);
            // The next attempt starts once this one's session has ended: the
            // peer past TLS is the only session holding a slot. (The count of
            // sessions alone can dip to the cap while the flood reopens one,
            // with the killed peer's session still there.)
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    sample();
                    return engine->slotCount() == 0;
                },
                10'000));
        }
        EXPECT_GE(admitted, 9);
        EXPECT_LE(most, c.held + 1) << "besides the peer";
        EXPECT_GT(flood.reopened(), 0);
    }
}

// Where the engine of the child below writes its port and its open-files
// limit.
constexpr char kListenerChildVariable[] = "KAVRO_TEST_LINK_LISTENER_FILE";

// An engine out of descriptors (its own process, under an open-files limit
// a few above what it holds) flooded with connections that never start TLS:
// accepting fails for as long as they hold every descriptor it may have,
// and the listener waits for one of its connections to end instead of
// trying again at once. Once the flood is gone, a correct peer reaches the
// challenge.
TEST_F(LinkOpenSslInterop, OutOfDescriptorsTheListenerWaitsInsteadOfSpinning)
{
    // Descriptors the engine may open beyond those it holds once running:
    // fewer than the connections the flood holds.
    constexpr int kSpare = 8;
    if (const QString file = qEnvironmentVariable(kListenerChildVariable); !file.isEmpty()) {
        // The child, killed by the test (or with it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        startEngine(systemClock, 200);
        ASSERT_FALSE(HasFatalFailure());
        const int open = openDescriptors(::getpid());
        ASSERT_GT(open, 0);
        const rlimit limit {rlim_t(open + kSpare), rlim_t(open + kSpare)};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        QSaveFile written(file);
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        written.write(QByteArray::number(engine->listeningPort()) + ' ' + QByteArray::number(open + kSpare));
        ASSERT_TRUE(written.commit());
        for (;;)
            QTest::qWait(1000);
    }

    const QString file = folder.path() + QStringLiteral("/listener");
    QList<QPair<QByteArray, QByteArray>> variables {{kListenerChildVariable, QFile::encodeName(file)}};
    // Out of descriptors on purpose, the child cannot give the sanitizer
    // build's check of dynamic types the pipe it needs: that check alone is
    // off in it (src/testing/main/TestMain.cpp).
    variables.append({QByteArrayLiteral("KAVRO_TEST_NO_VPTR_CHECK"), QByteArrayLiteral("1")});
    pid_t child = 0;
    ASSERT_EQ(startCurrentTestInChild(variables, child), 0);
    const auto stopChild = qScopeGuard([child] {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    });
    quint16 port = 0;
    int limit = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QFile read(file);
            if (!read.open(QIODevice::ReadOnly))
                return false;
            const QList<QByteArray> fields = read.readAll().split(' ');
            port = quint16(fields.value(0).toUInt());
            limit = fields.value(1).toInt();
            return port != 0 && limit > 0;
        },
        30'000));

    {
        QList<ConnectionFlood::Source> flooders;
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
            flooders.append({QHostAddress(QString::fromLatin1(from)), VrelLinkEngine::maximumPendingPerSource});
        ConnectionFlood flood(QHostAddress(QHostAddress::LocalHost), port, flooders, {},
                              ConnectionFlood::Priority::normal);
        // The flood's connections take every descriptor the engine may open.
        ASSERT_TRUE(QTest::qWaitFor([&] { return openDescriptors(child) >= limit; }, 30'000))
            << openDescriptors(child) << " open of " << limit;
        const auto [used, seconds] = processorUseOver(child, std::chrono::seconds(3));
        std::printf("[ figures  ] out of descriptors under a flood: %.2f s of processor time in %.2f s; the flood "
                    "opened %lld connections\n",
                    used, seconds, static_cast<long long>(flood.opened()));
        // Trying again at once takes a whole core (or whatever share of one
        // a loaded machine gives it).
        EXPECT_LT(used, seconds / 10);
    }

    // The flood's connections are gone, and their descriptors with them.
    const QString address = QStringLiteral("127.0.0.1:") + QString::number(port);
    openssl.start(QStringLiteral("openssl"), QStringList {QStringLiteral("s_client"), QStringLiteral("-connect"),
                                                          address, QStringLiteral("-quiet")}
                                                 + pskArguments(key));
    ASSERT_TRUE(openssl.waitForStarted());
    EXPECT_TRUE(outputContains("\"type\":\"challenge\"", int(VrelLinkEngine::handshakeLimitSeconds * 1000)))
        << output.toStdString();
}

} // namespace
} // namespace kavro::testing
