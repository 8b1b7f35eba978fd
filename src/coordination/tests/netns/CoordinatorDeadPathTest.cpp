// A Control and a Camera coordinator over real link engines in two network
// namespaces of this test, joined by a veth pair. The pair is taken down in
// the middle of a session, so the path dies without a word from either end:
// both ends still hear of it, and a request sent into the dead path fails,
// well before its own time-out. Brought back up, the two devices link again.
// The same holds in the middle of an original.
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "link/tests/LinkTestSupport.h"
#include "testing/TestNetworkNamespace.h"
#include "testing/TestServices.h"

#include "base/Files.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// Two namespaces of this test only, each with loopback and one end of a
// veth pair: kva (SUBNET.1) in the first, kvb (SUBNET.2) in the second.
class NamespacePair {
public:
    NamespacePair()
    {
        const QString suffix = QString::number(::getpid()) + QLatin1Char('-')
            + QString::number(QRandomGenerator::global()->generate(), 16);
        first = QStringLiteral("kavro-dead-a-") + suffix;
        second = QStringLiteral("kavro-dead-b-") + suffix;
        const QString subnet = QStringLiteral("10.214.%1").arg(QRandomGenerator::global()->bounded(1, 250));
        firstAddress = subnet + QStringLiteral(".1");
        secondAddress = subnet + QStringLiteral(".2");
        ready = ip({QStringLiteral("netns"), QStringLiteral("add"), first})
            && ip({QStringLiteral("netns"), QStringLiteral("add"), second})
            && ip({QStringLiteral("-n"), first, QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("kva"),
                   QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                   QStringLiteral("kvb"), QStringLiteral("netns"), second})
            && configure(first, QStringLiteral("kva"), firstAddress)
            && configure(second, QStringLiteral("kvb"), secondAddress);
    }
    ~NamespacePair()
    {
        ip({QStringLiteral("netns"), QStringLiteral("del"), first});
        ip({QStringLiteral("netns"), QStringLiteral("del"), second});
    }
    QString path(const QString& name) const { return QStringLiteral("/run/netns/") + name; }
    bool setFirstEnd(bool up) const
    {
        return ip({QStringLiteral("-n"), first, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("kva"),
                   up ? QStringLiteral("up") : QStringLiteral("down")});
    }

    QString first;
    QString second;
    QString firstAddress;
    QString secondAddress;
    bool ready = false;

private:
    static bool ip(const QStringList& arguments)
    {
        return QProcess::execute(QStringLiteral("ip"), arguments) == 0;
    }
    static bool configure(const QString& ns, const QString& end, const QString& address)
    {
        return ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                   QStringLiteral("up")})
            && ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"),
                   address + QStringLiteral("/24"), QStringLiteral("dev"), end})
            && ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), end, QStringLiteral("up")});
    }
};

// The device's account, moving the main thread into `enter`'s namespace
// once the credential came from the account service (on the loopback the
// test started in): the engine opens its listener right after, there.
class NamespacedAccount final : public VrelV2LinkAccountProviding {
public:
    NamespacedAccount(VrelV2LinkAccountProviding& inner, std::function<void()> enter)
        : m_inner(inner)
        , m_enter(std::move(enter))
    {
    }
    std::optional<QString> accountID() const override { return m_inner.accountID(); }
    std::optional<QString> deviceID() const override { return m_inner.deviceID(); }
    QCoro::Task<VrelV2LinkCredential> deviceCredential() override
    {
        QCoro::Task<VrelV2LinkCredential> pending = m_inner.deviceCredential();
        VrelV2LinkCredential credential = co_await std::move(pending);
        m_enter();
        co_return credential;
    }
    QByteArray signAccountProof(const QString& receiver, const QByteArray& senderNonce,
                                const QByteArray& receiverNonce) override
    {
        return m_inner.signAccountProof(receiver, senderNonce, receiverNonce);
    }

private:
    VrelV2LinkAccountProviding& m_inner;
    std::function<void()> m_enter;
};

class CoordinatorDeadPath : public LinkLoopbackTest {
protected:
    struct Node {
        std::unique_ptr<LinkDevice> device;
        std::unique_ptr<NamespacedAccount> account;
        std::unique_ptr<KavroLinkCoordinator> coordinator;
        QStringList disconnected;
        QString id() const { return device->session.deviceID; }
        VrelLinkEngine& engine() const
        {
            return static_cast<KavroVrelLinkEngineFacade&>(coordinator->engine()).engine();
        }
    };

    void TearDown() override
    {
        if (m_origin >= 0) {
            ::setns(m_origin, CLONE_NEWNET);
            ::close(m_origin);
        }
    }

