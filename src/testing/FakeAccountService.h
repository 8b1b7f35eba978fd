#pragma once

#include "account/VrelV2AccountRecords.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "testing/CredentialMinter.h"
#include "testing/TestCertificateAuthority.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

class QSslServer;
class QTcpSocket;

namespace kavro::testing {

// The account service for tests: an HTTPS server on a loopback address (IPv4
// by default, or IPv6; port chosen by the system) with a certificate
// authority made for this run. Clients reach it at baseURL(), which names the
// address itself (no host name to resolve), and trust it only through
// clientConfiguration(); the certificate names both loopback addresses.
//
// Every endpoint of the account service answers by default from a small model
// of accounts, devices, sessions and scripts; tests script any endpoint's
// reply (status, body, missing length, delay, held until released, dropped
// connection) and inspect every request received.
//
// Runs on the thread that created it, driven by its event loop.
class FakeAccountService : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        // Relative to the base address, still percent-encoded ("scripts/ABC").
        QString path;
        // Header names in lower case.
        QMap<QByteArray, QByteArray> headers;
        QByteArray body;

        // The token of an "Authorization: Bearer ..." header, if any.
        std::optional<QByteArray> bearerToken() const;
        // The body parsed as JSON (null when it is not JSON).
        nlohmann::json json() const;
    };

    struct Reply {
        int status = 200;
        QByteArray body;
        // False: the body is sent without a length, ended by closing the connection.
        bool sendContentLength = true;
        // Sent this many milliseconds after the request arrived.
        int delayMs = 0;
        // Kept until releaseHeld().
        bool hold = false;
        // Close the connection without answering.
        bool dropConnection = false;
        // Send only this many bytes of the head, then close the connection.
        std::optional<qsizetype> headBytesBeforeDrop;
        // Send the whole head and only this many bytes of the body, then
        // close the connection.
        std::optional<qsizetype> bodyBytesBeforeDrop;

        static Reply json(const nlohmann::json& body, int status = 200);
        static Reply error(int status, const QString& text);
        // A JSON object padded with white space to exactly `size` bytes.
        static Reply ofSize(qint64 size, int status = 200, const nlohmann::json& body = nlohmann::json::object());
    };

    // A fresh test issuer key signs device credentials.
    explicit FakeAccountService(const Clock& clock, QObject* parent = nullptr);
    // Listens on `loopback` (QHostAddress::LocalHost or LocalHostIPv6).
    FakeAccountService(const Clock& clock, const QHostAddress& loopback, QObject* parent = nullptr);
    ~FakeAccountService() override;

    // Stops listening and drops every open connection ("network off"); the
    // address then refuses connections.
    void stop();

    // "https://127.0.0.1:<port>/api" or "https://[::1]:<port>/api" (a base
    // with a path, as a deployment may have).
    QUrl baseURL() const;
    QSslConfiguration clientConfiguration() const { return m_authority.clientConfiguration(); }
    const TestCertificateAuthority& authority() const { return m_authority; }

    // ---- scripted replies ------------------------------------------------------
    // Every following request of (method, path) gets `reply`.
    void setReply(const QByteArray& method, const QString& path, Reply reply);
    // Only the next request of (method, path) gets `reply` (queued, before setReply's).
    void enqueueReply(const QByteArray& method, const QString& path, Reply reply);
    void clearReplies();
    int heldCount() const { return static_cast<int>(m_held.size()); }
    void releaseHeld();
    // Called when a request has arrived, before it is answered.
    std::function<void(const Request&)> onRequest;

    QList<Request> requests() const { return m_requests; }
    // Connections the clients have not closed yet (a client closes its
    // connection once it read the whole reply).
    int openConnections() const;
    int requestCount(const QByteArray& method, const QString& path) const;
    int requestCount() const { return static_cast<int>(m_requests.size()); }
    void clearRequests() { m_requests.clear(); }

    // ---- the service's model ------------------------------------------------------
    // A session the service accepts until `expiresAt` (seconds since 1970;
    // default one hour from now). The device is registered if new.
    VrelV2AccountSession createSession(const QString& accountID, const QString& deviceID,
                                       std::optional<qint64> expiresAt = std::nullopt,
                                       std::optional<QString> appScope = QStringLiteral("kavrovrel"));
    // A random account and device.
    VrelV2AccountSession createSession();
    void revokeToken(const QString& token);

    // Registers (or renames) a device; `publicKey` is what its credentials bind.
    void registerDevice(const QString& accountID, const QString& deviceID, const QString& name = QStringLiteral("Test Mac"),
                        std::optional<EcPublicKey> publicKey = std::nullopt);
    void revokeDevice(const QString& accountID, const QString& deviceID, qint64 revokedAt);

    // The account and device the browser sign-in claim signs in (default: random).
    void setSignInIdentity(const QString& accountID, const QString& deviceID);
    // The host of launch addresses of sign-in attempts (default: the
    // application's configured sign-in host).
    void setLaunchHost(const QString& host) { m_launchHost = host; }

    // ---- browser sign-in ------------------------------------------------------------
    // The service checks every sign-in request as the real one does: the start
    // statement must be signed by the key it carries, for a challenge it
    // issued and not used before; claim and cancel proofs must be signed by
    // the attempt's key, carry its poll nonce, a fresh request nonce and an
    // issue time within a minute, and (claim) the return nonce that the
    // browser was given. Bad ones are refused with 401. The statements are
    // rebuilt here with another JSON writer (nlohmann's), as a service would.
    enum class AttemptState { open, claimed, cancelled };
    struct SignInAttempt {
        QString attemptID;
        QString pollNonce;
        QString returnNonce;
        QString deviceName;
        QString publicKey; // the JWK text of the start request
        EcPublicKey key;
        qint64 expiresAt = 0;
        AttemptState state = AttemptState::open;
    };
    // The attempt opened by the last start request, if any.
    std::optional<SignInAttempt> lastAttempt() const;
    std::optional<SignInAttempt> attempt(const QString& attemptID) const;
    // What the service's web page does once the user signed in: the return
    // nonce the browser carries back in the callback address. Nothing for an
    // unknown attempt or one that is no longer open.
    std::optional<QString> completeWebSignIn(const QString& attemptID) const;
    // Refused sign-in requests, with the reason ("start: signature" ...).
    QStringList refusals() const { return m_refusals; }
    // The "notice" of a deletion reply (none by default).
    void setDeletionNotice(std::optional<QString> notice) { m_deletionNotice = std::move(notice); }

    // Signs device credentials (ES256, with the header and claims device trust
    // expects, valid for one day from now). Clients verify them with
    // minter().issuerKey().
    const CredentialMinter& minter() const { return m_minter; }
    // Replaces how credentials are made: (accountID, deviceID, device key, now) -> JWS.
    std::function<QString(const QString&, const QString&, const EcPublicKey&, qint64)> credentialIssuer;
    // The pairing secret of the next credentials (default: 64 random lowercase hex digits).
    std::optional<QString> pairingSecret;

    // Scripts of an account as the service keeps them (objects with "id",
    // "title", "original", "updated_at").
    QList<nlohmann::json> scripts(const QString& accountID) const;
    void setScripts(const QString& accountID, QList<nlohmann::json> scripts);
    bool accountExists(const QString& accountID) const { return m_accounts.contains(accountID); }

