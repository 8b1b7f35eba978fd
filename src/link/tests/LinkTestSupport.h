#pragma once

// Two or more link engines in one process, each with its own account client
// signed in to the fake account service, finding each other through an
// in-process discovery and connecting over loopback TLS.

#include "account/VrelV2Account.h"
#include "account/VrelV2AccountLinkProvider.h"
#include "base/Clock.h"
#include "base/Jose.h"
#include "base/Json.h"
#include "base/Crypto.h"
#include "base/Files.h"
#include "link/VrelLinkEngine.h"
#include "link/VrelLinkKeys.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"
#include "testing/FakeAccountService.h"
#include "testing/InMemoryLinkDiscovery.h"

#include <QtCore/QEventLoop>
#include <QtCore/QPromise>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <qcoro/qcorofuture.h>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kavro {

// Reaches into an engine for what its public face does not show: sessions
// without a connection whose frames a test writes by hand.
class VrelLinkEngineProbe {
public:
    explicit VrelLinkEngineProbe(VrelLinkEngine& engine)
        : m_engine(engine)
    {
    }

    // A registered session without a connection, with a peer row for the
    // expected peer (its connection state shows the end reason).
    std::shared_ptr<VrelLinkSession> addSession(bool outbound, std::optional<QString> expectedPeerID)
    {
        auto session = m_engine.makeSession(nullptr, outbound, expectedPeerID);
        session->ready = true;
        m_engine.installSession(session);
        if (expectedPeerID && !m_engine.peerRow(*expectedPeerID)) {
            VrelLinkPeer row;
            row.id = *expectedPeerID;
            row.name = QStringLiteral("Probe");
            row.connectionState = QStringLiteral("Available");
            m_engine.m_peers.append(row);
        }
        return session;
    }
    bool feed(const std::shared_ptr<VrelLinkSession>& session, QByteArrayView bytes)
    {
        return m_engine.receiveBytes(session, bytes);
    }
    bool isRegistered(const std::shared_ptr<VrelLinkSession>& session) const
    {
        return m_engine.isRegistered(session.get());
    }
    QString roomProof(const QString& nonce, const QString& challenger, const QString& responder) const
    {
        return QString::fromLatin1(base64Encode(VrelLinkKeys::roomProof(m_engine.m_roomKey, nonce, challenger, responder)));
    }
    // Marks a session verified for `peerID` as an accepted hello would.
    void verify(const std::shared_ptr<VrelLinkSession>& session, const QString& peerID, qint64 expiry,
                bool sessionControl = true, bool h264 = true)
    {
        session->challengePeerID = peerID;
        session->proofVerified = true;
        session->receivedHello = true;
        session->peerID = peerID;
        session->expectedPeerID = peerID;
        session->accountCredentialExpiry = expiry;
        session->supportsSessionControl = sessionControl;
        session->supportsH264Preview = h264;
    }
    QList<std::shared_ptr<VrelLinkSession>> sessions() const
    {
        QList<std::shared_ptr<VrelLinkSession>> list;
        for (const auto& [token, session] : m_engine.m_sessions)
            list.append(session);
        return list;
    }
    void setCreatedAt(const std::shared_ptr<VrelLinkSession>& session, double uptime)
    {
        const_cast<double&>(session->createdAt) = uptime;
    }
    // A change of the session's network path, as the connection reports it.
    void setPath(const std::shared_ptr<VrelLinkSession>& session, const QString& path)
    {
        m_engine.setObservedPath(session, path);
    }
    // Writes a link message, or a frame of `kind`, on the session through
    // which `peerID` is verified; `written` runs once the frame is written.
    bool sendMessage(const QString& peerID, const VrelLinkMessage& message)
    {
        const auto session = m_engine.verifiedSessionPtr(peerID);
        if (session)
            m_engine.sendLinkMessage(message, session);
        return session != nullptr;
    }
    bool sendFrame(const QString& peerID, quint8 kind, const QByteArray& payload, std::function<void()> written)
    {
        const auto session = m_engine.verifiedSessionPtr(peerID);
        if (session)
            m_engine.sendFrame(kind, payload, session, std::move(written));
        return session != nullptr;
    }

private:
    VrelLinkEngine& m_engine;
};

} // namespace kavro

namespace kavro::testing {

inline constexpr qint64 kLinkTestNow = 1'800'000'000;

// Holds the file operations `holds` picks (a slow disk, a long flush) on
// whichever worker thread makes them, until open() or the gate's end. Destroy
// it only once no transfer is left that could still reach a held operation.
class FileGate {
public:
    explicit FileGate(std::function<bool(FileOperation, const QString&)> holds)
        : m_faults([this, holds = std::move(holds)](FileOperation operation, const QString& path) {
            if (holds(operation, path)) {
                std::unique_lock lock(m_mutex);
                ++m_held;
                m_changed.wait(lock, [this] { return m_open; });
            }
            return 0;
        })
    {
    }
    ~FileGate() { open(); }
    FileGate(const FileGate&) = delete;
    FileGate& operator=(const FileGate&) = delete;