    // A node whose engine listens in `ns`, seeing what `network` shows.
    std::unique_ptr<Node> makeNode(const QString& accountID, KavroDeviceRole role, const QString& ns,
                                   InMemoryLinkDiscovery& network)
    {
        auto node = std::make_unique<Node>();
        node->device = makeDevice(accountID, {}, &network);
        node->account = std::make_unique<NamespacedAccount>(
            *node->device->provider, [ns] { EXPECT_TRUE(joinNetworkNamespace(ns.toLocal8Bit().constData())); });
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::AnyIPv4);
        options.watchdogIntervalMs = 0;
        options.observeSystemSleep = false;
        node->device->engine.reset();
        auto engine = std::make_unique<VrelLinkEngine>(node->device->settings, *node->account,
                                                       *node->device->discovery, clock,
                                                       service.minter().issuerKey(), options);
        node->device->settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey), rawValue(role));
        node->coordinator = std::make_unique<KavroLinkCoordinator>(
            *node->device->account, node->device->settings,
            std::make_unique<KavroVrelLinkEngineFacade>(std::move(engine)), clock);
        Node* raw = node.get();
        node->coordinator->onCameraPeerDisconnected = [raw](const QString& peer) { raw->disconnected.append(peer); };
        return node;
    }

    bool returnToOrigin() const { return ::setns(m_origin, CLONE_NEWNET) == 0; }

    static bool linked(const Node& a, const Node& b)
    {
        return a.engine().verifiedSession(b.id()) && b.engine().verifiedSession(a.id());
    }

    int m_origin = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
};

