#pragma once

#include "account/KavroBrowserSignIn.h"
#include "account/VrelV2AccountRecords.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/CancellationToken.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "base/Json.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtNetwork/QSslConfiguration>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace kavro {

class SecretStore;
class SettingsStore;

// The application's only client of the cloud account service. It keeps the
// signed-in session and this device's secrets (device key, device credential,
// connection material) in the secret store, publishes the session to the rest
// of the program, and sends every request to the service.
//
// Lives on the main thread; every operation is called there. `changed()` is
// emitted after each change of the published state.
//
// Every authorized request keeps a snapshot of the session it was sent for and
// refuses its reply when the account, device or token changed meanwhile, so a
// reply is never applied to another session than the one that sent it.
class VrelV2Account : public QObject {
    Q_OBJECT
public:
    using Session = VrelV2AccountSession;
    using Challenge = VrelV2AccountChallenge;
    using Scope = VrelV2AccountScope;
    using Deletion = VrelV2AccountDeletion;
    using DeviceCredentialResponse = VrelV2DeviceCredentialResponse;
    using AccountError = VrelV2AccountError;
    using TransportError = VrelV2AccountTransportError;

    // The secret-store service name of every item.
    static constexpr char kKeychainService[] = "KavroVrel.account";
    // Item names.
    static constexpr char kSessionItem[] = "session";
    static constexpr char kDeviceKeyItem[] = "deviceKey";
    static constexpr char kDeviceCredentialItem[] = "deviceCredential";
    static constexpr char kConnectionMaterialItem[] = "connectionMaterial";
    // The status of a secret-store item that does not exist.
    static constexpr qint32 kKeychainItemNotFound = -25300;

    // Time-out of every request of the endpoint table except the sign-in posts.
    static constexpr double kRequestTimeout = 60.0;
    // Longest reply body of `request`, and of `postJSON`.
    static constexpr qint64 kReplyLimit = 1'000'000;
    static constexpr qint64 kPostJSONReplyLimit = 4'000'000;
    // Time-out and reply limit of the browser sign-in's posts
    // ("auth/kavro-web/start", "claim", "cancel"), which go through `send`
    // unauthorized.
    static constexpr double kSignInTimeout = 15.0;
    static constexpr qint64 kSignInReplyLimit = 16'384;

    struct Options {
        // The service's base address; requests need an "https" one.
        std::optional<QUrl> baseURL = configuredBaseURL();
        // TLS settings of every request. Tests hand over a configuration that
        // trusts their own certificate authority; the default is the
        // configured one (configuredSslConfiguration). Certificate checks are
        // never turned off.
        std::optional<QSslConfiguration> sslConfiguration = configuredSslConfiguration();
        // The secret-store service name (tests use their own).
        QString keychainService = QString::fromLatin1(kKeychainService);
        // The key device credentials must be signed with: by default the
        // configured one (VrelV2DeviceTrust::configuredIssuerKey), so making
        // Options throws IssuerKeyError for a malformed setting.
        EcPublicKey issuerKey = VrelV2DeviceTrust::configuredIssuerKey();
    };

    // Restores the stored session when it is still valid; otherwise removes
    // "session", "deviceCredential" and "connectionMaterial" and starts
    // signed out. `settings` is the user-defaults store that account deletion
    // wipes. The constructor without options reads the configured base
    // address and issuer key, and throws IssuerKeyError for a malformed key.
    VrelV2Account(SecretStore& secrets, SettingsStore& settings, const Clock& clock, Options options,
                  QObject* parent = nullptr);
    VrelV2Account(SecretStore& secrets, SettingsStore& settings, const Clock& clock, QObject* parent = nullptr);
    ~VrelV2Account() override;

    // The build setting KAVRO_API_URL, or the environment variable
    // KAVRO_VREL_API_URL when it is set and not empty.
    static std::optional<QUrl> configuredBaseURL();

