#pragma once

#include "account/VrelV2AccountRecords.h"
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceServer.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "testing/CredentialMinter.h"
#include "testing/TestCertificateAuthority.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace kavro::testing {

// The account service for tests: the account service's own engine and server
// on a loopback address (IPv4 by default, or IPv6; port chosen by the system)
// with a certificate authority made for this run, its state in memory.
// Clients reach it at baseURL(), which names the address itself (no host
// name to resolve), and trust it only through clientConfiguration(); the
// certificate names both loopback addresses.
//
// Every endpoint answers as the service does; tests script any endpoint's
// reply (status, body, missing length, delay, held until released, dropped
// connection) and inspect every request received.
//
// Runs on the thread that created it, driven by its event loop.
class FakeAccountService : public QObject {
    Q_OBJECT
public:
    using Request = accountservice::Request;
    using Reply = accountservice::Reply;
    using AttemptState = accountservice::AccountServiceEngine::AttemptState;
    using SignInAttempt = accountservice::AccountServiceEngine::SignInAttempt;

    // A fresh test issuer key signs device credentials.
    explicit FakeAccountService(const Clock& clock, QObject* parent = nullptr);
    // Listens on `loopback` (QHostAddress::LocalHost or LocalHostIPv6).
    FakeAccountService(const Clock& clock, const QHostAddress& loopback, QObject* parent = nullptr);
    ~FakeAccountService() override;

    // Stops listening and drops every open connection ("network off"); the
    // address then refuses connections.
    void stop() { m_server->stop(); }

    // "https://127.0.0.1:<port>/api" or "https://[::1]:<port>/api" (a base
    // with a path, as a deployment may have).
    QUrl baseURL() const;
    QSslConfiguration clientConfiguration() const { return m_authority.clientConfiguration(); }
    const TestCertificateAuthority& authority() const { return m_authority; }
    accountservice::AccountServiceEngine& engine() { return *m_engine; }

    // ---- scripted replies ------------------------------------------------------
    // Every following request of (method, path) gets `reply`.
    void setReply(const QByteArray& method, const QString& path, Reply reply)
    {
        m_server->setReply(method, path, std::move(reply));
    }
    // Only the next request of (method, path) gets `reply` (queued, before setReply's).
    void enqueueReply(const QByteArray& method, const QString& path, Reply reply)
    {
        m_server->enqueueReply(method, path, std::move(reply));
    }
    void clearReplies() { m_server->clearReplies(); }
    int heldCount() const { return m_server->heldCount(); }
    void releaseHeld() { m_server->releaseHeld(); }

    QList<Request> requests() const { return m_server->requests(); }
    // Connections the clients have not closed yet (a client closes its
    // connection once it read the whole reply).
    int openConnections() const { return m_server->openConnections(); }
    int requestCount(const QByteArray& method, const QString& path) const;
    int requestCount() const { return static_cast<int>(m_server->requests().size()); }
    void clearRequests() { m_server->clearRequests(); }

    // ---- the service's model ------------------------------------------------------
    // A session the service accepts until `expiresAt` (seconds since 1970;
    // default one hour from now). The device is registered if new.
    VrelV2AccountSession createSession(const QString& accountID, const QString& deviceID,
                                       std::optional<qint64> expiresAt = std::nullopt,
                                       std::optional<QString> appScope = QStringLiteral("kavrovrel"))
    {
        return m_engine->createSession(accountID, deviceID, expiresAt, std::move(appScope));
    }
    // A random account and device.
    VrelV2AccountSession createSession();
    void revokeToken(const QString& token) { m_engine->revokeToken(token); }

    // Registers (or renames) a device; `publicKey` is what its credentials bind.
    void registerDevice(const QString& accountID, const QString& deviceID, const QString& name = QStringLiteral("Test Mac"),
                        std::optional<EcPublicKey> publicKey = std::nullopt)
    {
        m_engine->registerDevice(accountID, deviceID, name, std::move(publicKey));
    }
    void revokeDevice(const QString& accountID, const QString& deviceID, qint64 revokedAt)
    {
        m_engine->revokeDevice(accountID, deviceID, revokedAt);
    }

    // The account and device the browser sign-in claim signs in (default: random).
    void setSignInIdentity(const QString& accountID, const QString& deviceID)
    {
        m_engine->setSignInIdentity(accountID, deviceID);
    }
    // The host of launch addresses of sign-in attempts (default: the
    // application's configured sign-in host).
    void setLaunchHost(const QString& host) { m_engine->setLaunchHost(host); }

    // ---- browser sign-in ------------------------------------------------------------
    // The service checks every sign-in request: the start statement must be
    // signed by the key it carries, for a challenge it issued and not used
    // before; claim and cancel proofs must be signed by the attempt's key,
    // carry its poll nonce, a fresh request nonce and an issue time within a
    // minute, and (claim) the return nonce that the browser was given. Bad
    // ones are refused with 401. The statements are rebuilt with another JSON
    // writer (nlohmann's), as a service would.
    // The attempt opened by the last start request, if any.
    std::optional<SignInAttempt> lastAttempt() const { return m_engine->lastAttempt(); }
    std::optional<SignInAttempt> attempt(const QString& attemptID) const { return m_engine->attempt(attemptID); }
    // What the service's web page does once the user signed in: the return
    // nonce the browser carries back in the callback address. Nothing for an
    // unknown attempt or one that is no longer open.
    std::optional<QString> completeWebSignIn(const QString& attemptID) const
    {
        return m_engine->completeWebSignIn(attemptID);
    }
    // Refused sign-in requests, with the reason ("start: signature" ...).
    QStringList refusals() const { return m_engine->refusals(); }
    // The "notice" of a deletion reply (none by default).
    void setDeletionNotice(std::optional<QString> notice) { m_engine->setDeletionNotice(std::move(notice)); }

    // Signs device credentials (ES256, with the header and claims device trust
    // expects, valid for one day from now). Clients verify them with
    // minter().issuerKey().
    const CredentialMinter& minter() const { return m_engine->minter(); }

    // Scripts of an account as the service keeps them (objects with "id",
    // "title", "original", "updated_at").
    QList<nlohmann::json> scripts(const QString& accountID) const { return m_engine->scripts(accountID); }
    void setScripts(const QString& accountID, QList<nlohmann::json> scripts)
    {
        m_engine->setScripts(accountID, std::move(scripts));
    }
    bool accountExists(const QString& accountID) const { return m_engine->accountExists(accountID); }

private:
    const Clock& m_clock;
    TestCertificateAuthority m_authority;
    std::unique_ptr<accountservice::AccountServiceEngine> m_engine;
    std::unique_ptr<accountservice::AccountServiceServer> m_server;

public:
    // Replaces how credentials are made: (accountID, deviceID, device key, now) -> JWS.
    decltype(accountservice::AccountServiceEngine::credentialIssuer)& credentialIssuer;
    // The pairing secret of the next credentials (default: 64 random lowercase hex digits).
    std::optional<QString>& pairingSecret;
    // Called when a request has arrived, before it is answered.
    std::function<void(const Request&)>& onRequest;
};

} // namespace kavro::testing
