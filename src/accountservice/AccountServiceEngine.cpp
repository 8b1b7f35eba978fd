#include "accountservice/AccountServiceEngine.h"

#include "account/KavroBrowserSignIn.h"
#include "accountservice/AccountStore.h"
#include "base/Crypto.h"
#include "base/Jose.h"
#include "base/Json.h"
#include "base/UuidText.h"

#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>

namespace kavro::accountservice {

namespace {

// Longest title and text of a stored script, in characters (the client's own caps).
constexpr qsizetype kMaxScriptTitle = 120;
constexpr qsizetype kMaxScriptText = 40'000;

QString randomUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString newPairingSecret()
{
    return lowercaseHex(secureRandomBytes(32));
}

QByteArray tokenHash(QByteArrayView token)
{
    return sha256(token);
}

std::optional<QString> text(const nlohmann::json& body, const char* key)
{
    if (!body.is_object() || !body.contains(key) || !body[key].is_string())
        return std::nullopt;
    return QString::fromStdString(body[key].get<std::string>());
}

bool verifies(const EcPublicKey& key, const QString& signature, const std::string& statement)
{
    const std::optional<QByteArray> raw = base64UrlDecode(signature.toLatin1());
    if (!raw || raw->size() != kP256RawSignatureSize || signature.size() != 86)
        return false;
    return key.isValidSignature(*raw, QByteArray::fromStdString(statement));
}

QString page(const QString& title, const QString& content)
{
    return QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width\"><title>%1</title>"
                          "<style>body{font-family:sans-serif;max-width:28em;margin:4em auto;padding:0 1em}"
                          "input,button{font-size:1em;padding:.4em}</style></head>\n<body>\n<h1>%1</h1>\n%2\n</body></html>\n")
        .arg(escapeHtml(title), content);
}

} // namespace

AccountServiceEngine::AccountServiceEngine(const Clock& clock, EcPrivateKey issuer, std::shared_ptr<AccountStore> store)
    : m_clock(clock)
    , m_minter(std::move(issuer))
    , m_store(std::move(store))
    , m_launchHost(KavroBrowserSignIn::launchHost())
{
    if (!m_store)
        return;
    for (const AccountStore::AccountRow& row : m_store->accounts()) {
        Account& account = m_accounts[row.accountID];
        account.name = row.name;
        account.pairingSecret = row.pairingSecret;
    }
    for (const AccountStore::DeviceRow& row : m_store->devices()) {
        Device& device = m_accounts[row.accountID].devices[row.deviceID];
        device.name = row.name;
        if (!row.publicKey.isEmpty())
            device.publicKey = EcPublicKey::fromX963(row.publicKey);
        device.revokedAt = row.revokedAt;
    }
    const qint64 now = nowSeconds();
    for (const AccountStore::SessionRow& row : m_store->sessions()) {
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
        nlohmann::json body = nlohmann::json::parse(row.json.toStdString(), nullptr, false);
        if (!body.is_object())
            continue;
        m_accounts[row.accountID].scripts.append({std::move(body), row.sequence});
        m_sequence = std::max(m_sequence, row.sequence);
    }
}

AccountServiceEngine::~AccountServiceEngine() = default;

qint64 AccountServiceEngine::nowSeconds() const
{
    return m_clock.now().wholeSecondsSince1970().value_or(0);
}

// ---- the model ---------------------------------------------------------------------

AccountServiceEngine::Account& AccountServiceEngine::ensureAccount(const QString& accountID, const QString& name)
{
    const auto found = m_accounts.find(accountID);
    if (found != m_accounts.end())
        return *found;
    Account account;
    account.name = name;
    account.pairingSecret = newPairingSecret();
    if (m_store)
        m_store->putAccount(accountID, name, account.pairingSecret);
    return *m_accounts.insert(accountID, std::move(account));
}

const QString& AccountServiceEngine::accountPairingSecret(const QString& accountID)
{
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
    const Device& device = m_accounts[accountID].devices[deviceID];
    m_store->putDevice({accountID, deviceID, device.name,
                        device.publicKey ? device.publicKey->x963Representation() : QByteArray(), device.revokedAt});
}

