/*
 * Implements the account service's request handling and the model behind it. The constructor
 * rebuilds accounts, devices, live sessions and scripts from the optional store. Later model
 * changes go through helpers such as ensureAccount, storeDevice and putScript, which update the
 * in-memory maps and write the same change to the store when one exists. handle screens the route,
 * serves the two sign-in pages and passes everything else to api. In api the sign-in endpoints run
 * without a token, and every other endpoint first needs authorize to accept the bearer token,
 * looked up by its SHA-256.
 */
#include "accountservice/AccountServiceEngine.h"

#include "account/KavroBrowserSignIn.h"
#include "account/KavroScriptLibrary.h"
#include "accountservice/AccountServiceRoutes.h"
#include "accountservice/AccountStore.h"
#include "base/Crypto.h"
#include "base/Jose.h"
#include "base/Json.h"
#include "base/UuidText.h"
#include "model/KavroScriptTransfer.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>

namespace kavro::accountservice {

namespace {

// 32 random bytes give 64 lowercase hex digits.
QString newPairingSecret()
{
    return lowercaseHex(secureRandomBytes(32));
}

// This hash is the key in m_sessions and in the store, so every lookup must hash the presented
// token first.
QByteArray tokenHash(QByteArrayView token)
{
    return sha256(token);
}

} // namespace

AccountServiceEngine::AccountServiceEngine(const Clock& clock, EcPrivateKey issuer, std::shared_ptr<AccountStore> store)
    : m_clock(clock)
    , m_minter(std::move(issuer))
    , m_store(std::move(store))
    , m_launchHost(KavroBrowserSignIn::launchHost())
{
    // Without a store the model starts empty.
    if (!m_store)
        return;
    for (const AccountStore::AccountRow& row : m_store->accounts()) {
        // operator[] creates the entry; a device or script row below whose account has no account
        // row also creates one, with an empty name and secret.
        Account& account = m_accounts[row.accountID];
        account.name = row.name;
        account.pairingSecret = row.pairingSecret;
    }
    for (const AccountStore::DeviceRow& row : m_store->devices()) {
        Device& device = m_accounts[row.accountID].devices[row.deviceID];
        device.name = row.name;
        // An empty key column means the device registered without a key, matching what storeDevice
        // writes for that case.
        if (!row.publicKey.isEmpty())
            device.publicKey = EcPublicKey::fromX963(row.publicKey);
        device.revokedAt = row.revokedAt;
    }
    const qint64 now = nowSeconds();
    for (const AccountStore::SessionRow& row : m_store->sessions()) {
        // Expired sessions are removed from the store as they are read, so they never enter
        // m_sessions.
        if (row.expiresAt <= now) {
            m_store->removeSession(row.tokenHash);
            continue;
        }
        VrelV2AccountSession session;
        session.accountID = row.accountID;
        session.deviceID = row.deviceID;
        session.expiresAt = row.expiresAt;
        session.appScope = row.appScope;
        m_sessions.insert(row.tokenHash, session);
    }
    for (const AccountStore::ScriptRow& row : m_store->scripts()) {
        // Parsing with exceptions off yields a discarded value on bad text, which is_object
        // rejects, so one unreadable row is skipped rather than failing the whole load.
        nlohmann::json body = nlohmann::json::parse(row.json.toStdString(), nullptr, false);
        if (!body.is_object())
            continue;
        m_accounts[row.accountID].scripts.append({std::move(body), row.sequence});
        // m_sequence ends at the highest stored sequence, so the next putScript numbers after
        // every loaded script.
        m_sequence = std::max(m_sequence, row.sequence);
    }
}

AccountServiceEngine::~AccountServiceEngine() = default;

qint64 AccountServiceEngine::nowSeconds() const
{
    // A clock without a whole-second reading gives 0.
    return m_clock.now().wholeSecondsSince1970().value_or(0);
}

// ---- the model ---------------------------------------------------------------------

AccountServiceEngine::Account& AccountServiceEngine::ensureAccount(const QString& accountID, const QString& name)
{
    // An existing account is returned as it is; the name argument only names a newly made one.
    const auto found = m_accounts.find(accountID);
    if (found != m_accounts.end())
        return *found;
    Account account;
    account.name = name;
    account.pairingSecret = newPairingSecret();
    // The new account is written to the store before it enters the map.
    if (m_store)
        m_store->putAccount(accountID, name, account.pairingSecret);
    return *m_accounts.insert(accountID, std::move(account));
}

const QString& AccountServiceEngine::accountPairingSecret(const QString& accountID)
{
    // An unknown ID gets a default in-memory entry here, which the branch below then gives a
    // secret.
    Account& account = m_accounts[accountID];
    if (account.pairingSecret.isEmpty()) {
        // An account kept from before secrets were stored: its first fetch
        // fixes the secret for good, and it is written before it is handed out.
        const QString secret = newPairingSecret();
        if (m_store)
            m_store->setMissingPairingSecret(accountID, secret);
        account.pairingSecret = secret;
    }
    return account.pairingSecret;
}

void AccountServiceEngine::storeDevice(const QString& accountID, const QString& deviceID)
{
    if (!m_store)
        return;
    // Writes the device's whole row each time; an absent key becomes an empty byte array.
    const Device& device = m_accounts[accountID].devices[deviceID];
    m_store->putDevice({accountID, deviceID, device.name,
                        device.publicKey ? device.publicKey->x963Representation() : QByteArray(), device.revokedAt});
}

VrelV2AccountSession AccountServiceEngine::createSession(const QString& accountID, const QString& deviceID,
                                                         std::optional<qint64> expiresAt,
                                                         std::optional<QString> appScope)
{
    // A device unknown to the account is registered first, creating the account if needed, under
    // the name "Test Mac".
    if (!m_accounts.value(accountID).devices.contains(deviceID))
        registerDevice(accountID, deviceID, QStringLiteral("Test Mac"));
    VrelV2AccountSession session;
    session.accountID = accountID;
    session.deviceID = deviceID;
    session.token = lowercaseHex(secureRandomBytes(32));
    // Default expiry is one hour after now: a now of 1000 gives 4600.
    session.expiresAt = expiresAt.value_or(nowSeconds() + 3600);
    session.appScope = std::move(appScope);
    const QByteArray hash = tokenHash(session.token.toUtf8());
    if (m_store)
        m_store->putSession({hash, accountID, deviceID, session.expiresAt, session.appScope});
    // Only the returned session carries the token; the kept copy has it cleared, and authorize
    // puts the presented token back.
    VrelV2AccountSession kept = session;
    kept.token.clear();
    m_sessions.insert(hash, kept);
    return session;
}

void AccountServiceEngine::revokeToken(const QString& token)
{
    const QByteArray hash = tokenHash(token.toUtf8());
    m_sessions.remove(hash);
    if (m_store)
        m_store->removeSession(hash);
}

void AccountServiceEngine::registerDevice(const QString& accountID, const QString& deviceID, const QString& name,
                                          std::optional<EcPublicKey> publicKey)
{
    // Registering again overwrites the name but keeps an earlier key when none is given.
    Device& device = ensureAccount(accountID).devices[deviceID];
    device.name = name;
    if (publicKey)
        device.publicKey = std::move(publicKey);
    storeDevice(accountID, deviceID);
}

void AccountServiceEngine::revokeDevice(const QString& accountID, const QString& deviceID, qint64 revokedAt)
{
    // Setting revokedAt makes authorize refuse every session of this device from then on.
    ensureAccount(accountID).devices[deviceID].revokedAt = revokedAt;
    storeDevice(accountID, deviceID);
}

void AccountServiceEngine::setSignInIdentity(const QString& accountID, const QString& deviceID)
{
    m_signInIdentity = std::make_pair(accountID, deviceID);
}

QList<nlohmann::json> AccountServiceEngine::scripts(const QString& accountID) const
{
    QList<nlohmann::json> scripts;
    for (const Script& script : m_accounts.value(accountID).scripts)
        scripts.append(script.body);
    return scripts;
}

void AccountServiceEngine::setScripts(const QString& accountID, QList<nlohmann::json> scripts)
{
    Account& account = ensureAccount(accountID);
    // std::exchange empties the list in one step while the loop removes each old script's store
    // row; a body without an id is removed under the empty string.
    for (const Script& script : std::exchange(account.scripts, {})) {
        if (m_store)
            m_store->removeScript(accountID, QString::fromStdString(script.body.value("id", "")));
    }
    // Put in reverse because putScript prepends: for [A, B, C] it puts C, then B, then A, leaving
    // the list as A, B, C with A holding the highest sequence.
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
        putScript(accountID, *it);
}

void AccountServiceEngine::putScript(const QString& accountID, nlohmann::json body)
{
    Account& account = ensureAccount(accountID);
    const std::string id = body.value("id", "");
    // Any earlier script with the same id is dropped first, so an id appears at most once in the
    // list and a rewrite moves it to the front.
    account.scripts.removeIf([&](const Script& s) { return s.body.value("id", "") == id; });
    // The counter is shared by all accounts: after a write numbered 6, the next one in any account
    // is 7.
    const qint64 sequence = ++m_sequence;
    if (m_store)
        m_store->putScript({accountID, QString::fromStdString(id), QByteArray::fromStdString(body.dump()), sequence});
    account.scripts.prepend({std::move(body), sequence});
}

std::optional<QString> AccountServiceEngine::accountNamed(const QString& name) const
{
    // Accounts are scanned in QMap key order, so with two of the same name the smallest ID is
    // returned; empty names never match.
    for (auto it = m_accounts.cbegin(); it != m_accounts.cend(); ++it) {
        if (!it->name.isEmpty() && it->name == name)
            return it.key();
    }
    return std::nullopt;
}

std::optional<VrelV2AccountSession> AccountServiceEngine::authorize(const Request& request) const
{
    const std::optional<QByteArray> token = request.bearerToken();
    if (!token)
        return std::nullopt;
    const auto found = m_sessions.find(tokenHash(*token));
    // An expired session is refused here but stays in m_sessions, since this method is const.
    if (found == m_sessions.end() || found->expiresAt <= nowSeconds())
        return std::nullopt;
    const auto account = m_accounts.find(found->accountID);
    // A deleted account, or any recorded revocation time for the device, refuses the token.
    if (account == m_accounts.end() || account->devices.value(found->deviceID).revokedAt)
        return std::nullopt;
    VrelV2AccountSession session = *found;
    session.token = QString::fromUtf8(*token);
    return session;
}

Reply AccountServiceEngine::issueCredential(const VrelV2AccountSession& session)
{
    const Device device = m_accounts.value(session.accountID).devices.value(session.deviceID);
    // A device registered without a key cannot receive a credential, and the reply is 409.
    if (!device.publicKey)
        return Reply::error(409, QStringLiteral("This device has no registered key."));
    // The credentialIssuer hook, when set, replaces the minter entirely.
    const QString credential = credentialIssuer
        ? credentialIssuer(session.accountID, session.deviceID, *device.publicKey, nowSeconds())
        : m_minter.mint(
              CredentialMinter::validClaims(session.accountID, session.deviceID, *device.publicKey, nowSeconds()));
    // value_or evaluates its argument first, so the account's secret is made and stored if missing
    // even when the pairingSecret override is used.
    const QString secret = pairingSecret.value_or(accountPairingSecret(session.accountID));
    return Reply::json({{"credential", credential.toStdString()}, {"pairingSecret", secret.toStdString()}});
}

// ---- requests ----------------------------------------------------------------------

Reply AccountServiceEngine::handle(const Request& request)
{
    // 404 and 405 from the one table of routes (the server asked the same
    // of the head already).
    if (const RouteMatch match = matchRoute(request); !match.route)
        return refusal(match.status);
    // The two browser pages are compared against the request's target; every other matched route
    // is an API call.
    if (request.target == QLatin1String(kLaunchPath))
        return signInPage(request);
    if (request.target == QLatin1String(kCompletePath))
        return completeSignInPage(request);
    return api(request);
}

Reply AccountServiceEngine::api(const Request& request)
{
    const QByteArray& method = request.method;
    const QString& path = request.path;
    const qint64 now = nowSeconds();

    // Sign-in: no token.
    if (method == "POST" && path == QLatin1String("auth/challenge"))
        return issueChallenge(request);
    if (method == "POST" && path == QLatin1String("auth/kavro-web/start"))
        return startSignIn(request);
    if (method == "POST" && path == QLatin1String("auth/kavro-web/claim"))
        return proveSignIn(request, "claim");
    if (method == "POST" && path == QLatin1String("auth/kavro-web/cancel"))
        return proveSignIn(request, "cancel");

    // Everything else needs a valid token.
    const std::optional<VrelV2AccountSession> session = authorize(request);
    if (!session)
        return Reply::error(401, QStringLiteral("Sign in again."));
    // The account is present here, since authorize refuses sessions whose account is gone.
    Account& account = m_accounts[session->accountID];

    if (method == "POST" && path == QLatin1String("devices/credential"))
        return issueCredential(*session);
    if (method == "POST" && path == QLatin1String("auth/signout")) {
        // Only the presented token is revoked; the device's other sessions stay valid.
        revokeToken(session->token);
        return Reply::json({{"ok", true}});
    }
    if (method == "GET" && path == QLatin1String("auth/session")) {
        // An unset app scope is sent as an empty string.
        return Reply::json({{"accountID", session->accountID.toStdString()},
                            {"deviceID", session->deviceID.toStdString()},
                            {"appScope", session->appScope.value_or(QString()).toStdString()}});
    }
    if (method == "DELETE" && path == QLatin1String("kavro/account")) {
        // Deletion removes the stored account, the in-memory account with its devices and scripts,
        // and every session of the account, including the one making this request.
        if (m_store)
            m_store->removeAccount(session->accountID);
        m_accounts.remove(session->accountID);
        m_sessions.removeIf([&](const auto& entry) { return entry.value().accountID == session->accountID; });
        // The reply names the scope kavrovrel whatever the session's scope was, and carries the
        // notice only when one is set.
        nlohmann::json reply = {{"ok", true}, {"appScope", "kavrovrel"}};
        if (m_deletionNotice)
            reply["notice"] = m_deletionNotice->toStdString();
        return Reply::json(reply);
    }
    if (method == "GET" && path == QLatin1String("devices")) {
        nlohmann::json devices = nlohmann::json::array();
        // Devices come in QMap order by device ID; revoked_at appears only for revoked ones.
        for (auto it = account.devices.cbegin(); it != account.devices.cend(); ++it) {
            nlohmann::json device = {{"id", it.key().toStdString()}, {"name", it->name.toStdString()}};
            if (it->revokedAt)
                device["revoked_at"] = *it->revokedAt;
            devices.push_back(device);
        }
        return Reply::json({{"devices", devices}});
    }
    if (method == "GET" && path == QLatin1String("scripts")) {
        nlohmann::json scripts = nlohmann::json::array();
        for (const Script& script : account.scripts)
            scripts.push_back(script.body);
        return Reply::json({{"scripts", scripts}});
    }
    if (method == "PUT" && path == QLatin1String("scripts")) {
        nlohmann::json body = request.json();
        const auto id = stringField(body, "id");
        const auto title = stringField(body, "title");
        const auto original = stringField(body, "original");
        // The client's own rules: a title of at most 120 user-perceived
        // characters, a text that is not empty and within the script limits.
        if (!id || !isUuidText(*id) || !title || !KavroScriptLibrary::isValidTitle(*title) || !original
            || !KavroScriptTransfer::isValidScript(*original))
            return Reply::error(400, QStringLiteral("The script is not valid."));
        // The stored body is rebuilt from the checked fields, so anything else the client sent is
        // dropped, and updated_at takes the server's time in seconds.
        nlohmann::json stored = {{"id", id->toStdString()},
                                 {"title", title->toStdString()},
                                 {"original", original->toStdString()},
                                 {"updated_at", now}};
        putScript(session->accountID, std::move(stored));
        return Reply::json({{"ok", true}});
    }
    if (method == "DELETE" && path.startsWith(QLatin1String("scripts/"))) {
        // mid(8) is what follows the eight characters of "scripts/", percent-decoded before the
        // UUID check.
        const QString id = QUrl::fromPercentEncoding(path.mid(8).toLatin1());
        if (!isUuidText(id))
            return Reply::error(400, QStringLiteral("The script is not valid."));
        const std::string key = id.toStdString();
        const qsizetype removed =
            account.scripts.removeIf([&](const Script& s) { return s.body.value("id", "") == key; });
        // Deleting an unknown id still answers ok, so a repeated delete gets the same reply; the
        // store is touched only when something was removed.
        if (removed > 0 && m_store)
            m_store->removeScript(session->accountID, id);
        return Reply::json({{"ok", true}});
    }
    if (method == "POST" && path == QLatin1String("edit/script-judgments")) {
        if (judge)
            return judge(request);
        return Reply::error(503, QStringLiteral("Wording judgement is not available from this account service."));
    }
    // Any other authorized method and path answers 404.
    return Reply::error(404, QStringLiteral("Not found."));
}

} // namespace kavro::accountservice