    // The environment variable naming a PEM file of the certificate
    // authorities the account service's certificate must chain to (a service
    // of one's own, such as the local account service).
    static constexpr char kCaFileEnvironmentVariable[] = "KAVRO_VREL_API_CA_FILE";
    // Unset or empty: nothing (the system's authorities). Set: a configuration
    // trusting only the certificates in that file, with peer verification on.
    // Throws Error naming the file when it cannot be read or holds no
    // certificate.
    static std::optional<QSslConfiguration> configuredSslConfiguration();
    const std::optional<QUrl>& baseURL() const { return m_baseURL; }
    const Clock& clock() const { return m_clock; }
    // The key device credentials are verified with, for the device links too.
    const EcPublicKey& issuerKey() const { return m_issuerKey; }

    // ---- published state ----------------------------------------------------
    const std::optional<Session>& session() const { return m_session; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const std::optional<QString>& deletionNotice() const { return m_deletionNotice; }
    bool isDeletingAccount() const { return m_isDeletingAccount; }
    // True while the current session exists and is valid now.
    bool hasValidSession() const;

    void setErrorMessage(std::optional<QString> message);
    // The account screen appends its own clean-up failures to the notice.
    void setDeletionNotice(std::optional<QString> notice);

    // Set while a sign-in, sign-out or deletion changes the account identity;
    // a second identity change is refused meanwhile. The browser sign-in sets
    // and clears it around its own work.
    bool identityMutationInProgress() const { return m_identityMutationInProgress; }
    void setIdentityMutationInProgress(bool inProgress) { m_identityMutationInProgress = inProgress; }
    // Publishes `session` (or none). Writes nothing to the secret store.
    void publishSession(std::optional<Session> session);

    // ---- secret store -------------------------------------------------------
    // The item's bytes; throws AccountError::keychain (kKeychainItemNotFound
    // for a missing item).
    QByteArray readKeychain(const QString& name);
    // Replaces or creates the item; throws AccountError::keychain.
    void writeKeychain(const QByteArray& bytes, const QString& name);
    // Removes the item; failures and missing items are ignored.
    void deleteKeychain(const QString& name) noexcept;

    // ---- requests -----------------------------------------------------------
    // One request as sent: `path` is relative to the base address (already
    // percent-encoded where it carries an identifier), `body` the JSON bytes.
    struct Call {
        QString path;
        QByteArray method;
        std::optional<QByteArray> body;
        double timeout = kRequestTimeout;
        qint64 replyLimit = kReplyLimit;
        bool authorized = false;
    };
    struct Reply {
        int status = 0;
        QByteArray body;
    };

    // Sends `call` and returns the HTTP reply whatever its status. Throws
    // unavailable without an https base address, the expired-session sentence
    // for an authorized call without a valid session (both before sending),
    // TransportError when the service cannot be reached, the session-changed
    // sentence when the session changed while the call ran, and
    // invalidResponse for a reply that is not HTTP or longer than
    // `replyLimit` (the transfer is stopped as soon as it is too long).
    QCoro::Task<Reply> send(Call call);
    // Requests `send` has begun and not yet ended. Some are sent without
    // anyone awaiting them (a cancelled sign-in's notice to the service);
    // whoever must know they are over (a test before it ends) waits on this.
    int requestsInFlight() const { return m_requestsInFlight; }
    // Throws AccountError::server for a status outside 200-299: the reply's
    // "error" text when the body is a JSON object of texts carrying one, else
    // `fallback`.
    static void throwIfFailed(const Reply& reply, const QString& fallback);

    // An account-service request whose reply decodes as `Reply`. `body`, when
    // given (also empty), is sent as a JSON object of texts. Decoding
    // failures are thrown as DecodingError.
    template <typename ReplyRecord>
    QCoro::Task<ReplyRecord> request(QString path, QByteArray method, std::optional<QMap<QString, QString>> body,
                                     double timeout, bool authorized)
    {
        std::optional<QByteArray> bytes;
        if (body)
            bytes = JsonWriter::encode(*body);
        Call call { std::move(path), std::move(method), std::move(bytes), timeout, kReplyLimit, authorized };
        // The task is named: g++ 12 mishandles temporaries inside a co_await expression.
        QCoro::Task<QByteArray> pending = requestBody(std::move(call));
        const QByteArray replyBody = co_await std::move(pending);
        co_return JsonReader::decode<ReplyRecord>(replyBody);
    }

    // An authorized POST of any JSON record with the larger reply limit.
    template <typename ReplyRecord, typename Body>
    QCoro::Task<ReplyRecord> postJSON(QString path, Body body, double timeout)
    {
        QByteArray bytes = JsonWriter::encode(body);
        // The task is named: g++ 12 mishandles temporaries inside a co_await expression.
        QCoro::Task<QByteArray> pending = postJSONData(std::move(path), std::move(bytes), timeout);
        const QByteArray replyBody = co_await std::move(pending);
        co_return JsonReader::decode<ReplyRecord>(replyBody);
    }

    // `postJSON` with the request already encoded; returns the reply body.
    QCoro::Task<QByteArray> postJSONData(QString path, QByteArray jsonBody, double timeout);

    // `send` followed by `throwIfFailed` with "Account request failed.".
    QCoro::Task<QByteArray> requestBody(Call call);

    // Opens a sign-in: POST "auth/challenge", unauthorized. Throws
    // invalidResponse unless both texts are UUIDs and the challenge has not
    // expired.
    QCoro::Task<Challenge> requestChallenge();

    // Throws the session-changed sentence unless a session is present whose
    // account, device and token equal the snapshot's.
    void requireSameSession(const Session& snapshot) const;

    // Drops a session that is no longer valid, unless an identity change runs
    // or a recording is active (then it says so and keeps the session). True
    // when a session is present but not valid.
    bool expireSessionIfNeeded(bool recordingActive);

    // The path of a script of the script library: "scripts/" followed by the
    // identifier as one percent-encoded segment. Nothing unless the
    // identifier has the form the service issues (a UUID text), so an
    // identifier from outside can never aim a request at another path.
    static std::optional<QString> scriptPath(const QString& scriptID);

    // ---- device key, device credential and connection material ---------------
    // This device's P-256 signing key from "deviceKey", created and stored
    // when the item does not exist yet. Once stored it is never replaced (only
    // account deletion removes it): other read failures are thrown, and bytes
    // that are not a P-256 scalar throw CryptoError and stay as they are.
    EcPrivateKey deviceSigningKey();

    // The connection material of the current session: a fresh credential from
    // the service, or, only when the service cannot be reached, the stored one
    // while it still verifies. The stored credential and the material's must
    // agree.
    QCoro::Task<DeviceCredentialResponse> deviceCredential();
    // Asks the service for a new credential, verifies it for the current
    // session, checks the pairing secret (64 hexadecimal digits) and stores
    // both items. Returns the credential.
    QCoro::Task<QString> fetchDeviceCredential();
    // The stored credential, verified for the current session.
    QString loadDeviceCredential();
    // The raw 64-byte signature with "deviceKey" over the account-proof
    // transcript with this device as sender.
    QByteArray signAccountProof(const QString& receiver, const QByteArray& senderNonce,
                                const QByteArray& receiverNonce);

    // ---- browser sign-in ----------------------------------------------------------
    // How long one sign-in attempt may take from its start.
    static constexpr double kSignInDeadline = 600.0;

    // The browser step: given the launch address and a deadline (seconds
    // since 1970), returns the callback address the browser came back with
    // (text as received), or fails (CancellationError when cancelled). The
    // account screen passes KavroWebAuthentication::authenticate.
    using Authorize = std::function<QCoro::Task<QString>(QUrl launchURL, double deadline)>;

    // Signs in through the browser: challenge, a start statement signed with
    // this device's key, the browser, the claim proof, then the session is
    // stored and published. Returns once it is. Refused with "Wait for the
    // current account change to finish." while another identity change runs
    // or a session is published. `cancellation` (or emptying the gate with
    // emptyBrowserSignInGate) ends the attempt with CancellationError at its
    // next step; once the service opened the attempt, every failure also
    // tells the service to cancel it, without waiting for the answer. On
    // failure no session is published and the stored items are as before (a
    // device key made for the attempt stays).
    QCoro::Task<void> signInWithBrowser(QString deviceName, Authorize authorize, CancellationToken cancellation = {});

    // The step guard of the sign-in: throws CancellationError when
    // `cancellation` was cancelled, the gate no longer admits `operation` or
    // a session was published meanwhile, and "Apple sign-in expired. Try
    // again." once the gate's deadline passed. Returns the deadline.
    double checkSignInGate(const QUuid& operation, const CancellationToken& cancellation = {}) const;

    // POST "auth/kavro-web/<action>" unauthorized, 15 s, reply of at most
    // 16,384 bytes; a failed status throws the reply's "error" text or
    // "Apple sign-in request failed.". Decoding failures throw DecodingError.
    template <typename ReplyRecord, typename Body>
    QCoro::Task<ReplyRecord> postBrowserSignIn(QString action, Body body)
    {
        QByteArray bytes = JsonWriter::encode(body);
        // The task is named: g++ 12 mishandles temporaries inside a co_await expression.
        QCoro::Task<QByteArray> pending = postBrowserSignInData(std::move(action), std::move(bytes));
        const QByteArray replyBody = co_await std::move(pending);
        co_return JsonReader::decode<ReplyRecord>(replyBody);
    }
    QCoro::Task<QByteArray> postBrowserSignInData(QString action, QByteArray jsonBody);

    // Tells the service to cancel `attempt` with a cancel proof signed by
    // `key`. Ignores the answer and every failure; never retried.
    QCoro::Task<void> cancelBrowserSignIn(KavroBrowserSignIn::Attempt attempt, EcPrivateKey key);

    // The running attempt's operation and deadline; empty when none runs.
    const KavroBrowserSignIn::Gate& browserSignInGate() const { return m_browserSignInGate; }
    // Empties the gate, so the running attempt (if any) ends with
    // CancellationError at its next step (the account screen's Cancel).
    void emptyBrowserSignInGate() { m_browserSignInGate = {}; }

    // ---- sign-out and deletion ---------------------------------------------
    // Ends the session at the service and always forgets it here ("deviceKey"
    // stays). A failed request is thrown after the local sign-out.
    QCoro::Task<void> signOut();
    // Deletes the account at the service once it confirmed the session is
    // this product's, then forgets everything this device keeps for it
    // (settings, every secret-store item). Nothing local changes on failure.
    QCoro::Task<void> deleteAccount();
    // Removes the settings of `accountID` from `store`; other accounts' and
    // account-independent settings stay.
    static void wipeLocalAccountData(const QString& accountID, SettingsStore& store);

signals:
    void changed();

private:
    void restoreSession();
    void forgetSessionItems() noexcept;
    // The session, or the "Sign in to connect devices." failure.
    const Session& sessionForDevices() const;

    SecretStore& m_secrets;
    SettingsStore& m_settings;
    const Clock& m_clock;
    std::optional<QUrl> m_baseURL;
    std::optional<QSslConfiguration> m_sslConfiguration;
    QString m_service;
    EcPublicKey m_issuerKey;

    std::optional<Session> m_session;
    std::optional<QString> m_errorMessage;
    std::optional<QString> m_deletionNotice;
    bool m_isDeletingAccount = false;
    bool m_identityMutationInProgress = false;
    int m_requestsInFlight = 0;
    KavroBrowserSignIn::Gate m_browserSignInGate;
};

} // namespace kavro
