#pragma once

#include "account/VrelV2AccountRecords.h"
#include "accountservice/AccountServiceHttp.h"
#include "accountservice/CredentialMinter.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace kavro::accountservice {

class AccountStore;

// What the account service does: every endpoint the account client calls
// (challenge, browser sign-in start/claim/cancel, session, sign-out, device
// credential, devices, scripts, account deletion), the browser's sign-in
// page, and the model behind them (accounts, devices, sessions, scripts).
// Transport-free: the server hands it parsed requests.
//
// With a store, every change is written through to it and the model is read
// from it when made, so a restarted service finds what it left; without one
// it lives in memory (tests).
//
// Bad requests get the status and {"error": ...} body the client already
// understands (400 malformed, 401 sign in again / refused proofs, 404 unknown,
// 413 too large) and change nothing.
class AccountServiceEngine {
public:
    // The sign-in page: the launch address's path and the form's target.
    static constexpr char kLaunchPath[] = "/kavrovrel/app-auth/start";
    static constexpr char kCompletePath[] = "/kavrovrel/app-auth/complete";
    // Longest name the sign-in page takes, in characters.
    static constexpr qsizetype kMaxAccountNameLength = 100;
    // What a client may send before it is signed in is bounded to what the
    // application sends (in UTF-8 bytes; the form's fields in characters,
    // as the form's own limits count), and a longer field is refused with
    // 400 and a sentence naming it, before anything else is checked. The
    // device name is the computer's name and the application's (a pretty
    // host name of up to 255 bytes fits); it is shown on the sign-in page,
    // escaped (up to six bytes a character), and kept as the device's name,
    // so the page an unauthenticated client can ask for stays a few KiB.
    static constexpr qsizetype kMaxDeviceNameBytes = 512;
    // A challenge's or attempt's identifier, a challenge's nonce: a UUID.
    static constexpr qsizetype kMaxIdentifierBytes = 36;
    // The poll, return and request nonces: 32 bytes in hexadecimal.
    static constexpr qsizetype kMaxNonceBytes = 64;
    // The device key's JWK text (some 125 bytes).
    static constexpr qsizetype kMaxPublicKeyBytes = 256;
    // A P-256 signature in Base64url.
    static constexpr qsizetype kMaxSignatureBytes = 86;
    // The pairing code as typed (the form's own limit).
    static constexpr qsizetype kMaxPairingCodeLength = 20;
    // How long a session lasts, in seconds.
    static constexpr qint64 kSessionLifetime = 30L * 24 * 3600;
    // Sign-in state a flood of requests could otherwise grow without end:
    // challenges waiting for a start (each lives 300 s), attempts (600 s)
    // and the request nonces of taken proofs (kept while a proof issued then
    // could still be taken). Challenges and open attempts are bounded in all
    // and per client source (an IPv4 address, an IPv6 /64 off the local
    // network: base/ConnectionSourceRule.h); at a bound a new one is refused (429 for the
    // client's own bound, 503 for the service's) and none is dropped, so one
    // client cannot end the sign-ins of others. Past the nonces' limit the
    // oldest nonce is dropped.
    static constexpr qint64 kChallengeLifetime = 300;
    static constexpr qint64 kAttemptLifetime = 600;
    static constexpr qint64 kProofClockWindow = 60;
    static constexpr qsizetype kMaxPendingChallenges = 1000;
    static constexpr qsizetype kMaxPendingChallengesPerAddress = 16;
    static constexpr qsizetype kMaxOpenAttempts = 1000;
    static constexpr qsizetype kMaxOpenAttemptsPerAddress = 16;
    static constexpr qsizetype kMaxUsedRequestNonces = 10'000;
    // Wrong pairing codes tolerated within kPairingLockSeconds before the
    // page refuses every code for that long.
    static constexpr qsizetype kMaxWrongPairingCodes = 5;
    static constexpr qint64 kPairingLockSeconds = 60;

    AccountServiceEngine(const Clock& clock, EcPrivateKey issuer, std::shared_ptr<AccountStore> store = {});
    ~AccountServiceEngine();

    Reply handle(const Request& request);
    // Asked once a request's head has arrived, before its body is read: the
    // refusal of a path nothing answers (404), another method (405), a
    // route that needs a session without a valid one (401) or a body longer
    // than the route reads (413); nothing when the request may go on.
    std::optional<Reply> screen(const Request& head, qsizetype bodyLength) const;

    // ---- the pairing code --------------------------------------------------------------
    // A service other computers reach asks for a pairing code on its sign-in
    // page as well as the name. This makes a new code (replacing the last; it
    // stays valid until replaced) and asks for it from now on. A wrong code
    // gets 401; after kMaxWrongPairingCodes in a minute, every code gets 429
    // for a minute.
    QString newPairingCode();
    bool requiresPairingCode() const { return m_pairingCode.has_value(); }
    // Told each new code (the program prints it for the person at this computer).
    std::function<void(const QString&)> onPairingCode;

