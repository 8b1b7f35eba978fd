/*
 * Runs the client side of the account service. It keeps the signed-in session in the secret store,
 * sends HTTPS requests with the session's bearer token, and drives browser sign-in, sign-out and
 * account deletion. Every request passes through send, which takes a snapshot of the session and
 * rejects the reply if the session changed meanwhile. Sign-in, sign-out and deletion share
 * m_identityMutationInProgress, so only one of them runs at a time. Each coroutine holds a
 * QPointer to the object and stops touching members once it is gone.
 */
#include "account/VrelV2Account.h"

#include "account/AccountBuildSettings.h"
#include "account/AccountHttpsExchange.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/CancellationToken.h"
#include "base/Crypto.h"
#include "base/UuidText.h"
#include "platform/AccountKey.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"

#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslSocket>

#include <algorithm>
#include <cmath>
#include <exception>

namespace kavro {

VrelV2Account::VrelV2Account(SecretStore& secrets, SettingsStore& settings, const Clock& clock, Options options,
                             QObject* parent)
    : QObject(parent)
    , m_secrets(secrets)
    , m_settings(settings)
    , m_clock(clock)
    , m_baseURL(std::move(options.baseURL))
    , m_sslConfiguration(std::move(options.sslConfiguration))
    , m_service(std::move(options.keychainService))
    , m_issuerKey(std::move(options.issuerKey))
{
    // This runs synchronously in the constructor, so session() is already settled when the first
    // caller reads it.
    restoreSession();
}

VrelV2Account::VrelV2Account(SecretStore& secrets, SettingsStore& settings, const Clock& clock, QObject* parent)
    : VrelV2Account(secrets, settings, clock, Options {}, parent)
{
}

VrelV2Account::~VrelV2Account() = default;

std::optional<QUrl> VrelV2Account::configuredBaseURL()
{
    // The environment variable overrides the built-in KAVRO_API_URL. When both are empty, no
    // service is configured, and send then fails every call as unavailable.
    QString text = qEnvironmentVariable("KAVRO_VREL_API_URL");
    if (text.isEmpty())
        text = QString::fromUtf8(KAVRO_API_URL);
    if (text.isEmpty())
        return std::nullopt;
    // StrictMode rejects malformed text instead of repairing it; the https scheme is checked
    // later, in send.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

std::optional<QSslConfiguration> VrelV2Account::configuredSslConfiguration()
{
    const QString path = qEnvironmentVariable(kCaFileEnvironmentVariable);
    if (path.isEmpty())
        return std::nullopt;
    const QList<QSslCertificate> authorities = QSslCertificate::fromPath(path, QSsl::Pem);
    // A path that is set but unusable is an error, rather than a silent fallback to the default
    // authorities.
    if (authorities.isEmpty())
        throw Error(QStringLiteral("The account service's certificate authority file %1 (%2) cannot be read or holds no certificate.")
                        .arg(path, QLatin1String(kCaFileEnvironmentVariable)),
                    QStringLiteral("VrelV2Account.CaFile"));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The file's certificates replace the default authorities, so only servers chained to them are
    // accepted.
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

void VrelV2Account::restoreSession()
{
    try {
        const QByteArray bytes = readKeychain(QString::fromLatin1(kSessionItem));
        Session stored = JsonReader::decode<Session>(bytes);
        // An expired stored session is not kept: control falls through to forgetSessionItems, the
        // same as for a missing or corrupt item.
        if (stored.isValid(m_clock.now())) {
            m_session = std::move(stored);
            return;
        }
    } catch (const std::exception&) {
        // Absent, unreadable or undecodable: start signed out below.
    }
    forgetSessionItems();
}

void VrelV2Account::forgetSessionItems() noexcept
{
    // This removes the session, the device credential and the connection material, but not the
    // device signing key; only deleteAccount also removes that key.
    deleteKeychain(QString::fromLatin1(kSessionItem));
    deleteKeychain(QString::fromLatin1(kDeviceCredentialItem));
    deleteKeychain(QString::fromLatin1(kConnectionMaterialItem));
}

bool VrelV2Account::hasValidSession() const
{
    return m_session && m_session->isValid(m_clock.now());
}

void VrelV2Account::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    emit changed();
}

void VrelV2Account::setDeletionNotice(std::optional<QString> notice)
{
    m_deletionNotice = std::move(notice);
    emit changed();
}

void VrelV2Account::publishSession(std::optional<Session> session)
{
    m_session = std::move(session);
    emit changed();
}

// ---- secret store -----------------------------------------------------------

QByteArray VrelV2Account::readKeychain(const QString& name)
{
    std::optional<QByteArray> bytes;
    try {
        bytes = m_secrets.read(m_service, name);
    } catch (const SecretStoreError& error) {
        throw AccountError::keychain(error.status());
    }
    // Store failures and a missing item both become AccountError::keychain, the latter with
    // kKeychainItemNotFound as its status, so callers handle one error type.
    if (!bytes)
        throw AccountError::keychain(kKeychainItemNotFound);
    return *bytes;
}

void VrelV2Account::writeKeychain(const QByteArray& bytes, const QString& name)
{
    try {
        m_secrets.write(m_service, name, bytes);
    } catch (const SecretStoreError& error) {
        throw AccountError::keychain(error.status());
    }
}

void VrelV2Account::deleteKeychain(const QString& name) noexcept
{
    try {
        m_secrets.remove(m_service, name);
    } catch (...) {
        // A failed removal counts as done: callers go on with the next item.
    }
}

// ---- requests -------------------------------------------------------------------

QCoro::Task<VrelV2Account::Reply> VrelV2Account::send(Call call)
{
    // No base URL, or one that is not https, fails before any network use.
    if (!m_baseURL || m_baseURL->scheme() != QLatin1String("https"))
        throw AccountError::unavailable();

    std::optional<Session> snapshot;
    if (call.authorized) {
        // Expiry is checked against the clock here; the mere presence of m_session is not enough.
        if (!hasValidSession())
            throw AccountError::server(QString::fromLatin1(AccountText::sessionExpired));
        // The reply is checked against this snapshot after the await, so a sign-in, sign-out or
        // token change in between makes the call fail.
        snapshot = m_session;
    }

    QUrl url = *m_baseURL;
    QString path = url.path(QUrl::FullyEncoded);
    // Example: a base path /api with the call path scripts gives /api/scripts; without the added
    // slash the call path would be joined onto the last base segment.
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    path += call.path;
    url.setPath(path, QUrl::TolerantMode);

    AccountHttpsExchange::Request request;
    request.method = call.method;
    request.url = url;
    request.timeout = call.timeout;
    request.replyLimit = call.replyLimit;
    request.sslConfiguration = m_sslConfiguration;
    if (snapshot)
        request.headers.append({QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + snapshot->token.toUtf8()});
    if (call.body) {
        request.headers.append({QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")});
        request.body = std::move(call.body);
    }

    // Every request goes out on a connection of its own and is written once:
    // a connection that ends early fails the call and is never retried, so a
    // sign-out or a deletion reaches the service at most once. No redirect is
    // followed (a 3xx is a failed status) and nothing is cached.
    QPointer<VrelV2Account> self(this);
    ++m_requestsInFlight;
    // The guard decrements the in-flight count on every exit, including a throw from the exchange,
    // but only while the account object still exists.
    const auto ended = qScopeGuard([self] {
        if (self)
            --self->m_requestsInFlight;
    });
    QCoro::Task<AccountHttpsExchange::Response> exchange = AccountHttpsExchange::send(std::move(request));
    AccountHttpsExchange::Response response = co_await std::move(exchange);
    // If the object was destroyed during the exchange, the caller gets a cancellation instead of a
    // reply.
    if (!self)
        throw CancellationError();

    if (snapshot)
        requireSameSession(*snapshot);
    co_return Reply { response.status, std::move(response.body) };
}

void VrelV2Account::throwIfFailed(const Reply& reply, const QString& fallback)
{
    // Any 2xx passes; every other status, 3xx included, throws.
    if (reply.status >= 200 && reply.status <= 299)
        return;
    QString message = fallback;
    try {
        const nlohmann::json body = JsonReader::parse(reply.body);
        if (body.is_object()) {
            // The "error" text is used only when every value of the object is a string. {"error":
            // "Not found"} gives that sentence, while {"error": "x", "code": 4} or a body that is
            // not an object keeps the fallback.
            bool allTexts = true;
            for (const auto& [key, value] : body.items()) {
                if (!value.is_string()) {
                    allTexts = false;
                    break;
                }
            }
            const auto error = body.find("error");
            if (allTexts && error != body.end())
                message = QString::fromStdString(error->get<std::string>());
        }
    } catch (const DecodingError&) {
        // Not JSON: the fallback sentence.
    }
    throw AccountError::server(message);
}

QCoro::Task<QByteArray> VrelV2Account::requestBody(Call call)
{
    QCoro::Task<Reply> pending = send(std::move(call));
    const Reply reply = co_await std::move(pending);
    throwIfFailed(reply, QString::fromLatin1(AccountText::requestFailed));
    co_return reply.body;
}

QCoro::Task<QByteArray> VrelV2Account::postJSONData(QString path, QByteArray jsonBody, double timeout)
{
    // The call is authorized and uses the larger kPostJSONReplyLimit; the body goes out as given,
    // without being re-encoded.
    Call call { std::move(path), QByteArrayLiteral("POST"), std::move(jsonBody), timeout, kPostJSONReplyLimit, true };
    QCoro::Task<QByteArray> pending = requestBody(std::move(call));
    co_return co_await std::move(pending);
}

QCoro::Task<VrelV2Account::Challenge> VrelV2Account::requestChallenge()
{
    QPointer<VrelV2Account> self(this);
    QCoro::Task<Challenge> pending =
        request<Challenge>(QStringLiteral("auth/challenge"), QByteArrayLiteral("POST"), QMap<QString, QString>(),
                           kRequestTimeout, false);
    Challenge challenge = co_await std::move(pending);
    if (!self)
        throw CancellationError();
    const std::optional<qint64> now = m_clock.now().wholeSecondsSince1970();
    // The challenge is accepted only with an id and nonce in UUID form and an expiry still ahead.
    // A clock that cannot give whole seconds also rejects it.
    if (!isUuidText(challenge.id) || !isUuidText(challenge.nonce)
        || !now || challenge.expiresAt <= *now)
        throw AccountError::invalidResponse();
    co_return challenge;
}

void VrelV2Account::requireSameSession(const Session& snapshot) const
{
    // Account, device and token must all match, so even a new token for the same account counts as
    // a changed session.
    if (m_session && m_session->accountID == snapshot.accountID && m_session->deviceID == snapshot.deviceID
        && m_session->token == snapshot.token)
        return;
    throw AccountError::server(QString::fromLatin1(AccountText::sessionChanged));
}

bool VrelV2Account::expireSessionIfNeeded(bool recordingActive)
{
    // Returns false only when there is no session or it is still valid. True means it has expired,
    // whether or not it was cleared.
    if (!m_session || m_session->isValid(m_clock.now()))
        return false;
    // During sign-in, sign-out or deletion, the expired session is left for that operation to
    // settle.
    if (m_identityMutationInProgress)
        return true;
    // While recording, the session is kept; only a message asks the user to finish recording
    // first, and a later call clears it.
    if (recordingActive) {
        setErrorMessage(QString::fromLatin1(AccountText::finishRecording));
        return true;
    }
    forgetSessionItems();
    m_session.reset();
    // The message is assigned directly, so that one changed() covers both the session reset and
    // the message.
    m_errorMessage = QString::fromLatin1(AccountText::sessionExpired);
    emit changed();
    return true;
}

std::optional<QString> VrelV2Account::scriptPath(const QString& scriptID)
{
    // Only UUID text becomes a path segment.
    if (!isUuidText(scriptID))
        return std::nullopt;
    return QStringLiteral("scripts/") + QString::fromLatin1(QUrl::toPercentEncoding(scriptID));
}

// ---- device key, device credential and connection material -----------------------

const VrelV2Account::Session& VrelV2Account::sessionForDevices() const
{
    if (!m_session)
        throw AccountError::server(QString::fromLatin1(AccountText::signInToConnect));
    return *m_session;
}

EcPrivateKey VrelV2Account::deviceSigningKey()
{
    const QString item = QString::fromLatin1(kDeviceKeyItem);
    std::optional<QByteArray> stored;
    try {
        stored = m_secrets.read(m_service, item);
    } catch (const SecretStoreError& error) {
        // A store that cannot answer now may still hold the key: never replace it then.
        throw AccountError::keychain(error.status());
    }
    // A stored key is reused. Only a store that answers with no item leads to a new key, which is
    // written back before it is returned.
    if (stored) {
        const SecretBytesGuard wipe(*stored);
        return EcPrivateKey::fromRaw(*stored);
    }
    EcPrivateKey created = EcPrivateKey::generate();
    QByteArray raw = created.rawRepresentation();
    const SecretBytesGuard wipe(raw);
    // If the write fails, the keychain error propagates and the new key is not returned.
    writeKeychain(raw, item);
    return created;
}

QCoro::Task<QString> VrelV2Account::fetchDeviceCredential()
{
    QPointer<VrelV2Account> self(this);
    QCoro::Task<DeviceCredentialResponse> pending = request<DeviceCredentialResponse>(
        QStringLiteral("devices/credential"), QByteArrayLiteral("POST"), QMap<QString, QString>(), kRequestTimeout,
        true);
    const DeviceCredentialResponse response = co_await std::move(pending);
    if (!self)
        throw CancellationError();

    // The session is read after the await, so the credential is checked against the session
    // current now.
    const Session& session = sessionForDevices();
    const VrelV2DeviceCredential claims =
        VrelV2DeviceTrust::verifyCredential(response.credential, session.accountID, m_clock.now(), issuerKey());
    if (claims.deviceID != session.deviceID)
        throw AccountError::invalidResponse();
    // The pairing secret must be SHA-256 hex, in either letter case, before anything is stored.
    if (!isSHA256Hex(response.pairingSecret, HexLetters::eitherCase))
        throw AccountError::invalidResponse();

    // The material is written before the credential item; deviceCredential later requires both to
    // hold the same credential.
    writeKeychain(JsonWriter::encode(response), QString::fromLatin1(kConnectionMaterialItem));
    writeKeychain(response.credential.toUtf8(), QString::fromLatin1(kDeviceCredentialItem));
    co_return response.credential;
}

QString VrelV2Account::loadDeviceCredential()
{
    const Session session = sessionForDevices();
    const QByteArray bytes = readKeychain(QString::fromLatin1(kDeviceCredentialItem));
    // Invalid UTF-8 becomes U+FFFD and then fails verification.
    const QString credential = QString::fromUtf8(bytes);
    const VrelV2DeviceCredential claims =
        VrelV2DeviceTrust::verifyCredential(credential, session.accountID, m_clock.now(), issuerKey());
    if (claims.deviceID != session.deviceID)
        throw AccountError::invalidResponse();
    return credential;
}

QCoro::Task<VrelV2Account::DeviceCredentialResponse> VrelV2Account::deviceCredential()
{
    QPointer<VrelV2Account> self(this);
    bool unreachable = false;
    try {
        QCoro::Task<QString> pending = fetchDeviceCredential();
        co_await std::move(pending);
    } catch (const TransportError&) {
        // Only a service that cannot be reached falls back to the stored material.
        unreachable = true;
    }
    if (!self)
        throw CancellationError();
    // When the service is unreachable, the stored credential is verified first, so a stale or
    // missing item fails with its own error before the material is read.
    if (unreachable)
        loadDeviceCredential();

    const DeviceCredentialResponse material = JsonReader::decode<DeviceCredentialResponse>(
        readKeychain(QString::fromLatin1(kConnectionMaterialItem)));
    const QString credential = loadDeviceCredential();
    // This catches a material item and a credential item that were written by different fetches.
    if (credential != material.credential)
        throw AccountError::invalidResponse();
    co_return material;
}

QByteArray VrelV2Account::signAccountProof(const QString& receiver, const QByteArray& senderNonce,
                                           const QByteArray& receiverNonce)
{
    const Session session = sessionForDevices();
    // The key is read directly and never generated here, so signing without a stored key fails
    // with the keychain error.
    QByteArray raw = readKeychain(QString::fromLatin1(kDeviceKeyItem));
    const SecretBytesGuard wipe(raw);
    const EcPrivateKey key = EcPrivateKey::fromRaw(raw);
    const QByteArray transcript =
        VrelV2DeviceTrust::accountProofTranscript(session.deviceID, receiver, senderNonce, receiverNonce);
    return key.sign(transcript);
}

// ---- sign-out and deletion ---------------------------------------------------------

QCoro::Task<void> VrelV2Account::signOut()
{
    // Only one identity change runs at a time; a second request is refused, not queued.
    if (m_identityMutationInProgress)
        throw AccountError::server(QString::fromLatin1(AccountText::waitForAccountChange));
    m_identityMutationInProgress = true;

    QPointer<VrelV2Account> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<QMap<QString, bool>> pending = request<QMap<QString, bool>>(
            QStringLiteral("auth/signout"), QByteArrayLiteral("POST"), QMap<QString, QString>(), kRequestTimeout, true);
        co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    // Local sign-out happens whether or not the service answered. The service's failure is
    // rethrown afterwards for the caller to show.
    if (self) {
        m_identityMutationInProgress = false;
        forgetSessionItems();
        m_session.reset();
        emit changed();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> VrelV2Account::deleteAccount()
{
    if (m_identityMutationInProgress)
        throw AccountError::server(QString::fromLatin1(AccountText::waitForAccountChange));
    if (!hasValidSession())
        throw AccountError::server(QString::fromLatin1(AccountText::signInBeforeDeleting));
    // The session is copied so that the scope check compares against the session the deletion
    // started with.
    const Session session = *m_session;

    m_identityMutationInProgress = true;
    m_isDeletingAccount = true;
    emit changed();

    QPointer<VrelV2Account> self(this);
    // Clears both flags on every way out that does not finish the deletion.
    auto endFailed = [self] {
        if (!self)
            return;
        self->m_identityMutationInProgress = false;
        self->m_isDeletingAccount = false;
        emit self->changed();
    };

    Deletion deletion;
    try {
        QCoro::Task<Scope> scopeTask =
            request<Scope>(QStringLiteral("auth/session"), QByteArrayLiteral("GET"), std::nullopt, kRequestTimeout, true);
        const Scope scope = co_await std::move(scopeTask);
        if (!self)
            throw CancellationError();
        // The service must confirm this app's scope, the same account and the same device before
        // the DELETE request is sent.
        if (scope.appScope != QLatin1String(kKavroAppScope) || scope.accountID != session.accountID
            || scope.deviceID != session.deviceID)
            throw AccountError::server(QString::fromLatin1(AccountText::deletionNotConfirmed));

        QCoro::Task<Deletion> deletionTask = request<Deletion>(
            QStringLiteral("kavro/account"), QByteArrayLiteral("DELETE"), std::nullopt, kRequestTimeout, true);
        deletion = co_await std::move(deletionTask);
        if (!self)
            throw CancellationError();
        // A reply without ok, or with another scope, counts as not deleted, and the local data
        // stays.
        if (!deletion.ok || deletion.appScope != QLatin1String(kKavroAppScope))
            throw AccountError::invalidResponse();
    } catch (...) {
        endFailed();
        throw;
    }

    // Only after confirmation are the local settings, the stored items and the device key removed.
    m_deletionNotice = deletion.notice ? *deletion.notice : QString::fromLatin1(AccountText::accountDeleted);
    wipeLocalAccountData(session.accountID, m_settings);
    forgetSessionItems();
    deleteKeychain(QString::fromLatin1(kDeviceKeyItem));
    m_session.reset();
    m_identityMutationInProgress = false;
    m_isDeletingAccount = false;
    emit changed();
}

void VrelV2Account::wipeLocalAccountData(const QString& accountID, SettingsStore& store)
{
    const QString key = accountKey(accountID);
    // These keys end exactly in accountKey(accountID); the export and camera selection keys below
    // are matched by prefix instead.
    static const char* const kExactPrefixes[] = {
        "KavroVrel.scripts.",         "KavroVrel.prompter.",           "KavroVrel.prompterDevice.",
        "KavroVrel.cameraOrientation.", "KavroVrel.cameraPreferences.", "KavroVrel.recordingPreferences.",
        "KavroVrel.editPreferences.",
    };
    for (const char* prefix : kExactPrefixes)
        store.remove(QString::fromLatin1(prefix) + key);

    const QString exportPrefix = QStringLiteral("KavroVrel.export.") + key + QLatin1Char('.');
    for (const QString& stored : store.keys()) {
        if (stored.startsWith(exportPrefix))
            store.remove(stored);
    }
    // Camera selection keys use the raw account identifier, not accountKey, unlike the keys above.
    const QString selectionPrefix = QStringLiteral("KavroVrel.cameraSelection.") + accountID + QLatin1Char('.');
    for (const QString& stored : store.keys()) {
        if (stored.startsWith(selectionPrefix))
            store.remove(stored);
    }
}

// ---- browser sign-in -------------------------------------------------------------

double VrelV2Account::checkSignInGate(const QUuid& operation, const CancellationToken& cancellation) const
{
    // This runs after each await of the sign-in. It checks for cancellation, a gate that no longer
    // admits this operation, a session that appeared meanwhile, and the deadline. The returned
    // deadline bounds the browser step.
    cancellation.throwIfCancelled();
    if (!m_browserSignInGate.admits(operation))
        throw CancellationError();
    if (m_session)
        throw CancellationError();
    const double now = m_clock.now().timeIntervalSince1970();
    // A non-finite clock or a deadline already reached both end the attempt as expired; the
    // negated comparison also rejects a NaN deadline.
    if (!std::isfinite(now) || !(m_browserSignInGate.deadline > now))
        throw AccountError::server(QString::fromLatin1(AccountText::signInExpired));
    return m_browserSignInGate.deadline;
}

QCoro::Task<QByteArray> VrelV2Account::postBrowserSignInData(QString action, QByteArray jsonBody)
{
    Call call { QStringLiteral("auth/kavro-web/") + action, QByteArrayLiteral("POST"), std::move(jsonBody),
                kSignInTimeout, kSignInReplyLimit, false };
    QCoro::Task<Reply> pending = send(std::move(call));
    const Reply reply = co_await std::move(pending);
    throwIfFailed(reply, QString::fromLatin1(AccountText::signInRequestFailed));
    co_return reply.body;
}

QCoro::Task<void> VrelV2Account::cancelBrowserSignIn(KavroBrowserSignIn::Attempt attempt, EcPrivateKey key)
{
    try {
        const KavroBrowserSignIn::ProofRequest proof = KavroBrowserSignIn::signedProof(
            KavroBrowserSignIn::ProofAction::cancel, attempt, key, std::nullopt, m_clock.now());
        QCoro::Task<QByteArray> pending = postBrowserSignInData(QStringLiteral("cancel"), JsonWriter::encode(proof));
        co_await std::move(pending);
    } catch (...) {
        // The answer and any failure are of no use: the attempt ends here either way.
    }
}

QCoro::Task<void> VrelV2Account::signInWithBrowser(QString deviceName, Authorize authorize,
                                                   CancellationToken cancellation)
{
    using namespace KavroBrowserSignIn;
    // A signed-in account must sign out first, and a running identity change blocks too.
    if (m_identityMutationInProgress || m_session)
        throw AccountError::server(QString::fromLatin1(AccountText::waitForAccountChange));
    m_identityMutationInProgress = true;
    const QUuid operation = QUuid::createUuid();
    // The gate records this operation's id and an absolute deadline kSignInDeadline seconds from
    // now. checkSignInGate cancels this attempt once the gate no longer admits that id.
    m_browserSignInGate = Gate { operation, m_clock.now().timeIntervalSince1970() + kSignInDeadline };

    QPointer<VrelV2Account> self(this);
    // Whole seconds of the wall clock, for the attempt's expiry checks.
    auto nowSeconds = [this] {
        const std::optional<qint64> seconds = m_clock.now().wholeSecondsSince1970();
        if (!seconds)
            throw AccountError::server(QString::fromLatin1(AccountText::signInExpired));
        return *seconds;
    };
    std::optional<Attempt> attempt; // set once the service opened the attempt
    std::optional<EcPrivateKey> key;
    std::exception_ptr failure;
    try {
        QCoro::Task<Challenge> challengeTask = requestChallenge();
        const Challenge challenge = co_await std::move(challengeTask);
        if (!self)
            throw CancellationError();
        checkSignInGate(operation, cancellation);

        // The key is obtained only after the challenge passed the gate, so an attempt cancelled
        // before that point creates no key.
        key = deviceSigningKey();
        const StartRequest start = signedStart(challenge.id, challenge.nonce, deviceName, *key);
        QCoro::Task<Attempt> startTask = postBrowserSignIn<Attempt>(QStringLiteral("start"), start);
        Attempt opened = co_await std::move(startTask);
        if (!self)
            throw CancellationError();
        attempt = std::move(opened);
        const double deadline = checkSignInGate(operation, cancellation);

        const QUrl launchURL = validateLaunchURL(*attempt, nowSeconds());
        // The browser step gets the earlier of the local deadline and the service's attempt
        // expiry.
        QCoro::Task<QString> browser = authorize(launchURL, std::min(deadline, double(attempt->expiresAt)));
        const QString callbackURL = co_await std::move(browser);
        if (!self)
            throw CancellationError();
        checkSignInGate(operation, cancellation);

        const QString returnNonce = parseCallback(callbackURL, *attempt, nowSeconds());
        const ProofRequest claim = signedProof(ProofAction::claim, *attempt, *key, returnNonce, m_clock.now());
        Session session;
        // Any claim failure other than cancellation becomes the single sign-in-not-finished
        // sentence, hiding transport and status details.
        try {
            QCoro::Task<Session> claimTask = postBrowserSignIn<Session>(QStringLiteral("claim"), claim);
            session = co_await std::move(claimTask);
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            throw AccountError::server(QString::fromLatin1(AccountText::signInNotFinished));
        }
        if (!self)
            throw CancellationError();
        checkSignInGate(operation, cancellation);

        // The session is stored only if it is for this app and still valid by the local clock.
        if (session.appScope != QString::fromLatin1(kKavroAppScope) || !session.isValid(m_clock.now()))
            throw AccountError::invalidResponse();
        writeKeychain(JsonWriter::encode(session), QString::fromLatin1(kSessionItem));
        // The credential and connection material of an earlier session are dropped, so the new
        // session fetches its own.
        deleteKeychain(QString::fromLatin1(kDeviceCredentialItem));
        deleteKeychain(QString::fromLatin1(kConnectionMaterialItem));
        m_deletionNotice.reset();
        m_session = std::move(session);
        m_browserSignInGate.clear(operation);
        m_identityMutationInProgress = false;
        emit changed();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // If the object was destroyed during the attempt, the raw failure is rethrown without any
    // cleanup.
    if (!self)
        std::rethrow_exception(failure);
    // The service holds the attempt open: tell it to cancel, without making
    // the user wait for that.
    if (attempt && key)
        cancelBrowserSignIn(*attempt, *key);
    m_browserSignInGate.clear(operation);
    m_identityMutationInProgress = false;

    // A cancellation requested by the caller wins over whatever error ended the attempt.
    cancellation.throwIfCancelled();
    try {
        // Transport and decoding failures become account errors with a user-facing sentence; any
        // other exception passes out unchanged.
        std::rethrow_exception(failure);
    } catch (const TransportError&) {
        throw AccountError::server(QString::fromLatin1(AccountText::serviceUnreachable));
    } catch (const DecodingError&) {
        throw AccountError::invalidResponse();
    }
}

} // namespace kavro
