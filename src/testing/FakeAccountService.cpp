#include "testing/FakeAccountService.h"

#include "account/KavroBrowserSignIn.h"
#include "base/Crypto.h"
#include "base/Jose.h"
#include "base/Json.h"

#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtNetwork/QSslServer>
#include <QtNetwork/QSslSocket>

#include <stdexcept>

namespace kavro::testing {

namespace {

constexpr qsizetype kMaxRequestBytes = 8 * 1024 * 1024;
const QString kBasePath = QStringLiteral("/api/");

QString key(const QByteArray& method, const QString& path)
{
    return QString::fromLatin1(method) + QLatin1Char(' ') + path;
}

QString randomUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QByteArray dump(const nlohmann::json& value)
{
    return QByteArray::fromStdString(value.dump());
}

} // namespace

std::optional<QByteArray> FakeAccountService::Request::bearerToken() const
{
    const QByteArray value = headers.value("authorization");
    if (!value.startsWith("Bearer "))
        return std::nullopt;
    return value.mid(7);
}

nlohmann::json FakeAccountService::Request::json() const
{
    return nlohmann::json::parse(body.toStdString(), nullptr, false);
}

FakeAccountService::Reply FakeAccountService::Reply::json(const nlohmann::json& body, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = dump(body);
    return reply;
}

FakeAccountService::Reply FakeAccountService::Reply::error(int status, const QString& text)
{
    return json(nlohmann::json { {"error", text.toStdString()} }, status);
}

FakeAccountService::Reply FakeAccountService::Reply::ofSize(qint64 size, int status, const nlohmann::json& body)
{
    Reply reply;
    reply.status = status;
    reply.body = dump(body);
    if (reply.body.size() > size)
        throw std::invalid_argument("FakeAccountService::Reply::ofSize: the body is longer than the size");
    reply.body += QByteArray(size - reply.body.size(), ' ');
    return reply;
}

FakeAccountService::FakeAccountService(const Clock& clock, QObject* parent)
    : FakeAccountService(clock, QHostAddress(QHostAddress::LocalHost), parent)
{
}

FakeAccountService::FakeAccountService(const Clock& clock, const QHostAddress& loopback, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_server(std::make_unique<QSslServer>())
    , m_address(loopback)
    , m_launchHost(KavroBrowserSignIn::launchHost())
{
    if (!loopback.isLoopback())
        throw std::invalid_argument("FakeAccountService: only a loopback address");
    m_server->setSslConfiguration(m_authority.serverConfiguration());
    connect(m_server.get(), &QTcpServer::pendingConnectionAvailable, this, &FakeAccountService::onPendingConnection);
    if (!m_server->listen(loopback, 0))
        throw std::runtime_error("FakeAccountService: cannot listen on " + loopback.toString().toStdString());
    m_port = m_server->serverPort();
}

FakeAccountService::~FakeAccountService()
{
    stop();
}

void FakeAccountService::stop()
{
    m_server->close();
    m_buffers.clear();
    m_held.clear();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>()) {
        socket->abort();
        socket->deleteLater();
    }
}

QUrl FakeAccountService::baseURL() const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_address.toString());
    url.setPort(m_port);
    url.setPath(QStringLiteral("/api"));
    return url;
}

void FakeAccountService::setReply(const QByteArray& method, const QString& path, Reply reply)
{
    m_scripted.insert(key(method, path), std::move(reply));
}

void FakeAccountService::enqueueReply(const QByteArray& method, const QString& path, Reply reply)
{
    m_queued[key(method, path)].append(std::move(reply));
}

void FakeAccountService::clearReplies()
{
    m_scripted.clear();
    m_queued.clear();
}

void FakeAccountService::releaseHeld()
{
    const auto held = std::exchange(m_held, {});
    for (const auto& [socket, reply] : held) {
        if (socket)
            answer(socket, reply);
    }
}

int FakeAccountService::openConnections() const
{
    int open = 0;
    for (const QTcpSocket* socket : findChildren<QTcpSocket*>())
        open += socket->state() != QAbstractSocket::UnconnectedState;
    return open;
}

int FakeAccountService::requestCount(const QByteArray& method, const QString& path) const
{
    int count = 0;
    for (const Request& request : m_requests)
        count += request.method == method && request.path == path;
    return count;
}

// ---- connections ---------------------------------------------------------------

void FakeAccountService::onPendingConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void FakeAccountService::onReadyRead(QTcpSocket* socket)
{
    if (!m_buffers.contains(socket))
        return;
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    if (buffer.size() > kMaxRequestBytes) {
        m_buffers.remove(socket);
        socket->abort();
        return;
    }
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    Request request;
    request.method = requestLine.value(0);
    QByteArray target = requestLine.value(1);
    if (const qsizetype query = target.indexOf('?'); query >= 0)
        target.truncate(query);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    // One request per connection: the reply closes it.
    m_buffers.remove(socket);

    const QString path = QString::fromLatin1(target);
    if (!path.startsWith(kBasePath)) {
        answer(socket, Reply::error(404, QStringLiteral("Not found.")));
        return;
    }
    request.path = path.mid(kBasePath.size());
    handle(socket, std::move(request));
}