    void open()
    {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Whether an operation has come to the gate.
    bool reached() const
    {
        const std::lock_guard lock(m_mutex);
        return m_held > 0;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_held = 0;
    FileSystemFaults m_faults;
};

// A provider that answers from fixed values, for engine tests that never
// complete a handshake. Its credential request can be held and released.
class FixedLinkAccount final : public VrelV2LinkAccountProviding {
public:
    std::optional<QString> account = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
    std::optional<QString> device = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000D1");
    QString pairingSecret = QString(64, QLatin1Char('c'));
    std::optional<QString> failure;
    bool hold = false;
    int requests = 0;

    std::optional<QString> accountID() const override { return account; }
    std::optional<QString> deviceID() const override { return device; }
    QCoro::Task<VrelV2LinkCredential> deviceCredential() override
    {
        ++requests;
        if (hold) {
            auto gate = std::make_shared<QPromise<void>>();
            gate->start();
            m_gate = gate;
            QFuture<void> future = gate->future();
            co_await future;
        }
        if (failure)
            throw Error(*failure);
        co_return VrelV2LinkCredential{QStringLiteral("credential"), pairingSecret};
    }
    void release()
    {
        if (auto gate = std::exchange(m_gate, nullptr))
            gate->finish();
    }
    QByteArray signAccountProof(const QString&, const QByteArray&, const QByteArray&) override
    {
        return QByteArray(64, '\1');
    }

private:
    std::shared_ptr<QPromise<void>> m_gate;
};

// One device: its keychain, settings, account client and link engine.
struct LinkDevice {
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    std::unique_ptr<VrelV2Account> account;
    std::unique_ptr<VrelV2AccountLinkProvider> provider;
    std::unique_ptr<VrelLinkDiscovery> discovery;
    std::unique_ptr<VrelLinkEngine> engine;
    VrelV2AccountSession session;
    EcPrivateKey deviceKey = EcPrivateKey::generate();

    QStringList connected;
    QStringList disconnected;
    QList<std::pair<VrelV2PeerMessage, QString>> messages;

    const VrelLinkPeer* row(const QString& id) const
    {
        for (const VrelLinkPeer& peer : engine->peers()) {
            if (peer.id == id)
                return &peer;
        }
        return nullptr;
    }
};

class LinkLoopbackTest : public ::testing::Test {
protected:
    // A device signed in to `accountID` (a new account when empty).
    // `network` is the in-process discovery the device uses (this test's by
    // default); `ownDiscovery`, when given, replaces it.
    std::unique_ptr<LinkDevice> makeDevice(QString accountID = {}, const QString& deviceID = {},
                                           InMemoryLinkDiscovery* network = nullptr,
                                           std::unique_ptr<VrelLinkDiscovery> ownDiscovery = nullptr,
                                           QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost))
    {
        auto device = std::make_unique<LinkDevice>();
        if (accountID.isEmpty())
            accountID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        const QString id = deviceID.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() : deviceID;
        device->session = service.createSession(accountID, id);
        service.registerDevice(accountID, id, QStringLiteral("Mac"), device->deviceKey.publicKey());
        const QString keychain = QString::fromLatin1(VrelV2Account::kKeychainService);
        device->secrets.write(keychain, QStringLiteral("deviceKey"), device->deviceKey.rawRepresentation());
        device->secrets.write(keychain, QStringLiteral("session"), JsonWriter::encode(device->session));
        VrelV2Account::Options options;
        options.baseURL = service.baseURL();
        options.sslConfiguration = service.clientConfiguration();
        options.issuerKey = service.minter().issuerKey();
        device->account = std::make_unique<VrelV2Account>(device->secrets, device->settings, clock, options);
        device->provider = std::make_unique<VrelV2AccountLinkProvider>(*device->account);
        if (ownDiscovery)
            device->discovery = std::move(ownDiscovery);
        else
            device->discovery = std::make_unique<InMemoryLinkDiscovery>(network ? *network : discovery);
        VrelLinkEngine::Options engineOptions;
        engineOptions.storageFolder = folder.path();
        engineOptions.listenAddress = listenAddress;
        engineOptions.watchdogIntervalMs = 0;
        engineOptions.observeSystemSleep = false;
        device->engine = std::make_unique<VrelLinkEngine>(device->settings, *device->provider, *device->discovery,
                                                          clock, service.minter().issuerKey(), engineOptions);
        LinkDevice* raw = device.get();
        device->engine->onSessionPeerConnected = [raw](const QString& id) { raw->connected.append(id); };
        device->engine->onSessionPeerDisconnected = [raw](const QString& id) { raw->disconnected.append(id); };
        device->engine->onSessionMessage = [raw](const VrelV2PeerMessage& message, const QString& id) {
            raw->messages.append({message, id});
        };
        return device;
    }

    static bool waitFor(const std::function<bool()>& condition, int milliseconds = 10'000)
    {
        // A running event loop, not QTest::qWaitFor: that one sleeps 10 ms
        // between passes, and a streamed transfer needs several passes per
        // frame, so it would measure the test's sleeps instead of the link.
        // The condition may act (send and report whether it went), so it is
        // asked until it first holds and never again after.
        bool met = condition();
        if (met)
            return true;
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!met && condition()) {
                met = true;
                loop.quit();
            }
        });
        QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
        poll.start(1);
        loop.exec();
        return met;
    }

    static bool isVerified(const LinkDevice& device, const LinkDevice& peer)
    {
        const VrelLinkPeer* row = device.row(peer.session.deviceID);
        return row && row->isConnected && device.engine->verifiedSession(peer.session.deviceID);
    }

    ManualClock clock{Date::fromTimeIntervalSince1970(double(kLinkTestNow))};
    FakeAccountService service{clock};
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
};

} // namespace kavro::testing