TEST_F(CoordinatorDeadPath, BothEndsHearOfADeadPathAndLinkAgainWhenItReturns)
{
    KAVRO_REQUIRE_SERVICE("netns");
    if (::geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    ASSERT_GE(m_origin, 0);
    NamespacePair pair;
    ASSERT_TRUE(pair.ready);

    // Each engine listens in its namespace; the Control dials from its own.
    // Only the Control knows a record of the Camera, so only it dials.
    service.pairingSecret = QString(64, QLatin1Char('e'));
    InMemoryLinkDiscovery controlNetwork;
    InMemoryLinkDiscovery cameraNetwork;
    auto control = makeNode({}, KavroDeviceRole::control, pair.path(pair.first), controlNetwork);
    ASSERT_TRUE(waitFor([&] { return control->engine().isRunning(); }));
    ASSERT_TRUE(returnToOrigin());
    auto camera = makeNode(control->device->session.accountID, KavroDeviceRole::camera, pair.path(pair.second),
                           cameraNetwork);
    ASSERT_TRUE(waitFor([&] { return camera->engine().isRunning(); }));
    ASSERT_TRUE(joinNetworkNamespace(pair.path(pair.first).toLocal8Bit().constData()));
    controlNetwork.publish({camera->id(),
                            {{QStringLiteral("role"), QStringLiteral("camera")}},
                            {QHostAddress(pair.secondAddress), camera->engine().listeningPort()}});
    const auto tickUntilLinked = [&] {
        return waitFor([&] {
            control->engine().watchdogTick();
            camera->engine().watchdogTick();
            return linked(*control, *camera);
        }, 20'000);
    };
    ASSERT_TRUE(tickUntilLinked()) << control->engine().peers().value(0).connectionState.toStdString();
    EXPECT_TRUE(control->engine().peers().value(0).observedPath.contains(QStringLiteral("kva")))
        << "the session runs over the veth pair";

    // The path dies; a request goes out into it.
    ASSERT_TRUE(pair.setFirstEnd(false));
    QElapsedTimer sinceDown;
    sinceDown.start();
    qint64 controlHeard = -1;
    qint64 cameraHeard = -1;
    qint64 requestFailed = -1;
    auto outcome = std::make_shared<RequestOutcome>();
    trackRequest(control->coordinator->sendRequest(VrelV2PeerMessage::make(QUuid::createUuid(), control->id(),
                                                                           Kind::cameraStop),
                                                   camera->id(), 600),
                 outcome);
    ASSERT_TRUE(waitFor([&] {
        if (controlHeard < 0 && control->disconnected.contains(camera->id()))
            controlHeard = sinceDown.elapsed();
        if (cameraHeard < 0 && camera->disconnected.contains(control->id()))
            cameraHeard = sinceDown.elapsed();
        if (requestFailed < 0 && outcome->done)
            requestFailed = sinceDown.elapsed();
        return controlHeard >= 0 && cameraHeard >= 0 && requestFailed >= 0;
    }, 60'000)) << controlHeard << " / " << cameraHeard << " / " << requestFailed;
    EXPECT_LE(controlHeard, 20'000);
    EXPECT_LE(cameraHeard, 20'000);
    EXPECT_LE(requestFailed, 20'000);
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(outcome->failure->kind(), VrelV2PeerFailure::Kind::disconnected);
    EXPECT_EQ(outcome->failure->message(),
              QStringLiteral("The verified device disconnected. Originals and session progress are retained."));
    EXPECT_EQ(control->coordinator->pendingCount(), 0);

    // The path returns: past the back-off the Control dials again.
    ASSERT_TRUE(pair.setFirstEnd(true));
    clock.advance(KavroNearbyRetry::maximumWaitSeconds);
    ASSERT_TRUE(tickUntilLinked()) << control->engine().peers().value(0).connectionState.toStdString();
    EXPECT_EQ(control->disconnected, QStringList{camera->id()});
    EXPECT_EQ(camera->disconnected, QStringList{control->id()});
}

// The path dies while the Camera streams an original to the Control (the
// Control's disk is slow, so the send is well under way). The receiving
// Control hears of it as an idle session does; the sending Camera, whose
// session tolerates a receiver that stops reading for the transfer's own
// limit, still hears of it within about a minute from the kernel alone (the
// clock the transfer's limits read stands still here).
TEST_F(CoordinatorDeadPath, BothEndsOfAnOriginalInFlightHearOfADeadPath)
{
    KAVRO_REQUIRE_SERVICE("netns");
    if (::geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    ASSERT_GE(m_origin, 0);
    NamespacePair pair;
    ASSERT_TRUE(pair.ready);

    service.pairingSecret = QString(64, QLatin1Char('f'));
    InMemoryLinkDiscovery controlNetwork;
    InMemoryLinkDiscovery cameraNetwork;
    auto control = makeNode({}, KavroDeviceRole::control, pair.path(pair.first), controlNetwork);
    ASSERT_TRUE(waitFor([&] { return control->engine().isRunning(); }));
    ASSERT_TRUE(returnToOrigin());
    auto camera = makeNode(control->device->session.accountID, KavroDeviceRole::camera, pair.path(pair.second),
                           cameraNetwork);
    ASSERT_TRUE(waitFor([&] { return camera->engine().isRunning(); }));
    ASSERT_TRUE(joinNetworkNamespace(pair.path(pair.first).toLocal8Bit().constData()));
    controlNetwork.publish({camera->id(),
                            {{QStringLiteral("role"), QStringLiteral("camera")}},
                            {QHostAddress(pair.secondAddress), camera->engine().listeningPort()}});
    ASSERT_TRUE(waitFor([&] {
        control->engine().watchdogTick();
        camera->engine().watchdogTick();
        return linked(*control, *camera);
    }, 20'000));

    QTemporaryDir media;
    const QString path = media.filePath(QStringLiteral("take.mov"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray block(1 << 20, 'v');
        for (int i = 0; i < 64; ++i)
            file.write(block);
    }
    // The Control's disk takes 10 ms for each block.
    FileSystemFaults slowDisk([](FileOperation operation, const QString& at) {
        if (operation == FileOperation::write && at.contains(QStringLiteral(".partial/")))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    });
    const QUuid id = QUuid::createUuid();
    control->engine().expectOriginal(id, camera->id());
    std::optional<VrelLinkPeer> row;
    for (const VrelLinkPeer& peer : camera->engine().peers()) {
        if (peer.id == control->id())
            row = peer;
    }
    ASSERT_TRUE(row);
    camera->engine().sendOriginal(path, *row, id);
    ASSERT_TRUE(waitFor([&] {
        control->engine().watchdogTick();
        return control->engine().fileProgress() && control->engine().fileProgress()->bytes >= (8 << 20);
    }, 30'000));

    ASSERT_TRUE(pair.setFirstEnd(false));
    QElapsedTimer sinceDown;
    sinceDown.start();
    qint64 controlHeard = -1;
    qint64 cameraHeard = -1;
    ASSERT_TRUE(waitFor([&] {
        if (controlHeard < 0 && !control->engine().fileProgress() && control->disconnected.contains(camera->id()))
            controlHeard = sinceDown.elapsed();
        if (cameraHeard < 0 && !camera->engine().fileProgress() && camera->disconnected.contains(control->id()))
            cameraHeard = sinceDown.elapsed();
        return controlHeard >= 0 && cameraHeard >= 0;
    }, 100'000)) << controlHeard << " / " << cameraHeard;
    RecordProperty("control_heard_ms", int(controlHeard));
    RecordProperty("camera_heard_ms", int(cameraHeard));
    EXPECT_LE(controlHeard, 20'000);
    EXPECT_LE(cameraHeard, 75'000);
    for (const Node* node : {control.get(), camera.get()}) {
        ASSERT_TRUE(node->engine().fileTransferError());
        EXPECT_TRUE(node->engine().fileTransferError()->startsWith(QStringLiteral("Transfer stopped: ")))
            << node->engine().fileTransferError()->toStdString();
    }
    EXPECT_FALSE(camera->engine().verifiedSentOriginals().contains(id));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_TRUE(control->engine().receivedFiles().isEmpty());
}

} // namespace
} // namespace kavro::testing