void FakeAccountService::handle(QTcpSocket* socket, Request request)
{
    m_requests.append(request);
    if (onRequest)
        onRequest(request);

    const QString k = key(request.method, request.path);
    Reply reply;
    if (auto queued = m_queued.find(k); queued != m_queued.end() && !queued->isEmpty())
        reply = queued->takeFirst();
    else if (auto scripted = m_scripted.find(k); scripted != m_scripted.end())
        reply = *scripted;
    else
        reply = defaultReply(request);

    if (reply.hold) {
        reply.hold = false;
        m_held.append({QPointer<QTcpSocket>(socket), reply});
        return;
    }
    if (reply.delayMs > 0) {
        const int delay = std::exchange(reply.delayMs, 0);
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(delay, this, [this, guarded, reply] {
            if (guarded)
                answer(guarded, reply);
        });
        return;
    }
    answer(socket, reply);
}

void FakeAccountService::answer(QTcpSocket* socket, const Reply& reply)
{
    if (reply.dropConnection) {
        socket->abort();
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    head += "Content-Type: application/json\r\n";
    if (reply.sendContentLength)
        head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (reply.headBytesBeforeDrop)
        head.truncate(*reply.headBytesBeforeDrop);
    socket->write(head);
    if (!reply.headBytesBeforeDrop)
        socket->write(reply.bodyBytesBeforeDrop ? reply.body.left(*reply.bodyBytesBeforeDrop) : reply.body);
    // A graceful close: what was written still arrives, then the end.
    socket->disconnectFromHost();
}

// ---- the service's model ---------------------------------------------------------

qint64 FakeAccountService::nowSeconds() const
{
    return m_clock.now().wholeSecondsSince1970().value_or(0);
}

VrelV2AccountSession FakeAccountService::createSession(const QString& accountID, const QString& deviceID,
                                                       std::optional<qint64> expiresAt,
                                                       std::optional<QString> appScope)
{
    if (!m_accounts.value(accountID).devices.contains(deviceID))
        registerDevice(accountID, deviceID);
    VrelV2AccountSession session;
    session.accountID = accountID;
    session.deviceID = deviceID;
    session.token = lowercaseHex(secureRandomBytes(32));
    session.expiresAt = expiresAt.value_or(nowSeconds() + 3600);
    session.appScope = std::move(appScope);
    m_sessions.insert(session.token, session);
    return session;
}

VrelV2AccountSession FakeAccountService::createSession()
{
    return createSession(randomUuid(), randomUuid());
}

void FakeAccountService::revokeToken(const QString& token)
{
    m_sessions.remove(token);
}

void FakeAccountService::registerDevice(const QString& accountID, const QString& deviceID, const QString& name,
                                        std::optional<EcPublicKey> publicKey)
{
    Device& device = m_accounts[accountID].devices[deviceID];
    device.name = name;
    if (publicKey)
        device.publicKey = std::move(publicKey);
}

void FakeAccountService::revokeDevice(const QString& accountID, const QString& deviceID, qint64 revokedAt)
{
    m_accounts[accountID].devices[deviceID].revokedAt = revokedAt;
}

void FakeAccountService::setSignInIdentity(const QString& accountID, const QString& deviceID)
{
    m_signInIdentity = std::make_pair(accountID, deviceID);
}

QList<nlohmann::json> FakeAccountService::scripts(const QString& accountID) const
{
    return m_accounts.value(accountID).scripts;
}

void FakeAccountService::setScripts(const QString& accountID, QList<nlohmann::json> scripts)
{
    m_accounts[accountID].scripts = std::move(scripts);
}

std::optional<VrelV2AccountSession> FakeAccountService::authorize(const Request& request) const
{
    const std::optional<QByteArray> token = request.bearerToken();
    if (!token)
        return std::nullopt;
    const auto found = m_sessions.find(QString::fromUtf8(*token));
    if (found == m_sessions.end() || found->expiresAt <= nowSeconds())
        return std::nullopt;
    const auto account = m_accounts.find(found->accountID);
    if (account == m_accounts.end() || account->devices.value(found->deviceID).revokedAt)
        return std::nullopt;
    return *found;
}

FakeAccountService::Reply FakeAccountService::issueCredential(const VrelV2AccountSession& session)
{
    const Device device = m_accounts.value(session.accountID).devices.value(session.deviceID);
    if (!device.publicKey)
        return Reply::error(409, QStringLiteral("This device has no registered key."));
    const QString credential = credentialIssuer
        ? credentialIssuer(session.accountID, session.deviceID, *device.publicKey, nowSeconds())
        : m_minter.mint(CredentialMinter::validClaims(session.accountID, session.deviceID, *device.publicKey, nowSeconds()));
    const QString secret = pairingSecret.value_or(lowercaseHex(secureRandomBytes(32)));
    return Reply::json({{"credential", credential.toStdString()}, {"pairingSecret", secret.toStdString()}});
}

FakeAccountService::Reply FakeAccountService::defaultReply(const Request& request)
{
    const QByteArray& method = request.method;
    const QString& path = request.path;
    const qint64 now = nowSeconds();

    // Sign-in: no token.
    if (method == "POST" && path == QLatin1String("auth/challenge")) {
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
        m_sessions.remove(session->token);
        return Reply::json({{"ok", true}});
    }
    if (method == "GET" && path == QLatin1String("auth/session")) {
        return Reply::json({{"accountID", session->accountID.toStdString()},
                            {"deviceID", session->deviceID.toStdString()},
                            {"appScope", session->appScope.value_or(QString()).toStdString()}});
    }
    if (method == "DELETE" && path == QLatin1String("kavro/account")) {
        m_accounts.remove(session->accountID);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->accountID == session->accountID)
                it = m_sessions.erase(it);
            else
                ++it;
        }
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
        for (const nlohmann::json& script : account.scripts)
            scripts.push_back(script);
        return Reply::json({{"scripts", scripts}});
    }
    if (method == "PUT" && path == QLatin1String("scripts")) {
        nlohmann::json body = request.json();
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
            return Reply::error(400, QStringLiteral("The script is not valid."));
        body["updated_at"] = now;
        account.scripts.removeIf([&](const nlohmann::json& s) { return s.value("id", "") == body["id"]; });
        account.scripts.prepend(body);
        return Reply::json({{"ok", true}});
    }
    if (method == "DELETE" && path.startsWith(QLatin1String("scripts/"))) {
        const std::string id = QUrl::fromPercentEncoding(path.mid(8).toLatin1()).toStdString();
        account.scripts.removeIf([&](const nlohmann::json& s) { return s.value("id", "") == id; });
        return Reply::json({{"ok", true}});
    }
    if (method == "POST" && path == QLatin1String("edit/script-judgments")) {
        const nlohmann::json body = request.json();
        nlohmann::json scores = nlohmann::json::object();
        if (body.is_object() && body.contains("questions") && body["questions"].is_array()) {
            for (const nlohmann::json& question : body["questions"])
                scores[question.value("id", "")] = 1.0;
        }
        return Reply::json({{"scores", scores}, {"model", "fake-judge"}, {"inputTokens", request.body.size()}});
    }
    return Reply::error(404, QStringLiteral("Not found."));
}

