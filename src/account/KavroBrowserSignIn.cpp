/*
 * Implements the pure steps of the browser sign-in protocol: mapping the three endpoint records to
 * and from JSON, building and signing the start and proof statements, and checking the launch and
 * callback addresses. Each check stops at the first mismatch by throwing
 * VrelV2AccountError::invalidResponse through refuse. Addresses are cut up as raw text by
 * splitAddress and queryItems, so comparisons see the characters as they were received rather than
 * a normalised URL. signedStart and signedProof sign exactly the bytes that startStatement and
 * proofStatement produce, then put the base64url signature into the request they return.
 */
#include "account/KavroBrowserSignIn.h"

#include "account/AccountBuildSettings.h"
#include "account/VrelV2AccountRecords.h"
#include "base/Crypto.h"
#include "base/Jose.h"
#include "base/UuidText.h"
#include "platform/KavroSingleInstance.h"

#include <QtCore/QStringList>

namespace kavro::KavroBrowserSignIn {

namespace {

// Every address, nonce and expiry check fails through this one call, so the caller cannot tell the
// refusals apart.
[[noreturn]] void refuse()
{
    throw VrelV2AccountError::invalidResponse();
}

// The parts of an address as written, before any normalisation: the scheme
// and host are compared exactly (a URL parser would lower their case), and an
// address with a user, a password or a port has an authority that is not the
// bare host.
struct RawAddress {
    QString authority;
    QString path;
    std::optional<QString> query;
    bool hasFragment = false;
};

std::optional<RawAddress> splitAddress(const QString& text, const char* scheme)
{
    const QString prefix = QString::fromLatin1(scheme) + QStringLiteral("://");
    if (!text.startsWith(prefix, Qt::CaseSensitive))
        return std::nullopt;
    // The address must also be one a strict parser accepts.
    if (!QUrl(text, QUrl::StrictMode).isValid())
        return std::nullopt;
    RawAddress address;
    QString rest = text.mid(prefix.size());
    // The fragment is removed before the query is looked for, so a "?" inside a fragment never
    // starts a query.
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
        address.hasFragment = true;
        rest.truncate(hash);
    }
    if (const qsizetype question = rest.indexOf(QLatin1Char('?')); question >= 0) {
        address.query = rest.mid(question + 1);
        rest.truncate(question);
    }
    const qsizetype slash = rest.indexOf(QLatin1Char('/'));
    address.authority = slash >= 0 ? rest.left(slash) : rest;
    address.path = slash >= 0 ? rest.mid(slash) : QString();
    return address;
}

struct QueryItem {
    QString name;
    std::optional<QString> value; // absent without "="
};

// The items of a query, split at every "&" (empty ones included), names and
// values percent-decoded; "+" stays "+".
QList<QueryItem> queryItems(const QString& query)
{
    QList<QueryItem> items;
    // Empty pieces are kept, so "attempt=A&&return=R" yields three items and fails the count
    // checks of both callers.
    for (const QString& piece : query.split(QLatin1Char('&'))) {
        QueryItem item;
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        // Names are compared after decoding, so a name written as "att%65mpt" matches "attempt".
        item.name = QUrl::fromPercentEncoding((equals >= 0 ? piece.left(equals) : piece).toUtf8());
        // A piece without "=" gets no value, and an absent value never equals an attempt
        // identifier in the later comparisons.
        if (equals >= 0)
            item.value = QUrl::fromPercentEncoding(piece.mid(equals + 1).toUtf8());
        items.append(std::move(item));
    }
    return items;
}

bool isNonceText(const QString& text)
{
    return isLowercaseSHA256Hex(text);
}

QByteArray statementBytes(const nlohmann::ordered_json& statement)
{
    return JsonWriter::serialize(statement, kStatementFormat);
}

} // namespace

QString launchHost()
{
    const QString configured = qEnvironmentVariable(kLaunchHostEnvironmentVariable);
    if (!configured.isEmpty())
        return configured;
    return QString::fromUtf8(KAVRO_SIGN_IN_HOST);
}

// ---- records ---------------------------------------------------------------------

Attempt Attempt::fromJson(const JsonReader& reader)
{
    Attempt attempt;
    attempt.attemptID = reader.read<QString>("attemptID");
    attempt.pollNonce = reader.read<QString>("pollNonce");
    attempt.launchURL = reader.read<QString>("launchURL");
    attempt.expiresAt = reader.read<qint64>("expiresAt");
    return attempt;
}

