/*
 * Builds ES256 compact-JWS device credentials, signed with the issuer key it holds. validClaims
 * and validHeader supply the fields a verifier accepts, and claimsJson turns Claims into an
 * ordered JSON object. Each mint overload leads down to mintBytes, which signs the serialized
 * header and payload bytes. Because ordered_json keeps insertion order, the same claims always
 * serialize to the same payload bytes.
 */
#include "accountservice/CredentialMinter.h"

#include "account/VrelV2DeviceTrust.h"
#include "base/Crypto.h"
#include "base/Jose.h"

namespace kavro::accountservice {

namespace {
std::string base64Url(const QByteArray& bytes)
{
    // Turns the encoded text into std::string so it can be stored as a JSON string value.
    return base64UrlEncode(bytes).toStdString();
}

QByteArray dump(const nlohmann::ordered_json& value)
{
    // A dump with no indent gives compact JSON with no added whitespace, in the object's insertion
    // order.
    return QByteArray::fromStdString(value.dump());
}
} // namespace

CredentialMinter::CredentialMinter()
    : CredentialMinter(EcPrivateKey::generate())
{
}

CredentialMinter::CredentialMinter(EcPrivateKey issuer)
    : m_issuer(std::move(issuer))
{
}

nlohmann::ordered_json CredentialMinter::jwk(const EcPublicKey& key)
{
    // Both coordinates are base64url-encoded. ordered_json keeps the member order kty, crv, x, y
    // as listed.
    return {{"kty", "EC"}, {"crv", "P-256"}, {"x", base64Url(key.x())}, {"y", base64Url(key.y())}};
}

CredentialMinter::Claims CredentialMinter::validClaims(const QString& accountID, const QString& deviceID,
                                                       const EcPublicKey& deviceKey, qint64 now)
{
    Claims claims;
    claims.accountID = accountID;
    claims.deviceID = deviceID;
    claims.iss = QString::fromLatin1(VrelV2DeviceTrust::kIssuer);
    claims.aud = QString::fromLatin1(VrelV2DeviceTrust::kAudience);
    // The subject repeats the device ID, so a credential names its device twice.
    claims.sub = deviceID;
    claims.iat = now;
    // Valid for one day: with now = 1'800'000'000, exp becomes 1'800'086'400.
    claims.exp = now + 86'400;
    claims.publicKey = jwk(deviceKey);
    return claims;
}

nlohmann::ordered_json CredentialMinter::claimsJson(const Claims& claims)
{
    return {
        {"accountID", claims.accountID.toStdString()},
        {"deviceID", claims.deviceID.toStdString()},
        {"publicKey", claims.publicKey},
        {"iss", claims.iss.toStdString()},
        {"aud", claims.aud.toStdString()},
        {"sub", claims.sub.toStdString()},
        {"iat", claims.iat},
        {"exp", claims.exp},
    };
}

nlohmann::ordered_json CredentialMinter::validHeader()
{
    return {{"alg", "ES256"}, {"kid", VrelV2DeviceTrust::kIssuerKeyIdentifier}, {"typ", "JWT"}};
}

QString CredentialMinter::mint(const Claims& claims) const
{
    return mint(validHeader(), claimsJson(claims));
}

QString CredentialMinter::mint(const nlohmann::ordered_json& header, const nlohmann::ordered_json& payload) const
{
    return mintBytes(dump(header), dump(payload));
}

QString CredentialMinter::mintBytes(const QByteArray& headerBytes, const QByteArray& payloadBytes) const
{
    // The signed token is made of base64url pieces and dots, so Latin-1 reads it unchanged.
    return QString::fromLatin1(signCompactJwsES256(headerBytes, payloadBytes, m_issuer));
}

} // namespace kavro::accountservice