VrelV2AccountSession AccountServiceEngine::createSession(const QString& accountID, const QString& deviceID,
                                                         std::optional<qint64> expiresAt,
                                                         std::optional<QString> appScope)
{
    if (!m_accounts.value(accountID).devices.contains(deviceID))
        registerDevice(accountID, deviceID, QStringLiteral("Test Mac"));
    VrelV2AccountSession session;
    session.accountID = accountID;
    session.deviceID = deviceID;
    session.token = lowercaseHex(secureRandomBytes(32));
    session.expiresAt = expiresAt.value_or(nowSeconds() + 3600);
    session.appScope = std::move(appScope);
    const QByteArray hash = tokenHash(session.token.toUtf8());
    if (m_store)
        m_store->putSession({hash, accountID, deviceID, session.expiresAt, session.appScope});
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
    Device& device = ensureAccount(accountID).devices[deviceID];
    device.name = name;
    if (publicKey)
        device.publicKey = std::move(publicKey);
    storeDevice(accountID, deviceID);
}

void AccountServiceEngine::revokeDevice(const QString& accountID, const QString& deviceID, qint64 revokedAt)
{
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
    for (const Script& script : std::exchange(account.scripts, {})) {
        if (m_store)
            m_store->removeScript(accountID, QString::fromStdString(script.body.value("id", "")));
    }
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it)
        putScript(accountID, *it);
}

void AccountServiceEngine::putScript(const QString& accountID, nlohmann::json body)
{
    Account& account = ensureAccount(accountID);
    const std::string id = body.value("id", "");
    account.scripts.removeIf([&](const Script& s) { return s.body.value("id", "") == id; });
    const qint64 sequence = ++m_sequence;
    if (m_store)
        m_store->putScript({accountID, QString::fromStdString(id), QByteArray::fromStdString(body.dump()), sequence});
    account.scripts.prepend({std::move(body), sequence});
}

std::optional<QString> AccountServiceEngine::accountNamed(const QString& name) const
{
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
    if (found == m_sessions.end() || found->expiresAt <= nowSeconds())
        return std::nullopt;
    const auto account = m_accounts.find(found->accountID);
    if (account == m_accounts.end() || account->devices.value(found->deviceID).revokedAt)
        return std::nullopt;
    VrelV2AccountSession session = *found;
    session.token = QString::fromUtf8(*token);
    return session;
}

Reply AccountServiceEngine::issueCredential(const VrelV2AccountSession& session)
{
    const Device device = m_accounts.value(session.accountID).devices.value(session.deviceID);
    if (!device.publicKey)
        return Reply::error(409, QStringLiteral("This device has no registered key."));
    const QString credential = credentialIssuer
        ? credentialIssuer(session.accountID, session.deviceID, *device.publicKey, nowSeconds())
        : m_minter.mint(
              CredentialMinter::validClaims(session.accountID, session.deviceID, *device.publicKey, nowSeconds()));
    const QString secret = pairingSecret.value_or(accountPairingSecret(session.accountID));
    return Reply::json({{"credential", credential.toStdString()}, {"pairingSecret", secret.toStdString()}});
}

// ---- requests ----------------------------------------------------------------------

Reply AccountServiceEngine::handle(const Request& request)
{
    if (request.target == QLatin1String(kLaunchPath)) {
        if (request.method != "GET")
            return Reply::error(405, QStringLiteral("Not allowed."));
        return signInPage(request);
    }
    if (request.target == QLatin1String(kCompletePath)) {
        if (request.method != "POST")
            return Reply::error(405, QStringLiteral("Not allowed."));
        return completeSignInPage(request);
    }
    if (request.path.isEmpty())
        return Reply::error(404, QStringLiteral("Not found."));
    return api(request);
}