void Attempt::toJson(JsonWriter& writer) const
{
    writer.write("attemptID", attemptID);
    writer.write("pollNonce", pollNonce);
    writer.write("launchURL", launchURL);
    writer.write("expiresAt", expiresAt);
}

StartRequest StartRequest::fromJson(const JsonReader& reader)
{
    StartRequest request;
    request.challengeID = reader.read<QString>("challengeID");
    request.nonce = reader.read<QString>("nonce");
    request.deviceName = reader.read<QString>("deviceName");
    request.publicKey = reader.read<QString>("publicKey");
    request.signature = reader.read<QString>("signature");
    return request;
}

void StartRequest::toJson(JsonWriter& writer) const
{
    writer.write("challengeID", challengeID);
    writer.write("nonce", nonce);
    writer.write("deviceName", deviceName);
    writer.write("publicKey", publicKey);
    writer.write("signature", signature);
}

ProofRequest ProofRequest::fromJson(const JsonReader& reader)
{
    ProofRequest request;
    request.attemptID = reader.read<QString>("attemptID");
    request.pollNonce = reader.read<QString>("pollNonce");
    request.requestNonce = reader.read<QString>("requestNonce");
    request.issuedAt = reader.read<qint64>("issuedAt");
    request.signature = reader.read<QString>("signature");
    request.returnNonce = reader.readOptional<QString>("returnNonce");
    return request;
}

void ProofRequest::toJson(JsonWriter& writer) const
{
    writer.write("attemptID", attemptID);
    writer.write("pollNonce", pollNonce);
    writer.write("requestNonce", requestNonce);
    writer.write("issuedAt", issuedAt);
    writer.write("signature", signature);
    writer.write("returnNonce", returnNonce);
}

// ---- statements ------------------------------------------------------------------

QByteArray publicKeyJWK(const EcPrivateKey& key)
{
    return kavro::publicKeyJWK(key.publicKey());
}

// The keys are inserted alphabetically, and kStatementFormat also sorts them, so the bytes depend
// only on the values.
QByteArray startStatement(const QString& challengeID, const QString& nonce, const QString& deviceName,
                          const QByteArray& publicKeyJWK)
{
    nlohmann::ordered_json statement;
    statement["challengeID"] = challengeID.toStdString();
    statement["deviceName"] = deviceName.toStdString();
    statement["nonce"] = nonce.toStdString();
    statement["protocol"] = kStartLabel;
    // The JWK is embedded as a JSON string holding its text, not as a nested object, so the same
    // text must be sent as publicKey.
    statement["publicKey"] = publicKeyJWK.toStdString();
    return statementBytes(statement);
}

QByteArray proofStatement(ProofAction action, const QString& attemptID, qint64 issuedAt, const QString& pollNonce,
                          const QString& requestNonce, const std::optional<QString>& returnNonce)
{
    nlohmann::ordered_json statement;
    statement["action"] = rawValue(action).toStdString();
    statement["attemptID"] = attemptID.toStdString();
    statement["issuedAt"] = issuedAt;
    statement["pollNonce"] = pollNonce.toStdString();
    statement["protocol"] = kProofLabel;
    statement["requestNonce"] = requestNonce.toStdString();
    // For cancel the key is left out entirely rather than written as null; a rebuilt statement
    // must omit it in the same way.
    if (returnNonce)
        statement["returnNonce"] = returnNonce->toStdString();
    return statementBytes(statement);
}

StartRequest signedStart(const QString& challengeID, const QString& challengeNonce, const QString& deviceName,
                         const EcPrivateKey& key)
{
    const QByteArray jwk = publicKeyJWK(key);
    const QByteArray statement = startStatement(challengeID, challengeNonce, deviceName, jwk);
    StartRequest request;
    request.challengeID = challengeID;
    request.nonce = challengeNonce;
    request.deviceName = deviceName;
    // The very text that was signed inside the statement.
    request.publicKey = QString::fromUtf8(jwk);
    // base64url output is ASCII, so the Latin-1 conversion keeps every character.
    request.signature = QString::fromLatin1(base64UrlEncode(key.sign(statement)));
    return request;
}

// ---- addresses -------------------------------------------------------------------