// ---- browser sign-in -----------------------------------------------------------------

namespace {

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

} // namespace

FakeAccountService::Reply FakeAccountService::startSignIn(const Request& request)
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
        key = EcPublicKey::fromCoordinates(*base64UrlDecode(QByteArray::fromStdString(jwk.at("x"))),
                                           *base64UrlDecode(QByteArray::fromStdString(jwk.at("y"))));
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

    SignInAttempt attempt { randomUuid(),
                            lowercaseHex(secureRandomBytes(32)),
                            lowercaseHex(secureRandomBytes(32)),
                            *deviceName,
                            *publicKey,
                            *key,
                            now + 600,
                            AttemptState::open };
    m_lastAttemptID = attempt.attemptID;
    m_attempts.insert(attempt.attemptID, attempt);
    const QString launch =
        QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2").arg(m_launchHost, attempt.attemptID);
    return Reply::json({{"attemptID", attempt.attemptID.toStdString()},
                        {"pollNonce", attempt.pollNonce.toStdString()},
                        {"launchURL", launch.toStdString()},
                        {"expiresAt", attempt.expiresAt}});
}

FakeAccountService::Reply FakeAccountService::proveSignIn(const Request& request, const char* action)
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
    const auto identity = m_signInIdentity.value_or(std::make_pair(randomUuid(), randomUuid()));
    registerDevice(identity.first, identity.second, attempt.deviceName, attempt.key);
    const VrelV2AccountSession session = createSession(identity.first, identity.second);
    return Reply::json(nlohmann::json::parse(JsonWriter::encode(session).toStdString()));
}

std::optional<FakeAccountService::SignInAttempt> FakeAccountService::lastAttempt() const
{
    return attempt(m_lastAttemptID);
}

std::optional<FakeAccountService::SignInAttempt> FakeAccountService::attempt(const QString& attemptID) const
{
    const auto found = m_attempts.find(attemptID);
    if (found == m_attempts.end())
        return std::nullopt;
    return *found;
}

std::optional<QString> FakeAccountService::completeWebSignIn(const QString& attemptID) const
{
    const auto found = m_attempts.find(attemptID);
    if (found == m_attempts.end() || found->state != AttemptState::open)
        return std::nullopt;
    return found->returnNonce;
}

} // namespace kavro::testing