Reply AccountServiceEngine::api(const Request& request)
{
    const QByteArray& method = request.method;
    const QString& path = request.path;
    const qint64 now = nowSeconds();

    // Sign-in: no token.
    if (method == "POST" && path == QLatin1String("auth/challenge")) {
        // Expired challenges are dropped so unused ones cannot pile up.
        for (auto it = m_challenges.begin(); it != m_challenges.end();) {
            if (*it <= now) {
                m_challengeNonces.remove(it.key());
                it = m_challenges.erase(it);
            } else {
                ++it;
            }
        }
        const QString id = randomUuid();
        const QString nonce = randomUuid();
        m_challenges.insert(id, now + 300);
        m_challengeNonces.insert(id, nonce);
        return Reply::json({{"id", id.toStdString()}, {"nonce", nonce.toStdString()}, {"expiresAt", now + 300}});
    }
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
    Account& account = m_accounts[session->accountID];

    if (method == "POST" && path == QLatin1String("devices/credential"))
        return issueCredential(*session);
    if (method == "POST" && path == QLatin1String("auth/signout")) {
        revokeToken(session->token);
        return Reply::json({{"ok", true}});
    }
    if (method == "GET" && path == QLatin1String("auth/session")) {
        return Reply::json({{"accountID", session->accountID.toStdString()},
                            {"deviceID", session->deviceID.toStdString()},
                            {"appScope", session->appScope.value_or(QString()).toStdString()}});
    }
    if (method == "DELETE" && path == QLatin1String("kavro/account")) {
        if (m_store)
            m_store->removeAccount(session->accountID);
        m_accounts.remove(session->accountID);
        m_sessions.removeIf([&](const auto& entry) { return entry.value().accountID == session->accountID; });
        nlohmann::json reply = {{"ok", true}, {"appScope", "kavrovrel"}};
        if (m_deletionNotice)
            reply["notice"] = m_deletionNotice->toStdString();
        return Reply::json(reply);
    }
    if (method == "GET" && path == QLatin1String("devices")) {
        nlohmann::json devices = nlohmann::json::array();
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
        const auto id = text(body, "id");
        const auto title = text(body, "title");
        const auto original = text(body, "original");
        if (!id || !isUuidText(*id) || !title || title->size() > kMaxScriptTitle || !original
            || original->size() > kMaxScriptText)
            return Reply::error(400, QStringLiteral("The script is not valid."));
        nlohmann::json stored = {{"id", id->toStdString()},
                                 {"title", title->toStdString()},
                                 {"original", original->toStdString()},
                                 {"updated_at", now}};
        putScript(session->accountID, std::move(stored));
        return Reply::json({{"ok", true}});
    }
    if (method == "DELETE" && path.startsWith(QLatin1String("scripts/"))) {
        const QString id = QUrl::fromPercentEncoding(path.mid(8).toLatin1());
        if (!isUuidText(id))
            return Reply::error(400, QStringLiteral("The script is not valid."));
        const std::string key = id.toStdString();
        const qsizetype removed =
            account.scripts.removeIf([&](const Script& s) { return s.body.value("id", "") == key; });
        if (removed > 0 && m_store)
            m_store->removeScript(session->accountID, id);
        return Reply::json({{"ok", true}});
    }
    if (method == "POST" && path == QLatin1String("edit/script-judgments")) {
        if (judge)
            return judge(request);
        return Reply::error(503, QStringLiteral("Wording judgement is not available from this account service."));
    }
    return Reply::error(404, QStringLiteral("Not found."));
}

// ---- browser sign-in -----------------------------------------------------------------

Reply AccountServiceEngine::startSignIn(const Request& request)
{
    const qint64 now = nowSeconds();
    auto refuse = [this](const char* reason) {
        m_refusals.append(QStringLiteral("start: ") + QString::fromLatin1(reason));
        return Reply::error(401, QStringLiteral("The sign-in request is not valid."));
    };
    const nlohmann::json body = request.json();
    const auto challengeID = text(body, "challengeID");
    const auto nonce = text(body, "nonce");
    const auto deviceName = text(body, "deviceName");
    const auto publicKey = text(body, "publicKey");
    const auto signature = text(body, "signature");
    if (!challengeID || !nonce || !deviceName || !publicKey || !signature)
        return refuse("fields");
    if (!m_challenges.contains(*challengeID) || m_challenges.value(*challengeID) <= now
        || m_challengeNonces.value(*challengeID) != *nonce)
        return refuse("challenge");
    std::optional<EcPublicKey> key;
    try {
        const nlohmann::json jwk = nlohmann::json::parse(publicKey->toStdString());
        const auto x = base64UrlDecode(QByteArray::fromStdString(jwk.at("x").get<std::string>()));
        const auto y = base64UrlDecode(QByteArray::fromStdString(jwk.at("y").get<std::string>()));
        if (!x || !y)
            return refuse("key");
        key = EcPublicKey::fromCoordinates(*x, *y);
    } catch (...) {
        return refuse("key");
    }
    const nlohmann::json statement = {{"challengeID", challengeID->toStdString()},
                                      {"deviceName", deviceName->toStdString()},
                                      {"nonce", nonce->toStdString()},
                                      {"protocol", KavroBrowserSignIn::kStartLabel},
                                      {"publicKey", publicKey->toStdString()}};
    if (!verifies(*key, *signature, statement.dump()))
        return refuse("signature");
    // A challenge opens one attempt.
    m_challenges.remove(*challengeID);
    m_challengeNonces.remove(*challengeID);
    // Attempts that can no longer be claimed are dropped.
    m_attempts.removeIf([&](const auto& entry) { return entry.value().expiresAt <= now; });

    SignInAttempt attempt {randomUuid(),
                           lowercaseHex(secureRandomBytes(32)),
                           lowercaseHex(secureRandomBytes(32)),
                           *deviceName,
                           *publicKey,
                           *key,
                           now + 600,
                           AttemptState::open,
                           QString()};
    m_lastAttemptID = attempt.attemptID;
    m_attempts.insert(attempt.attemptID, attempt);
    const QString launch =
        QStringLiteral("https://%1%2?attempt=%3").arg(m_launchHost, QLatin1String(kLaunchPath), attempt.attemptID);
    return Reply::json({{"attemptID", attempt.attemptID.toStdString()},
                        {"pollNonce", attempt.pollNonce.toStdString()},
                        {"launchURL", launch.toStdString()},
                        {"expiresAt", attempt.expiresAt}});
}

