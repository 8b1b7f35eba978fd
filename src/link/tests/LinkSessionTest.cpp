// Two engines over loopback TLS-PSK: the whole handshake, its refusals, the
// duplicate decision and the ends of verified sessions.
#include "link/tests/LinkTestSupport.h"

#include "protocol/VrelV2PeerFailure.h"

#include <algorithm>

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace kavro::testing {
namespace {

VrelV2PeerMessage promptProgress(const QString& controllerID)
{
    VrelV2PeerMessage message;
    message.id = QUuid::createUuid();
    message.projectID = QUuid::createUuid();
    message.controllerID = controllerID;
    message.kind = VrelV2PeerMessage::Kind::promptProgress;
    message.progress = 0.25;
    return message;
}

TEST_F(LinkLoopbackTest, DevicesOfOneAccountFindEachOtherAndKeepOneVerifiedSession)
{
    service.pairingSecret = QString(64, QLatin1Char('a'));
    auto a = makeDevice();
    auto b = makeDevice(a->session.accountID);
    a->engine->setDeviceName(QStringLiteral("  Studio Mac  "));
    b->engine->setRole(VrelLinkRole::prompter);
    a->engine->prepareAccount();
    b->engine->prepareAccount();
    EXPECT_TRUE(a->engine->preparingAccount());
    EXPECT_EQ(a->engine->status(), QStringLiteral("Checking this device's signed-in account…"));

    ASSERT_TRUE(waitFor([&] { return isVerified(*a, *b) && isVerified(*b, *a); }));
    // Both dialled; the session dialled by the smaller identifier survives on both ends.
    ASSERT_TRUE(waitFor([&] { return a->engine->sessionCount() == 1 && b->engine->sessionCount() == 1; }));
    EXPECT_TRUE(a->disconnected.isEmpty()) << "a duplicate never reports the peer gone";
    EXPECT_TRUE(b->disconnected.isEmpty());
    EXPECT_TRUE(a->connected.contains(b->session.deviceID));
    EXPECT_EQ(a->engine->localDeviceID(), a->session.deviceID);
    EXPECT_EQ(a->engine->mode(), VrelLinkMode::nearbyAllowed);
    EXPECT_EQ(a->engine->status(), QStringLiteral("Connected to your account device."));
    EXPECT_EQ(a->engine->listenerStatus(), QStringLiteral("Advertising on the local network"));
    EXPECT_EQ(a->engine->discoveryStatus(), QStringLiteral("Searching the local network"));

    const VrelLinkPeer* rowOfB = a->row(b->session.deviceID);
    ASSERT_TRUE(rowOfB);
    EXPECT_EQ(rowOfB->connectionState, QStringLiteral("Connected · account verified"));
    EXPECT_EQ(rowOfB->role, VrelLinkRole::prompter);
    EXPECT_EQ(rowOfB->platform, QStringLiteral("Mac"));
    EXPECT_TRUE(rowOfB->isAccountVerified && rowOfB->supportsSessionControl && rowOfB->supportsH264Preview
                && rowOfB->supportsOriginalFiles && rowOfB->supportsPrompterSeek && rowOfB->supportsWatchControl);
    EXPECT_EQ(rowOfB->observedPath, QStringLiteral("Loopback · same device · interfaces: lo (loopback)"));
    EXPECT_EQ(b->row(a->session.deviceID)->name, QStringLiteral("Studio Mac"));
    EXPECT_EQ(a->settings.string(QStringLiteral("KavroVrel.link.name")), QStringLiteral("Studio Mac"));
    EXPECT_EQ(b->settings.string(QStringLiteral("KavroVrel.link.role")), QStringLiteral("prompter"));
    EXPECT_EQ(a->settings.string(QStringLiteral("KavroVrel.link.mode")), QStringLiteral("nearbyAllowed"));

    const VrelV2PeerMessage message = promptProgress(a->session.deviceID);
    a->engine->sendSessionMessage(message, b->session.deviceID);
    ASSERT_TRUE(waitFor([&] { return !b->messages.isEmpty(); }));
    EXPECT_EQ(b->messages.first().first, message);
    EXPECT_EQ(b->messages.first().second, a->session.deviceID);

    // Nothing of the pairing secret reaches the settings.
    for (const LinkDevice* device : {a.get(), b.get()}) {
        for (const QString& key : device->settings.keys())
            EXPECT_FALSE(device->settings.value(key)->toString().contains(QString(64, QLatin1Char('a'))));
    }

    a->engine->stop();
    EXPECT_EQ(a->disconnected, QStringList{b->session.deviceID}) << "stop reports each connected peer once";
    EXPECT_TRUE(a->engine->peers().isEmpty());
    EXPECT_EQ(a->engine->status(), QStringLiteral("Connections stopped. Original recordings are retained."));
    ASSERT_TRUE(waitFor([&] { return !b->row(a->session.deviceID)->isConnected; }));
    EXPECT_EQ(b->disconnected, QStringList{a->session.deviceID});
}

// Connections that never start TLS hold none of the eight session slots and
// end after four seconds: anyone on the network could otherwise keep every
// real peer out without the key. Past the caps on them (eight per source,
// 64 in all) a newcomer is still taken and one of its own source, or of the
// busiest one, makes way: having sent nothing, the one set up longest ago
// (by the kernel's clock, which the test's clock does not move).
TEST_F(LinkLoopbackTest, SilentConnectionsNeverKeepAPeerOut)
{
    service.pairingSecret = QString(64, QLatin1Char('a'));
    auto a = makeDevice();
    auto b = makeDevice(a->session.accountID);
    a->engine->prepareAccount();
    ASSERT_TRUE(waitFor([&] { return a->engine->isRunning(); }));
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    const auto open = [&](int source) {
        silent.push_back(std::make_unique<QTcpSocket>());
        EXPECT_TRUE(silent.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(source))));
        silent.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), a->engine->listeningPort());
    };
    // One at a time, each taken a millisecond after the one before, so that
    // "oldest" names one connection.
    const auto add = [&](int source, int count) {
        for (int i = 0; i < count; ++i) {
            const int before = a->engine->sessionCount();
            open(source);
            ASSERT_TRUE(waitFor([&] { return a->engine->sessionCount() == before + 1; }));
            clock.advance(0.001);
        }
    };
    const auto closedSockets = [&] {
        QList<int> closed;
        for (size_t i = 0; i < silent.size(); ++i) {
            if (silent[i]->state() == QAbstractSocket::UnconnectedState)
                closed.append(int(i));
        }
        return closed;
    };
    add(2, VrelLinkEngine::maximumSessions);

    b->engine->prepareAccount();
    ASSERT_TRUE(waitFor([&] { return isVerified(*a, *b) && isVerified(*b, *a); },
                        int(VrelLinkEngine::handshakeLimitSeconds * 1000)));
    const int withPeer = VrelLinkEngine::maximumSessions + 1;
    ASSERT_TRUE(waitFor([&] { return a->engine->sessionCount() == withPeer; }));
    clock.advance(0.001);

    // A ninth from one source: one of its own makes way.
    open(2);
    const auto ofSource2 = [&](qsizetype closed) {
        const QList<int> ended = closedSockets();
        return ended.size() == closed
            && std::all_of(ended.begin(), ended.end(), [](int i) { return i <= VrelLinkEngine::maximumPendingPerSource; });
    };
    ASSERT_TRUE(waitFor([&] { return ofSource2(1); })) << closedSockets().size();
    EXPECT_EQ(a->engine->sessionCount(), withPeer);
    clock.advance(0.001);

    // More sources fill the 64; a newcomer of yet another is taken and one of
    // the busiest sources makes way (all hold eight: the one set up longest
    // ago, of the first source).
    for (int source = 3; source < 2 + VrelLinkEngine::maximumPendingConnections / VrelLinkEngine::maximumPendingPerSource; ++source)
        add(source, VrelLinkEngine::maximumPendingPerSource);
    const int full = VrelLinkEngine::maximumPendingConnections + 1;
    ASSERT_EQ(a->engine->sessionCount(), full);
    open(2 + VrelLinkEngine::maximumPendingConnections / VrelLinkEngine::maximumPendingPerSource);
    ASSERT_TRUE(waitFor([&] { return ofSource2(2); })) << closedSockets().size();
    ASSERT_TRUE(waitFor([&] { return silent.back()->state() == QAbstractSocket::ConnectedState; }));
    EXPECT_EQ(a->engine->sessionCount(), full);
    EXPECT_TRUE(isVerified(*a, *b));

    clock.advance(VrelLinkEngine::pendingLimitSeconds - 0.1);
    a->engine->watchdogTick();
    EXPECT_EQ(a->engine->sessionCount(), full) << "none is four seconds old yet";
    clock.advance(0.2);
    a->engine->watchdogTick();
    EXPECT_EQ(a->engine->sessionCount(), 1);
    EXPECT_TRUE(isVerified(*a, *b));
}

