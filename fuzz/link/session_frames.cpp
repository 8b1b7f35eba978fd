// Arbitrary bytes into one link session's receive loop, before the handshake
// and on a session already verified: every frame kind, the JSON link
// messages and their gates (measurements included: the peer has a row, so a
// start can be accepted and test data counted), split into reads of the sizes
// the input picks.
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Ecdsa.h"
#include "link/VrelLinkEngine.h"
#include "platform/SettingsStore.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kavro {

class VrelLinkEngineProbe {
public:
    static std::shared_ptr<VrelLinkSession> addSession(VrelLinkEngine& engine, bool outbound, const QString& peer)
    {
        auto session = engine.makeSession(nullptr, outbound, peer);
        session->ready = true;
        engine.installSession(session);
        return session;
    }
    static bool feed(VrelLinkEngine& engine, const std::shared_ptr<VrelLinkSession>& session, QByteArrayView bytes)
    {
        return engine.receiveBytes(session, bytes);
    }
    // A row in the peer list, so that commands needing one (a measurement's start) get past it.
    static void addPeerRow(VrelLinkEngine& engine, const QString& peer)
    {
        VrelLinkPeer row;
        row.id = peer;
        row.name = QStringLiteral("Fuzz");
        engine.m_peers.append(row);
    }
    static void end(VrelLinkEngine& engine, const std::shared_ptr<VrelLinkSession>& session)
    {
        engine.disconnectSession(session, QStringLiteral("Disconnected"));
    }
};

namespace {

const QString kPeer = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000E2");

class FuzzAccount final : public VrelV2LinkAccountProviding {
public:
    std::optional<QString> accountID() const override { return QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001"); }
    std::optional<QString> deviceID() const override { return QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000D1"); }
    QCoro::Task<VrelV2LinkCredential> deviceCredential() override
    {
        co_return VrelV2LinkCredential{QStringLiteral("credential"), QString(64, QLatin1Char('c'))};
    }
    QByteArray signAccountProof(const QString&, const QByteArray&, const QByteArray&) override
    {
        return QByteArray(64, '\1');
    }
};

class NoDiscovery final : public VrelLinkDiscovery {
public:
    std::unique_ptr<VrelLinkAdvertisement> advertise(const QString&, quint16,
                                                     const QList<std::pair<QString, QString>>&) override
    {
        return nullptr;
    }
    std::unique_ptr<VrelLinkBrowser> browse() override { return nullptr; }
};

struct World {
    int argc = 1;
    char name[6] = "fuzz";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    ManualClock clock{Date::fromTimeIntervalSince1970(1'800'000'000)};
    InMemorySettingsStore settings;
    FuzzAccount account;
    NoDiscovery discovery;
    QTemporaryDir folder;
    std::unique_ptr<VrelLinkEngine> engine;

    World()
    {
        VrelLinkEngine::Options options;
        options.storageFolder = folder.path();
        options.listenAddress = QHostAddress(QHostAddress::LocalHost);
        options.watchdogIntervalMs = 0;
        options.observeSystemSleep = false;
        engine = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock,
                                                  EcPrivateKey::generate().publicKey(), options);
        engine->onSessionMessage = [](const VrelV2PeerMessage&, const QString&) {};
        engine->onSessionPreview = [](const QUuid&, const QByteArray&, const QString&) {};
        engine->onSessionH264Preview = [](const QUuid&, const VrelV2H264PreviewFrame&, const QString&) {};
        engine->onSessionH264KeyframeNeeded = [](const QUuid&, const QString&) {};
        // The engine lists the files already received off the main thread
        // before it starts: the event loop runs until the preparation ends.
        // An engine that did not start would refuse every input unread, so
        // a set-up that fails stops the run.
        QEventLoop loop;
        QObject::connect(engine.get(), &VrelLinkEngine::changed, &loop, [&] {
            if (!engine->preparingAccount())
                loop.quit();
        });
        engine->prepareAccount();
        if (engine->preparingAccount())
            loop.exec();
        if (!engine->isRunning()) {
            std::fprintf(stderr, "the link engine did not start: %s\n",
                         qPrintable(engine->errorMessage().value_or(engine->status())));
            std::abort();
        }
    }
};

} // namespace
} // namespace kavro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kavro;
    static World* world = new World();
    if (size < 2)
        return 0;
    VrelLinkEngine& engine = *world->engine;
    static const bool rowAdded = (VrelLinkEngineProbe::addPeerRow(engine, kPeer), true);
    (void)rowAdded;
    const uint8_t mode = data[0];
    const size_t chunk = 1 + data[1];
    auto session = VrelLinkEngineProbe::addSession(engine, mode & 1, kPeer);
    if (mode & 2) {
        session->challengePeerID = kPeer;
        session->proofVerified = true;
        if (mode & 4) {
            session->receivedHello = true;
            session->peerID = kPeer;
            session->accountCredentialExpiry = 1'800'003'600;
            session->supportsSessionControl = mode & 8;
            session->supportsH264Preview = mode & 16;
        }
    }
    const QByteArrayView input(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));
    for (qsizetype at = 0; at < input.size(); at += qsizetype(chunk)) {
        if (!VrelLinkEngineProbe::feed(engine, session, input.sliced(at, std::min<qsizetype>(qsizetype(chunk), input.size() - at))))
            break;
    }
    VrelLinkEngineProbe::end(engine, session);
    return 0;
}
