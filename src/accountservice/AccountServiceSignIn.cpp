// The service's side of the browser sign-in: challenges, the signed start
// that opens an attempt, the claim and cancel proofs that end it, and the
// statements it rebuilds from each request to check their signatures.
#include "accountservice/AccountServiceSignIn.h"

#include "account/KavroBrowserSignIn.h"
#include "accountservice/AccountServiceEngine.h"
#include "base/ConnectionSource.h"
#include "base/Crypto.h"
#include "base/Jose.h"
#include "base/Json.h"
#include "base/UuidText.h"

#include <QtCore/QUuid>

#include <algorithm>
#include <initializer_list>

namespace kavro::accountservice {

namespace {

// Refuses a signature unless it decodes, the decoded bytes have the raw P-256 size, and the text
// itself is 86 characters long, so a signature passes in one length of text only; the key then
// checks it against the statement's bytes as given, with no re-encoding.
bool verifies(const EcPublicKey& key, const QString& signature, const std::string& statement)
{
    const std::optional<QByteArray> raw = base64UrlDecode(signature.toLatin1());
    if (!raw || raw->size() != kP256RawSignatureSize || signature.size() != 86)
        return false;
    return key.isValidSignature(*raw, QByteArray::fromStdString(statement));
}

// Removes the entries with the earliest `time` until at most `keep` are left.
template <typename Map, typename Time>
void dropOldest(Map& map, qsizetype keep, Time time)
{
    // Each pass scans the whole map for the single earliest entry and erases it, so trimming k
    // entries costs k full scans; for example, five entries with keep 3 take two passes. A map
    // already at or below `keep` is left untouched.
    while (map.size() > keep) {
        const auto oldest = std::min_element(map.begin(), map.end(),
                                             [&](const auto& a, const auto& b) { return time(a) < time(b); });
        map.erase(oldest);
    }
}

// The refusals of a new challenge or attempt at a bound. Nothing is dropped
// to make room: what is open stays open until it ends or expires.
Reply tooManyFromThisClient()
{
    // 429 is the bound for one source, so the same client can retry once one of its own entries
    // ends or expires.
    return Reply::error(429, QStringLiteral("Too many sign-ins are open from this computer. Finish or cancel one, "
                                            "or wait a few minutes, then try again."));
}

Reply tooManyInAll()
{
    // 503 is the service-wide bound: the refusal does not depend on who asks, and nothing open is
    // evicted to make room.
    return Reply::error(503, QStringLiteral("The account service has too many sign-ins open. Wait a few minutes, "
                                            "then try again."));
}

// The longest of each field the application sends before it is signed in.
struct FieldBound {
    // Compared with strcmp, so a key naming the device name gets its own message.
    const char* key;
    // Counted in UTF-8 bytes, not characters: ten characters of three bytes each count as 30.
    qsizetype maxBytes;
};

// The refusal of the first field of `body` longer than its bound.
std::optional<Reply> refuseLongField(const nlohmann::json& body, std::initializer_list<FieldBound> bounds)
{
    // Bounds are checked in the order given, so only the first long field is reported; a field
    // that stringField does not yield is skipped here, because the callers check presence
    // separately.
    for (const FieldBound& bound : bounds) {
        const std::optional<QString> value = stringField(body, bound.key);
        if (!value || value->toUtf8().size() <= bound.maxBytes)
            continue;
        // The device name is something a person typed, so its refusal names it in words rather
        // than by its JSON key.
        if (qstrcmp(bound.key, "deviceName") == 0)
            return Reply::error(400, QStringLiteral("The device name is too long: the account service takes at most "
                                                    "%1 bytes.")
                                         .arg(bound.maxBytes));
        return Reply::error(400, QStringLiteral("The sign-in request's %1 is too long: the account service takes at "
                                                "most %2 bytes.")
                                     .arg(QLatin1String(bound.key))
                                     .arg(bound.maxBytes));
    }
    return std::nullopt;
}

} // namespace

// Written by another JSON writer than the client's (nlohmann's dump: keys in
// the order of the object, which sorts them; "/" and non-ASCII as they are),
// so a difference between the two shows as a refused signature.
std::string startStatementText(const QString& challengeID, const QString& deviceName, const QString& nonce,
                               const QString& publicKey)
{
    // An initializer of key and value pairs makes an object; nlohmann's default object sorts its
    // keys, so the output order does not depend on the order written here. dump() with no indent
    // writes it compactly, with no spaces.
    const nlohmann::json statement = {{"challengeID", challengeID.toStdString()},
                                      {"deviceName", deviceName.toStdString()},
                                      {"nonce", nonce.toStdString()},
                                      {"protocol", KavroBrowserSignIn::kStartLabel},
                                      {"publicKey", publicKey.toStdString()}};
    return statement.dump();
}

std::string proofStatementText(const char* action, const QString& attemptID, qint64 issuedAt, const QString& pollNonce,
                               const QString& requestNonce, const std::optional<QString>& returnNonce)
{
    // The statement is rebuilt from what the request carried, so any field the client signed
    // differently, including the action, makes the signature fail.
    nlohmann::json statement = {{"action", action},
                                {"attemptID", attemptID.toStdString()},
                                {"issuedAt", issuedAt},
                                {"pollNonce", pollNonce.toStdString()},
                                {"protocol", KavroBrowserSignIn::kProofLabel},
                                {"requestNonce", requestNonce.toStdString()}};
    // Only claims carry a return nonce; the key sorts after requestNonce, so it ends the
    // statement.
    if (returnNonce)
        statement["returnNonce"] = returnNonce->toStdString();
    return statement.dump();
}

Reply AccountServiceEngine::issueChallenge(const Request& request)
{
    const qint64 now = nowSeconds();
    // Expired challenges are dropped; unused ones cannot pile up beyond the
    // bounds, and a client at its bound waits for its own to expire.
    m_challenges.removeIf([&](const auto& entry) { return entry.value().expiresAt <= now; });
    // The global bound is checked before the per-source one, so once it is full, every source gets
    // 503.
    if (m_challenges.size() >= kMaxPendingChallenges)
        return tooManyInAll();
    const QString source = connectionSource(request.peer);
    // Counts by scanning every pending challenge, so the cost grows with the global bound.
    if (std::count_if(m_challenges.cbegin(), m_challenges.cend(),
                      [&](const Challenge& c) { return c.source == source; })
        >= kMaxPendingChallengesPerAddress)
        return tooManyFromThisClient();
    const QString id = uuidUpperString(QUuid::createUuid());
    const QString nonce = uuidUpperString(QUuid::createUuid());
    // The challenge keeps its nonce, expiry and source; the nonce must come back unchanged in the
    // signed start, and the source is counted against the per-source bound.
    m_challenges.insert(id, {nonce, now + kChallengeLifetime, source});
    return Reply::json({{"id", id.toStdString()}, {"nonce", nonce.toStdString()}, {"expiresAt", now + kChallengeLifetime}});
}

Reply AccountServiceEngine::startSignIn(const Request& request)
{
    const qint64 now = nowSeconds();
    // Every failed check except a too-long field gives the same 401, so a client cannot tell which
    // check failed; the reason is kept only in m_refusals.
    auto refuse = [this](const char* reason) {
        m_refusals.append(QStringLiteral("start: ") + QString::fromLatin1(reason));
        return Reply::error(401, QStringLiteral("The sign-in request is not valid."));
    };
    const nlohmann::json body = request.json();
    const auto challengeID = stringField(body, "challengeID");
    const auto nonce = stringField(body, "nonce");
    const auto deviceName = stringField(body, "deviceName");
    const auto publicKey = stringField(body, "publicKey");
    const auto signature = stringField(body, "signature");
    if (!challengeID || !nonce || !deviceName || !publicKey || !signature)
        return refuse("fields");
    // A too-long field is answered with 400 and a message, not recorded as a refusal.
    if (std::optional<Reply> tooLong = refuseLongField(body, {{"challengeID", kMaxIdentifierBytes},
                                                              {"nonce", kMaxIdentifierBytes},
                                                              {"deviceName", kMaxDeviceNameBytes},
                                                              {"publicKey", kMaxPublicKeyBytes},
                                                              {"signature", kMaxSignatureBytes}}))
        return *tooLong;
    // Attempts that can no longer be claimed are dropped, and closed ones
    // (claimed or cancelled) when room is needed; open ones never are, so
    // a page someone is filling in stays valid until it expires.
    m_attempts.removeIf([&](const auto& entry) { return entry.value().expiresAt <= now; });
    // Closed attempts are dropped only under pressure, so finished ones stay readable through
    // attempt() until room is needed or they expire.
    if (m_attempts.size() >= kMaxOpenAttempts)
        m_attempts.removeIf([](const auto& entry) { return entry.value().state != AttemptState::open; });
    if (m_attempts.size() >= kMaxOpenAttempts)
        return tooManyInAll();
    const QString source = connectionSource(request.peer);
    // Only open attempts count toward a source's bound, so claimed or cancelled ones never block a
    // new start.
    if (std::count_if(m_attempts.cbegin(), m_attempts.cend(),
                      [&](const SignInAttempt& a) { return a.state == AttemptState::open && a.source == source; })
        >= kMaxOpenAttemptsPerAddress)
        return tooManyFromThisClient();
    // The capacity checks above run before the challenge is looked up, so a full service refuses
    // even a start with a valid challenge.
    const auto challenge = m_challenges.constFind(*challengeID);
    if (challenge == m_challenges.cend() || challenge->expiresAt <= now || challenge->nonce != *nonce)
        return refuse("challenge");
    std::optional<EcPublicKey> key;
    try {
        // publicKey is JWK text, and only its x and y are read. A parse error, a missing member,
        // or a member that is not a string throws into the catch below, as does anything
        // fromCoordinates throws; all of them refuse with "key".
        const nlohmann::json jwk = nlohmann::json::parse(publicKey->toStdString());
        const auto x = base64UrlDecode(QByteArray::fromStdString(jwk.at("x").get<std::string>()));
        const auto y = base64UrlDecode(QByteArray::fromStdString(jwk.at("y").get<std::string>()));
        if (!x || !y)
            return refuse("key");
        key = EcPublicKey::fromCoordinates(*x, *y);
    } catch (...) {
        return refuse("key");
    }
    // The statement includes the key's text exactly as sent, so the key vouches for its own
    // encoding.
    if (!verifies(*key, *signature, startStatementText(*challengeID, *deviceName, *nonce, *publicKey)))
        return refuse("signature");
    // A challenge opens one attempt.
    m_challenges.remove(*challengeID);

    // The attempt ID is a fresh UUID, and the poll and return nonces are 32 random bytes each,
    // written as 64 lowercase hex characters. The account ID starts empty, and the source is kept
    // for the per-source bound.
    SignInAttempt attempt {uuidUpperString(QUuid::createUuid()),
                           lowercaseHex(secureRandomBytes(32)),
                           lowercaseHex(secureRandomBytes(32)),
                           *deviceName,
                           *publicKey,
                           *key,
                           now + kAttemptLifetime,
                           AttemptState::open,
                           QString(),
                           source};
    m_lastAttemptID = attempt.attemptID;
    m_attempts.insert(attempt.attemptID, attempt);
    // The attempt ID goes into the query unescaped; an upper-case UUID needs no escaping.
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
    // Any action other than "claim" is treated as a cancel.
    const bool claim = qstrcmp(action, "claim") == 0;
    const nlohmann::json body = request.json();
    const auto attemptID = stringField(body, "attemptID");
    const auto pollNonce = stringField(body, "pollNonce");
    const auto requestNonce = stringField(body, "requestNonce");
    const auto signature = stringField(body, "signature");
    const auto returnNonce = stringField(body, "returnNonce");
    // issuedAt must be a JSON integer; a float or a string is refused as missing fields.
    if (!attemptID || !pollNonce || !requestNonce || !signature || !body.contains("issuedAt")
        || !body["issuedAt"].is_number_integer())
        return refuse("fields");
    if (std::optional<Reply> tooLong = refuseLongField(body, {{"attemptID", kMaxIdentifierBytes},
                                                              {"pollNonce", kMaxNonceBytes},
                                                              {"requestNonce", kMaxNonceBytes},
                                                              {"returnNonce", kMaxNonceBytes},
                                                              {"signature", kMaxSignatureBytes}}))
        return *tooLong;
    const qint64 issuedAt = body["issuedAt"].get<qint64>();
    const auto found = m_attempts.find(*attemptID);
    if (found == m_attempts.end())
        return refuse("attempt");
    SignInAttempt& attempt = *found;
    // A claimed or cancelled attempt refuses every further proof, so an attempt ends only once.
    if (attempt.state != AttemptState::open || attempt.expiresAt <= now)
        return refuse("closed");
    if (attempt.pollNonce != *pollNonce)
        return refuse("poll nonce");
    // A nonce already seen is refused while it is still recorded, so the same signed proof cannot
    // be replayed within the window.
    if (!isLowercaseSHA256Hex(*requestNonce) || m_usedRequestNonces.contains(*requestNonce))
        return refuse("request nonce");
    // The bounds are inclusive: if the window were 60 and now 1000, issuedAt from 940 through 1060
    // passes.
    if (issuedAt < now - kProofClockWindow || issuedAt > now + kProofClockWindow)
        return refuse("issued");
    // A claim must carry a return nonce matching the attempt's, and a cancel must carry none.
    if (claim != returnNonce.has_value() || (claim && *returnNonce != attempt.returnNonce))
        return refuse("return nonce");
    if (!verifies(attempt.key, *signature,
                  proofStatementText(action, *attemptID, issuedAt, *pollNonce, *requestNonce, returnNonce)))
        return refuse("signature");
    // Kept only while a proof carrying it could still be taken (its issue
    // time within a minute of now), and only so many.
    m_usedRequestNonces.removeIf([&](const auto& entry) { return entry.value() < now; });
    // Trimming to one below the bound before the insert keeps at most kMaxUsedRequestNonces
    // entries. The entries dropped first are those that would expire soonest.
    dropOldest(m_usedRequestNonces, kMaxUsedRequestNonces - 1, [](qint64 until) { return until; });
    // An entry expires at issuedAt plus the window. After that, the issued check refuses the same
    // proof on its own, so forgetting the nonce lets no replay through.
    m_usedRequestNonces.insert(*requestNonce, issuedAt + kProofClockWindow);

    if (!claim) {
        attempt.state = AttemptState::cancelled;
        return Reply::json({{"ok", true}});
    }
    // The state is set before the device and session are made, so this attempt cannot be claimed
    // twice.
    attempt.state = AttemptState::claimed;
    std::pair<QString, QString> identity;
    // An attempt bound to an account registers a new device on it, under a fresh device ID, and
    // gets a session that expires after kSessionLifetime. Otherwise the configured identity is
    // used, or two fresh UUIDs when there is none, and no expiry is passed.
    if (!attempt.accountID.isEmpty())
        identity = {attempt.accountID, uuidUpperString(QUuid::createUuid())};
    else
        identity = m_signInIdentity.value_or(
            std::make_pair(uuidUpperString(QUuid::createUuid()), uuidUpperString(QUuid::createUuid())));
    registerDevice(identity.first, identity.second, attempt.deviceName, attempt.key);
    const VrelV2AccountSession session =
        createSession(identity.first, identity.second, attempt.accountID.isEmpty() ? std::nullopt
                                                                                    : std::optional(now + kSessionLifetime));
    // The session is written by the application's own JSON writer and parsed back, so the reply
    // carries exactly that encoding's fields.
    return Reply::json(nlohmann::json::parse(JsonWriter::encode(session).toStdString()));
}

std::optional<AccountServiceEngine::SignInAttempt> AccountServiceEngine::lastAttempt() const
{
    // Gives nothing once the latest attempt has been removed from m_attempts, for example after it
    // expired.
    return attempt(m_lastAttemptID);
}

std::optional<AccountServiceEngine::SignInAttempt> AccountServiceEngine::attempt(const QString& attemptID) const
{
    const auto found = m_attempts.find(attemptID);
    if (found == m_attempts.end())
        return std::nullopt;
    // Returns a copy, so the caller cannot change the stored attempt.
    return *found;
}

std::optional<QString> AccountServiceEngine::completeWebSignIn(const QString& attemptID) const
{
    const auto found = m_attempts.find(attemptID);
    // Only the state is consulted here: an unknown attempt, or a claimed or cancelled one, gives
    // nothing.
    if (found == m_attempts.end() || found->state != AttemptState::open)
        return std::nullopt;
    return found->returnNonce;
}

} // namespace kavro::accountservice