    // ---- the model ------------------------------------------------------------------
    // A session accepted until `expiresAt` (seconds since 1970; default one
    // hour from now). The device is registered if new.
    VrelV2AccountSession createSession(const QString& accountID, const QString& deviceID,
                                       std::optional<qint64> expiresAt = std::nullopt,
                                       std::optional<QString> appScope = QStringLiteral("kavrovrel"));
    void revokeToken(const QString& token);
    void registerDevice(const QString& accountID, const QString& deviceID, const QString& name,
                        std::optional<EcPublicKey> publicKey = std::nullopt);
    void revokeDevice(const QString& accountID, const QString& deviceID, qint64 revokedAt);
    // The account and device the browser sign-in claim signs in when the page
    // did not choose one (default: random).
    void setSignInIdentity(const QString& accountID, const QString& deviceID);
    // The host (and port, when not 443) of launch addresses.
    void setLaunchHost(const QString& host) { m_launchHost = host; }
    QString launchHost() const { return m_launchHost; }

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
        // Chosen by the sign-in page (empty: the default identity).
        QString accountID;
        // The source (base/ConnectionSource.h) of the client that opened it.
        QString source;
    };
    std::optional<SignInAttempt> lastAttempt() const;
    std::optional<SignInAttempt> attempt(const QString& attemptID) const;
    // What the sign-in page does once the user signed in: the return nonce
    // for the callback address. Nothing for an unknown or closed attempt.
    std::optional<QString> completeWebSignIn(const QString& attemptID) const;
    QStringList refusals() const { return m_refusals; }
    qsizetype pendingChallengeCount() const { return m_challenges.size(); }
    qsizetype usedRequestNonceCount() const { return m_usedRequestNonces.size(); }
    void setDeletionNotice(std::optional<QString> notice) { m_deletionNotice = std::move(notice); }

    const CredentialMinter& minter() const { return m_minter; }
    // Replaces how credentials are made: (accountID, deviceID, device key, now) -> JWS.
    std::function<QString(const QString&, const QString&, const EcPublicKey&, qint64)> credentialIssuer;
    // Answers the auto edit's wording judgements (signed-in requests to
    // "edit/script-judgments"); unset: 503, not available here.
    std::function<Reply(const Request&)> judge;
    // Replaces the account's own pairing secret in the next credentials, for
    // tests of a device that holds another account's secret. Unset, every
    // device of an account gets the account's one secret.
    std::optional<QString> pairingSecret;

    QList<nlohmann::json> scripts(const QString& accountID) const;
    void setScripts(const QString& accountID, QList<nlohmann::json> scripts);
    bool accountExists(const QString& accountID) const { return m_accounts.contains(accountID); }
    // The account the sign-in page made for `name`, if any.
    std::optional<QString> accountNamed(const QString& name) const;

private:
    struct Device {
        QString name;
        std::optional<EcPublicKey> publicKey;
        std::optional<qint64> revokedAt;
    };
    struct Script {
        nlohmann::json body;
        qint64 sequence = 0;
    };
    struct Account {
        QString name;
        // 64 lowercase hex digits shared by the account's devices; empty only
        // for an account stored before secrets were kept, until its first
        // credential fetch.
        QString pairingSecret;
        QMap<QString, Device> devices;
        QList<Script> scripts; // most recently written first
    };

    std::optional<VrelV2AccountSession> authorize(const Request& request) const;
    static Reply refusal(int status);
    Reply api(const Request& request);
    Reply issueCredential(const VrelV2AccountSession& session);
    Reply issueChallenge(const Request& request);
    Reply startSignIn(const Request& request);
    Reply proveSignIn(const Request& request, const char* action);
    Reply signInPage(const Request& request);
    Reply completeSignInPage(const Request& request);
    // The page refusing a missing or wrong pairing code, or any while locked.
    std::optional<Reply> refusePairingCode(const std::optional<QString>& typed);
    Account& ensureAccount(const QString& accountID, const QString& name = QString());
    const QString& accountPairingSecret(const QString& accountID);
    void storeDevice(const QString& accountID, const QString& deviceID);
    void putScript(const QString& accountID, nlohmann::json body);
    qint64 nowSeconds() const;

    const Clock& m_clock;
    CredentialMinter m_minter;
    std::shared_ptr<AccountStore> m_store;
    qint64 m_sequence = 0;

    QMap<QString, Account> m_accounts;
    QHash<QByteArray, VrelV2AccountSession> m_sessions; // by SHA-256 of the token
    std::optional<std::pair<QString, QString>> m_signInIdentity;
    struct Challenge {
        QString nonce;
        qint64 expiresAt = 0;
        QString source; // of the client that asked for it
    };
    QHash<QString, Challenge> m_challenges;
    QMap<QString, SignInAttempt> m_attempts;
    QString m_lastAttemptID;
    // Until when each could still be replayed.
    QHash<QString, qint64> m_usedRequestNonces;
    std::optional<QString> m_pairingCode;
    QList<qint64> m_wrongPairingCodes;
    qint64 m_pairingLockedUntil = 0;
    QStringList m_refusals;
    QString m_launchHost;
    std::optional<QString> m_deletionNotice;
};

} // namespace kavro::accountservice
