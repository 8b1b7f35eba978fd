/*
 * Implements the account records: it decodes each reply of the account service from JSON, encodes
 * the two records kept in the secret store (the session and the device credential response),
 * checks whether a session is usable, and builds the client's errors. Each fromJson reads required
 * keys with `read` and optional ones with `readOptional`. The error classes pass their sentence
 * and a fixed domain to the shared Error base.
 */
#include "account/VrelV2AccountRecords.h"

#include "account/AccountHttpsExchange.h"
#include "base/Json.h"
#include "base/UuidText.h"

namespace kavro {

namespace {
// The token limit is counted in UTF-8 bytes, not UTF-16 units.
constexpr qsizetype kMaxTokenBytes = 256;
// The domain of every VrelV2AccountError; the transport error passes its own domain instead.
const QString kDomain = QStringLiteral("VrelV2.Account");
} // namespace

bool VrelV2AccountSession::isValid(Date now) const
{
    // The identifiers are checked first, so any session with a malformed identifier is refused,
    // whatever its token or expiry.
    if (!isUuidText(accountID) || !isUuidText(deviceID))
        return false;
    // A session without an appScope is refused just like one with another scope.
    if (!appScope || *appScope != QLatin1String(kKavroAppScope))
        return false;
    const QByteArray tokenBytes = token.toUtf8();
    // The size is taken after UTF-8 conversion: 200 characters of two UTF-8 bytes each come to 400
    // bytes and fail, while an empty token fails the lower bound.
    if (tokenBytes.size() < 1 || tokenBytes.size() > kMaxTokenBytes)
        return false;
    // The token becomes a header value: a control character (CR, LF, NUL,
    // DEL ...) could end the header and add others, so such a token is never
    // usable.
    if (!AccountHttpsExchange::isSafeHeaderValue(tokenBytes))
        return false;
    // A clock reading with no whole second makes no session valid.
    const std::optional<qint64> seconds = now.wholeSecondsSince1970();
    // The comparison is strict, so a session whose `expiresAt` equals the current whole second is
    // already unusable.
    return seconds && expiresAt > *seconds;
}

VrelV2AccountSession VrelV2AccountSession::fromJson(const JsonReader& reader)
{
    VrelV2AccountSession session;
    session.accountID = reader.read<QString>("accountID");
    session.deviceID = reader.read<QString>("deviceID");
    session.token = reader.read<QString>("token");
    session.expiresAt = reader.read<qint64>("expiresAt");
    // An absent key leaves `appScope` empty, which `isValid` then rejects.
    session.appScope = reader.readOptional<QString>("appScope");
    return session;
}

void VrelV2AccountSession::toJson(JsonWriter& writer) const
{
    writer.write("accountID", accountID);
    writer.write("deviceID", deviceID);
    writer.write("token", token);
    writer.write("expiresAt", expiresAt);
    // Writes the same five keys that fromJson reads back.
    writer.write("appScope", appScope);
}

VrelV2AccountChallenge VrelV2AccountChallenge::fromJson(const JsonReader& reader)
{
    VrelV2AccountChallenge challenge;
    challenge.id = reader.read<QString>("id");
    challenge.nonce = reader.read<QString>("nonce");
    challenge.expiresAt = reader.read<qint64>("expiresAt");
    return challenge;
}

VrelV2AccountScope VrelV2AccountScope::fromJson(const JsonReader& reader)
{
    VrelV2AccountScope scope;
    scope.accountID = reader.read<QString>("accountID");
    scope.deviceID = reader.read<QString>("deviceID");
    scope.appScope = reader.read<QString>("appScope");
    return scope;
}

VrelV2AccountDeletion VrelV2AccountDeletion::fromJson(const JsonReader& reader)
{
    VrelV2AccountDeletion deletion;
    deletion.ok = reader.read<bool>("ok");
    deletion.appScope = reader.read<QString>("appScope");
    deletion.notice = reader.readOptional<QString>("notice");
    return deletion;
}

VrelV2DeviceCredentialResponse VrelV2DeviceCredentialResponse::fromJson(const JsonReader& reader)
{
    VrelV2DeviceCredentialResponse response;
    response.credential = reader.read<QString>("credential");
    response.pairingSecret = reader.read<QString>("pairingSecret");
    return response;
}

void VrelV2DeviceCredentialResponse::toJson(JsonWriter& writer) const
{
    writer.write("credential", credential);
    writer.write("pairingSecret", pairingSecret);
}

// Private, so every error comes from a factory that fixes the kind and sentence together; only
// `keychain` passes a nonzero status.
VrelV2AccountError::VrelV2AccountError(Kind kind, QString message, qint32 status)
    : Error(std::move(message), kDomain)
    , m_kind(kind)
    , m_status(status)
{
}

VrelV2AccountError VrelV2AccountError::server(QString text)
{
    // The server's text becomes the user-facing message unchanged, with status 0.
    return VrelV2AccountError(Kind::server, std::move(text), 0);
}

VrelV2AccountError VrelV2AccountError::keychain(qint32 status)
{
    // The secret store's status is kept beside a fixed sentence, so the status never reaches the
    // user.
    return VrelV2AccountError(
        Kind::keychain, QStringLiteral("Kavro Vrel could not securely store the account credentials."), status);
}

VrelV2AccountError VrelV2AccountError::unavailable()
{
    return VrelV2AccountError(Kind::unavailable, QStringLiteral("Account service is not configured."), 0);
}

VrelV2AccountError VrelV2AccountError::invalidResponse()
{
    return VrelV2AccountError(
        Kind::invalidResponse, QStringLiteral("The account service returned an invalid response."), 0);
}

// `code` is stored as received; the sentence passed in becomes the message.
VrelV2AccountTransportError::VrelV2AccountTransportError(int code, QString message)
    : Error(std::move(message), QStringLiteral("VrelV2.AccountTransport"))
    , m_code(code)
{
}

} // namespace kavro