Reply AccountServiceEngine::proveSignIn(const Request& request, const char* action)
{
    const qint64 now = nowSeconds();
    auto refuse = [this, action](const char* reason) {
        m_refusals.append(QString::fromLatin1(action) + QStringLiteral(": ") + QString::fromLatin1(reason));
        return Reply::error(401, QStringLiteral("The sign-in proof is not valid."));
    };
    const bool claim = qstrcmp(action, "claim") == 0;
    const nlohmann::json body = request.json();
    const auto attemptID = text(body, "attemptID");
    const auto pollNonce = text(body, "pollNonce");
    const auto requestNonce = text(body, "requestNonce");
    const auto signature = text(body, "signature");
    const auto returnNonce = text(body, "returnNonce");
    if (!attemptID || !pollNonce || !requestNonce || !signature || !body.contains("issuedAt")
        || !body["issuedAt"].is_number_integer())
        return refuse("fields");
    const qint64 issuedAt = body["issuedAt"].get<qint64>();
    const auto found = m_attempts.find(*attemptID);
    if (found == m_attempts.end())
        return refuse("attempt");
    SignInAttempt& attempt = *found;
    if (attempt.state != AttemptState::open || attempt.expiresAt <= now)
        return refuse("closed");
    if (attempt.pollNonce != *pollNonce)
        return refuse("poll nonce");
    if (!isLowercaseSHA256Hex(*requestNonce) || m_usedRequestNonces.contains(*requestNonce))
        return refuse("request nonce");
    if (issuedAt < now - 60 || issuedAt > now + 60)
        return refuse("issued");
    if (claim != returnNonce.has_value() || (claim && *returnNonce != attempt.returnNonce))
        return refuse("return nonce");
    nlohmann::json statement = {{"action", action},
                                {"attemptID", attemptID->toStdString()},
                                {"issuedAt", issuedAt},
                                {"pollNonce", pollNonce->toStdString()},
                                {"protocol", KavroBrowserSignIn::kProofLabel},
                                {"requestNonce", requestNonce->toStdString()}};
    if (returnNonce)
        statement["returnNonce"] = returnNonce->toStdString();
    if (!verifies(attempt.key, *signature, statement.dump()))
        return refuse("signature");
    m_usedRequestNonces.append(*requestNonce);

    if (!claim) {
        attempt.state = AttemptState::cancelled;
        return Reply::json({{"ok", true}});
    }
    attempt.state = AttemptState::claimed;
    std::pair<QString, QString> identity;
    if (!attempt.accountID.isEmpty())
        identity = {attempt.accountID, randomUuid()};
    else
        identity = m_signInIdentity.value_or(std::make_pair(randomUuid(), randomUuid()));
    registerDevice(identity.first, identity.second, attempt.deviceName, attempt.key);
    const VrelV2AccountSession session =
        createSession(identity.first, identity.second, attempt.accountID.isEmpty() ? std::nullopt
                                                                                    : std::optional(now + kSessionLifetime));
    return Reply::json(nlohmann::json::parse(JsonWriter::encode(session).toStdString()));
}