QUrl validateLaunchURL(const Attempt& attempt, qint64 now)
{
    if (!isUuidText(attempt.attemptID))
        refuse();
    if (!isNonceText(attempt.pollNonce))
        refuse();
    // With now = 1000, expiresAt must lie in 1001…1660: 1000 (already expired) and 1661 (beyond
    // the 660-second window) are both refused.
    if (!(now < attempt.expiresAt && attempt.expiresAt <= now + kLaunchExpiryWindow))
        refuse();
    const std::optional<RawAddress> address = splitAddress(attempt.launchURL, "https");
    if (!address)
        refuse();
    // The bare host: no user, password or port.
    if (address->authority != launchHost())
        refuse();
    if (address->hasFragment)
        refuse();
    if (address->path != QLatin1String(kLaunchPath))
        refuse();
    if (!address->query)
        refuse();
    const QList<QueryItem> items = queryItems(*address->query);
    // Exactly one item is allowed, so "attempt=ID&x=1" is refused. The identifier is compared
    // after percent-decoding.
    if (items.size() != 1 || items[0].name != QLatin1String("attempt") || items[0].value != attempt.attemptID)
        refuse();
    // The URL is rebuilt from the original text rather than from the split parts, so the address
    // opened is the same text that was checked.
    const QUrl rebuilt(attempt.launchURL, QUrl::StrictMode);
    if (!rebuilt.isValid())
        refuse();
    return rebuilt;
}

QString parseCallback(const QString& callbackURL, const Attempt& attempt, qint64 now)
{
    // Strictly before expiry: a callback arriving at exactly expiresAt is refused.
    if (!(now < attempt.expiresAt))
        refuse();
    // The length limit counts UTF-8 bytes of the raw text, before any splitting or decoding.
    if (callbackURL.toUtf8().size() > KavroSingleInstance::kMaxCallbackBytes)
        refuse();
    const std::optional<RawAddress> address = splitAddress(callbackURL, kCallbackScheme);
    if (!address || address->authority != QLatin1String(kCallbackHost))
        refuse();
    if (!address->path.isEmpty())
        refuse();
    if (address->hasFragment || !address->query)
        refuse();
    const QList<QueryItem> items = queryItems(*address->query);
    // The count is checked before the loop, which then rejects repeated or unknown names, so
    // "attempt=A&attempt=A" is refused despite having two items.
    if (items.size() != 2)
        refuse();
    const QueryItem* attemptItem = nullptr;
    const QueryItem* returnItem = nullptr;
    for (const QueryItem& item : items) {
        if (item.name == QLatin1String("attempt") && !attemptItem)
            attemptItem = &item;
        else if (item.name == QLatin1String("return") && !returnItem)
            returnItem = &item;
        else
            refuse();
    }
    if (!attemptItem || !returnItem)
        refuse();
    if (attemptItem->value != attempt.attemptID)
        refuse();
    // The return nonce must be present and be 64 lowercase hexadecimal digits, as checked after
    // decoding.
    if (!returnItem->value || !isNonceText(*returnItem->value))
        refuse();
    return *returnItem->value;
}

ProofRequest signedProof(ProofAction action, const Attempt& attempt, const EcPrivateKey& key,
                         const std::optional<QString>& returnNonce, Date now)
{
    // 32 random bytes become the 64 lowercase hexadecimal digits of the request nonce.
    QByteArray random;
    try {
        random = secureRandomBytes(32);
    } catch (const CryptoError& error) {
        // A random-generator failure is reported as a keychain error carrying the crypto error's
        // status.
        throw VrelV2AccountError::keychain(static_cast<qint32>(error.status()));
    }
    // A time that has no whole-second value is treated as an invalid response.
    const std::optional<qint64> issuedAt = now.wholeSecondsSince1970();
    if (!issuedAt)
        throw VrelV2AccountError::invalidResponse();
    // A claim needs a well-formed return nonce, and a cancel must carry none. For example, cancel
    // with any return nonce is refused.
    const bool nonceFits = action == ProofAction::claim ? returnNonce && isNonceText(*returnNonce) : !returnNonce;
    if (!nonceFits)
        refuse();

    ProofRequest request;
    request.attemptID = attempt.attemptID;
    request.pollNonce = attempt.pollNonce;
    request.requestNonce = lowercaseHex(random);
    request.issuedAt = *issuedAt;
    request.returnNonce = returnNonce;
    // The statement is built from the request's own fields, so the values the service rebuilds
    // from the request are the ones that were signed.
    const QByteArray statement = proofStatement(action, request.attemptID, request.issuedAt, request.pollNonce,
                                                request.requestNonce, request.returnNonce);
    request.signature = QString::fromLatin1(base64UrlEncode(key.sign(statement)));
    return request;
}

} // namespace kavro::KavroBrowserSignIn