private:
    struct Device {
        QString name;
        std::optional<EcPublicKey> publicKey;
        std::optional<qint64> revokedAt;
    };
    struct Account {
        QMap<QString, Device> devices;
        QList<nlohmann::json> scripts;
    };
    struct Connection;

    void onPendingConnection();
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, Request request);
    void answer(QTcpSocket* socket, const Reply& reply);
    Reply defaultReply(const Request& request);
    std::optional<VrelV2AccountSession> authorize(const Request& request) const;
    Reply issueCredential(const VrelV2AccountSession& session);
    qint64 nowSeconds() const;

    const Clock& m_clock;
    TestCertificateAuthority m_authority;
    CredentialMinter m_minter;
    std::unique_ptr<QSslServer> m_server;
    QHostAddress m_address;
    quint16 m_port = 0;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QMap<QString, QList<Reply>> m_queued;
    QMap<QString, Reply> m_scripted;
    QList<std::pair<QPointer<QTcpSocket>, Reply>> m_held;
    QList<Request> m_requests;

    QMap<QString, Account> m_accounts;
    QMap<QString, VrelV2AccountSession> m_sessions; // by token
    std::optional<std::pair<QString, QString>> m_signInIdentity;
    Reply startSignIn(const Request& request);
    Reply proveSignIn(const Request& request, const char* action);

    // Issued challenges not used yet: expiry and nonce by identifier.
    QMap<QString, qint64> m_challenges;
    QMap<QString, QString> m_challengeNonces;
    QMap<QString, SignInAttempt> m_attempts; // by attempt
    QString m_lastAttemptID;
    QStringList m_usedRequestNonces;
    QStringList m_refusals;
    QString m_launchHost;
    std::optional<QString> m_deletionNotice;
};

} // namespace kavro::testing