TEST_F(LinkLoopbackTest, RefusedPeersNeverBecomeVerified)
{
    struct Case {
        const char* name;
        bool sameAccount;
        QString secretOfB;
        QString expectedState; // prefix of the row's state on A
        // B is not running; only a record of it at a port that refuses is left.
        bool staleRecord = false;
        // TLS completes, so A had a session that was ready and reports its end.
        bool reportsDisconnect = false;
    };
    const QList<Case> cases = {
        {"another account with the same room code", false, QString(64, QLatin1Char('a')),
         QStringLiteral("Device account verification failed"), false, true},
        {"the same account with another room code", true, QString(64, QLatin1Char('b')),
         QStringLiteral("Secure connection failed · ")},
        {"a stale record of an engine that ended", true, QString(64, QLatin1Char('a')),
         QStringLiteral("Secure connection failed · "), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMemoryLinkDiscovery isolated;
        service.pairingSecret = QString(64, QLatin1Char('a'));
        auto a = makeDevice({}, {}, &isolated);
        a->engine->prepareAccount();
        ASSERT_TRUE(waitFor([&] { return a->engine->isRunning(); }));
        service.pairingSecret = c.secretOfB;
        auto b = makeDevice(c.sameAccount ? a->session.accountID : QString(), {}, &isolated);
        // Each end refuses on its own and the other end then sees the
        // connection end; which comes first is a race, and the refusal of an
        // inbound session names no row. Every state a row shows is one of these.
        QSet<QString> seen;
        const auto record = [&seen](const LinkDevice& device, const LinkDevice& peer) {
            if (const VrelLinkPeer* row = device.row(peer.session.deviceID))
                seen.insert(row->connectionState);
        };
        QObject::connect(a->engine.get(), &VrelLinkEngine::changed, [&] { record(*a, *b); });
        QObject::connect(b->engine.get(), &VrelLinkEngine::changed, [&] { record(*b, *a); });
        if (c.staleRecord) {
            QTcpServer ended;
            ASSERT_TRUE(ended.listen(QHostAddress(QHostAddress::LocalHost)));
            const quint16 port = ended.serverPort();
            ended.close();
            isolated.publish({b->session.deviceID, {}, {QHostAddress(QHostAddress::LocalHost), port}});
        } else {
            b->engine->prepareAccount();
        }
        ASSERT_TRUE(waitFor([&] {
            return a->engine->nearbyRetry().failures.contains(b->session.deviceID)
                && (c.staleRecord || b->engine->nearbyRetry().failures.contains(a->session.deviceID));
        })) << QStringList(seen.begin(), seen.end()).join(QStringLiteral(" | ")).toStdString();
        for (const QString& state : seen) {
            EXPECT_TRUE(state.startsWith(c.expectedState) || state == QStringLiteral("Connection ended")
                        || state == QStringLiteral("Available") || state == QStringLiteral("Connecting securely…"))
                << state.toStdString();
        }
        EXPECT_FALSE(a->engine->verifiedSession(b->session.deviceID));
        EXPECT_TRUE(a->connected.isEmpty());
        EXPECT_EQ(a->disconnected, c.reportsDisconnect ? QStringList{b->session.deviceID} : QStringList())
            << "a connection that never became ready had no peer to lose";
        EXPECT_EQ(a->engine->nearbyRetry().failures.value(b->session.deviceID).count, 1)
            << "the failed peer is not dialled again before its wait is over";
        EXPECT_EQ(a->engine->sessionCount(), 0);
    }
}

TEST_F(LinkLoopbackTest, ExpiredCredentialsAndSigningOutEndVerification)
{
    service.pairingSecret = QString(64, QLatin1Char('a'));
    auto a = makeDevice();
    auto b = makeDevice(a->session.accountID);
    a->engine->prepareAccount();
    b->engine->prepareAccount();
    ASSERT_TRUE(waitFor([&] { return isVerified(*a, *b) && isVerified(*b, *a); }));

    // One day later the peer's credential has expired: nothing is sent to it
    // any more, and the next tick ends the session.
    clock.advance(86'400);
    EXPECT_FALSE(a->engine->verifiedSession(b->session.deviceID));
    try {
        a->engine->sendSessionMessage(promptProgress(a->session.deviceID), b->session.deviceID);
        ADD_FAILURE() << "sent to an expired peer";
    } catch (const VrelV2PeerFailure& failure) {
        EXPECT_EQ(failure.kind(), VrelV2PeerFailure::Kind::unverifiedPeer);
        EXPECT_EQ(failure.message(),
                  QStringLiteral("Connect a same-account verified Kavro Vrel device with session support."));
    }
    a->engine->watchdogTick();
    EXPECT_EQ(a->row(b->session.deviceID)->connectionState,
              QStringLiteral("Device credential expired; reconnect online"));
    EXPECT_EQ(a->disconnected, QStringList{b->session.deviceID});

    // A changed identity is reported at once and stops the engine at the next tick.
    b->engine->accountIdentityChanged(std::nullopt, std::nullopt);
    EXPECT_EQ(b->disconnected.count(a->session.deviceID), 1);
    b->engine->accountIdentityChanged(b->session.accountID, b->session.deviceID);
    EXPECT_EQ(b->disconnected.count(a->session.deviceID), 1) << "the current identity changes nothing";
    // B's own account session has expired too and is dropped: signed out.
    ASSERT_TRUE(b->account->expireSessionIfNeeded(false));
    b->engine->watchdogTick();
    EXPECT_FALSE(b->engine->isRunning());
}

} // namespace
} // namespace kavro::testing