std::optional<AccountServiceEngine::SignInAttempt> AccountServiceEngine::lastAttempt() const
{
    return attempt(m_lastAttemptID);
}

std::optional<AccountServiceEngine::SignInAttempt> AccountServiceEngine::attempt(const QString& attemptID) const
{
    const auto found = m_attempts.find(attemptID);
    if (found == m_attempts.end())
        return std::nullopt;
    return *found;
}

std::optional<QString> AccountServiceEngine::completeWebSignIn(const QString& attemptID) const
{
    const auto found = m_attempts.find(attemptID);
    if (found == m_attempts.end() || found->state != AttemptState::open)
        return std::nullopt;
    return found->returnNonce;
}

// ---- the sign-in page ------------------------------------------------------------------

Reply AccountServiceEngine::signInPage(const Request& request)
{
    const QString attemptID =
        QUrlQuery(QString::fromLatin1(request.query)).queryItemValue(QStringLiteral("attempt"), QUrl::FullyDecoded);
    if (!completeWebSignIn(attemptID) || m_attempts.find(attemptID)->expiresAt <= nowSeconds()) {
        return Reply::html(page(QStringLiteral("Sign-in ended"),
                                QStringLiteral("<p>This sign-in is no longer open. Start signing in again in Kavro Vrel.</p>")),
                           404);
    }
    const QString device = m_attempts.find(attemptID)->deviceName;
    return Reply::html(page(
        QStringLiteral("Sign in on this computer"),
        QStringLiteral("<p>Signing in <strong>%1</strong>.</p>\n"
                       "<form method=\"post\" action=\"%2\">\n"
                       "<input type=\"hidden\" name=\"attempt\" value=\"%3\">\n"
                       "<p><label for=\"name\">Name</label><br>"
                       "<input id=\"name\" name=\"name\" required maxlength=\"%4\" autofocus></p>\n"
                       "<p><button type=\"submit\">Continue</button></p>\n</form>")
            .arg(escapeHtml(device), QLatin1String(kCompletePath), escapeHtml(attemptID),
                 QString::number(kMaxAccountNameLength))));
}

Reply AccountServiceEngine::completeSignInPage(const Request& request)
{
    if (!request.headers.value("content-type").startsWith("application/x-www-form-urlencoded"))
        return Reply::error(400, QStringLiteral("The form is not valid."));
    // Form encoding writes spaces as "+".
    QByteArray form = request.body;
    form.replace('+', ' ');
    const QUrlQuery query(QString::fromUtf8(form));
    const QString attemptID = query.queryItemValue(QStringLiteral("attempt"), QUrl::FullyDecoded);
    const QString name = query.queryItemValue(QStringLiteral("name"), QUrl::FullyDecoded).trimmed();
    const std::optional<QString> returnNonce = completeWebSignIn(attemptID);
    if (!returnNonce || m_attempts.find(attemptID)->expiresAt <= nowSeconds()) {
        return Reply::html(page(QStringLiteral("Sign-in ended"),
                                QStringLiteral("<p>This sign-in is no longer open. Start signing in again in Kavro Vrel.</p>")),
                           404);
    }
    if (name.isEmpty() || name.size() > kMaxAccountNameLength) {
        return Reply::html(page(QStringLiteral("Sign in on this computer"),
                                QStringLiteral("<p>Enter a name of 1 to %1 characters. Go back and try again.</p>")
                                    .arg(kMaxAccountNameLength)),
                           400);
    }
    QString accountID = accountNamed(name).value_or(QString());
    if (accountID.isEmpty()) {
        accountID = randomUuid();
        ensureAccount(accountID, name);
    }
    m_attempts.find(attemptID)->accountID = accountID;
    const QString callback = QStringLiteral("%1://complete?attempt=%2&return=%3")
                                 .arg(QLatin1String(KavroBrowserSignIn::kCallbackScheme), attemptID, *returnNonce);
    Reply reply = Reply::html(
        page(QStringLiteral("Signed in"),
             QStringLiteral("<p>Signed in as <strong>%1</strong>. <a href=\"%2\">Return to Kavro Vrel</a>.</p>")
                 .arg(escapeHtml(name), escapeHtml(callback))),
        303);
    reply.location = callback.toUtf8();
    return reply;
}

} // namespace kavro::accountservice
