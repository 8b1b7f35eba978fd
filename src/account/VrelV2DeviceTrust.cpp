#include "account/VrelV2DeviceTrust.h"

#include "account/AccountBuildSettings.h"
#include "base/Crypto.h"
#include "base/Jose.h"
#include "base/Json.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace kavro::VrelV2DeviceTrust {

namespace {

QString failureDescription(Failure::Kind kind)
{
    const char* name = "malformed";
    switch (kind) {
    case Failure::Kind::malformed: name = "malformed"; break;
    case Failure::Kind::invalidSignature: name = "invalidSignature"; break;
    case Failure::Kind::expired: name = "expired"; break;
    case Failure::Kind::wrongAccount: name = "wrongAccount"; break;
    case Failure::Kind::wrongPeer: name = "wrongPeer"; break;
    case Failure::Kind::invalidKey: name = "invalidKey"; break;
    }
    return QStringLiteral("The device trust check failed (%1).").arg(QLatin1String(name));
}

// Exact text comparison (UTF-16 code units) in time that depends only on the
// lengths.
bool sameText(const QString& a, const QString& b)
{
    return constantTimeEquals(QByteArrayView(reinterpret_cast<const char*>(a.utf16()), a.size() * 2),
                              QByteArrayView(reinterpret_cast<const char*>(b.utf16()), b.size() * 2));
}

bool sameText(const QString& a, const char* b)
{
    return sameText(a, QString::fromLatin1(b));
}

// The header's value for `key` when it is exactly `expected`.
bool headerValueIs(const nlohmann::json& header, const char* key, const char* expected)
{
    const auto it = header.find(key);
    if (it == header.end())
        return false;
    const std::string& value = it->get_ref<const std::string&>();
    return constantTimeEquals(QByteArrayView(value.data(), qsizetype(value.size())), QByteArrayView(expected));
}

} // namespace

Failure::Failure(Kind kind)
    : Error(failureDescription(kind), QStringLiteral("VrelV2DeviceTrust.Failure"))
    , m_kind(kind)
{
}

const EcPublicKey& placeholderIssuerKey()
{
    // Function-local static: built once, under the compiler's thread-safe
    // initialisation guard, immutable afterwards.
    static const EcPublicKey key = [] {
        try {
            return publicKey(QString::fromLatin1(kPlaceholderIssuerKeyX), QString::fromLatin1(kPlaceholderIssuerKeyY));
        } catch (const std::exception&) {
            std::fputs("The built-in placeholder issuer key is not a valid P-256 key.\n", stderr);
            std::abort();
        }
    }();
    return key;
}

IssuerKeyError::IssuerKeyError(const QString& source, const QString& reason)
    : Error(QStringLiteral("The device issuer key in %1 cannot be used: %2.").arg(source, reason),
            QStringLiteral("VrelV2DeviceTrust.IssuerKey"))
{
}

EcPublicKey parseIssuerKey(const QString& text, const QString& source)
{
    const QByteArray bytes = text.trimmed().toUtf8();
    if (bytes.startsWith('{')) {
        const nlohmann::json jwk = nlohmann::json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
        if (!jwk.is_object())
            throw IssuerKeyError(source, QStringLiteral("it is not a JSON Web Key"));
        const auto text = [&](const char* member) -> std::optional<QString> {
            const auto found = jwk.find(member);
            if (found == jwk.end() || !found->is_string())
                return std::nullopt;
            return QString::fromStdString(found->get<std::string>());
        };
        // A private key in a setting would leak it to everyone who can read the build.
        if (jwk.contains("d"))
            throw IssuerKeyError(source, QStringLiteral("it holds a private key; give only the public key"));
        if (text("kty") != QStringLiteral("EC"))
            throw IssuerKeyError(source, QStringLiteral("its key type is not \"EC\""));
        if (text("crv") != QStringLiteral("P-256"))
            throw IssuerKeyError(source, QStringLiteral("its curve is not P-256"));
        const std::optional<QString> x = text("x");
        const std::optional<QString> y = text("y");
        if (!x || !y)
            throw IssuerKeyError(source, QStringLiteral("it lacks the \"x\" or \"y\" coordinate"));
        try {
            return publicKey(*x, *y);
        } catch (const Failure&) {
            throw IssuerKeyError(source, QStringLiteral("a coordinate is not 32 bytes of base64url"));
        } catch (const CryptoError&) {
            throw IssuerKeyError(source, QStringLiteral("the point is not on the P-256 curve"));
        }
    }
    const std::optional<QByteArray> point = base64Decode(bytes);
    if (!point)
        throw IssuerKeyError(source, QStringLiteral("it is neither a JSON Web Key nor Base64 text"));
    if (point->size() != kP256X963Size || point->at(0) != '\x04')
        throw IssuerKeyError(source, QStringLiteral("it is not a 65-byte uncompressed P-256 point"));
    try {
        return EcPublicKey::fromX963(*point);
    } catch (const CryptoError&) {
        throw IssuerKeyError(source, QStringLiteral("the point is not on the P-256 curve"));
    }
}

EcPublicKey configuredIssuerKey()
{
    const QString fromEnvironment = qEnvironmentVariable(kIssuerKeyEnvironmentVariable);
    if (!fromEnvironment.trimmed().isEmpty())
        return parseIssuerKey(fromEnvironment, QString::fromLatin1(kIssuerKeyEnvironmentVariable));
    const QString fromBuild = QString::fromUtf8(KAVRO_DEVICE_ISSUER_KEY);
    if (!fromBuild.trimmed().isEmpty())
        return parseIssuerKey(fromBuild, QStringLiteral("the build setting KAVRO_DEVICE_ISSUER_KEY"));
    return placeholderIssuerKey();
}

EcPublicKey publicKey(const QString& x, const QString& y)
{
    const std::optional<QByteArray> xBytes = base64UrlDecode(x.toUtf8());
    if (!xBytes || xBytes->size() != kP256CoordinateSize)
        throw Failure(Failure::Kind::invalidKey);
    const std::optional<QByteArray> yBytes = base64UrlDecode(y.toUtf8());
    if (!yBytes || yBytes->size() != kP256CoordinateSize)
        throw Failure(Failure::Kind::invalidKey);
    QByteArray point;
    point.reserve(kP256X963Size);
    point.append('\x04');
    point.append(*xBytes);
    point.append(*yBytes);
    return EcPublicKey::fromX963(point); // a point off the curve throws CryptoError
}

VrelV2DeviceCredential verifyCredential(const QString& token, const QString& expectedAccountID, Date now,
                                        const EcPublicKey& issuer)
{
    // 1. Size cap before any splitting or decoding. Every UTF-16 unit becomes
    //    at least one UTF-8 byte, so an over-long text is refused before it
    //    is even converted.
    if (token.size() > kMaxCredentialBytes)
        throw Failure(Failure::Kind::malformed);
    const QByteArray bytes = token.toUtf8();
    if (bytes.size() > kMaxCredentialBytes)
        throw Failure(Failure::Kind::malformed);

    // 2. Exactly three pieces, empty pieces kept.
    const std::optional<CompactJws> jws = CompactJws::split(bytes);
    if (!jws)
        throw Failure(Failure::Kind::malformed);

    // 3. Base64url: header, then payload, then signature.
    const std::optional<QByteArray> headerBytes = base64UrlDecode(jws->header);
    if (!headerBytes)
        throw Failure(Failure::Kind::malformed);
    const std::optional<QByteArray> payloadBytes = base64UrlDecode(jws->payload);
    if (!payloadBytes)
        throw Failure(Failure::Kind::malformed);
    const std::optional<QByteArray> signature = base64UrlDecode(jws->signature);
    if (!signature)
        throw Failure(Failure::Kind::malformed);

    // 4. The header parses as JSON (a parse error propagates); the top level
    //    must be an object or an array to count as parsed at all, and only an
    //    object whose values are all texts is accepted.
    const nlohmann::json header = JsonReader::parse(*headerBytes);
    if (!header.is_object() && !header.is_array())
        throw DecodingError(QStringLiteral("the data is not a JSON object or array"));
    if (!header.is_object())
        throw Failure(Failure::Kind::malformed);
    for (const auto& item : header.items()) {
        if (!item.value().is_string())
            throw Failure(Failure::Kind::malformed);
    }

    // 5. Fixed header values, in this order.
    if (!headerValueIs(header, "alg", "ES256"))
        throw Failure(Failure::Kind::malformed);
    if (!headerValueIs(header, "kid", kIssuerKeyIdentifier))
        throw Failure(Failure::Kind::malformed);
    if (!headerValueIs(header, "typ", "JWT"))
        throw Failure(Failure::Kind::malformed);

    // 6. The signing input exactly as it appears in the token.
    const QByteArray signingInput = jws->signingInput();

    // 7.-8. A 64-byte raw signature (otherwise the library's format error)
    //       that verifies with the issuer key.
    if (!issuer.isValidSignature(*signature, signingInput))
        throw Failure(Failure::Kind::invalidSignature);

    // 9. The claims; a decoding error propagates.
    const auto claims = JsonReader::decode<VrelV2DeviceCredential>(*payloadBytes);

    // 10. Whole seconds since 1970.
    const std::optional<qint64> t = now.wholeSecondsSince1970();

    // 11. Issuer, audience, subject.
    if (!sameText(claims.iss, kIssuer))
        throw Failure(Failure::Kind::malformed);
    if (!sameText(claims.aud, kAudience))
        throw Failure(Failure::Kind::malformed);
    if (!sameText(claims.sub, claims.deviceID))
        throw Failure(Failure::Kind::malformed);

    // 12. Validity window. `t` stays far from the ends of the 64-bit range, so
    //     t + 60 cannot overflow; exp - iat can (a forged pair of extreme
    //     values), and an overflow is a window far too long.
    qint64 validity = 0;
    if (!t || claims.iat > *t + kIssuedAtLeewaySeconds || claims.exp <= *t || claims.iat >= claims.exp
        || __builtin_sub_overflow(claims.exp, claims.iat, &validity) || validity > kMaxValiditySeconds)
        throw Failure(Failure::Kind::expired);

    // 13. Account.
    if (!sameText(claims.accountID, expectedAccountID))
        throw Failure(Failure::Kind::wrongAccount);

    // 14. Key type, then curve.
    if (!sameText(claims.publicKey.kty, "EC"))
        throw Failure(Failure::Kind::invalidKey);
    if (!sameText(claims.publicKey.crv, "P-256"))
        throw Failure(Failure::Kind::invalidKey);

    // 15. The key must build; callers rebuild it when they need it.
    (void)publicKey(claims.publicKey.x, claims.publicKey.y);

    return claims;
}

QByteArray accountProofTranscript(const QString& sender, const QString& receiver, const QByteArray& senderNonce,
                                  const QByteArray& receiverNonce)
{
    if (senderNonce.size() != kNonceSize || receiverNonce.size() != kNonceSize || sameText(sender, receiver))
        throw Failure(Failure::Kind::malformed);

    // Sorted keys, compact, "/" escaped: both ends compute these bytes on
    // their own, so each of those choices is part of the format.
    JsonWriter writer(JsonFormat().withSortedKeys());
    writer.write("protocol", QString::fromLatin1(kAccountProofLabel));
    writer.write("sender", sender);
    writer.write("receiver", receiver);
    writer.write("senderNonce", QString::fromLatin1(base64Encode(senderNonce)));
    writer.write("receiverNonce", QString::fromLatin1(base64Encode(receiverNonce)));
    return writer.toBytes();
}

void verifyAccountProof(const QByteArray& signature, const VrelV2DeviceCredential& credential,
                        const QString& receiver, const QByteArray& senderNonce, const QByteArray& receiverNonce)
{
    const QByteArray transcript = accountProofTranscript(credential.deviceID, receiver, senderNonce, receiverNonce);
    const EcPublicKey key = publicKey(credential.publicKey.x, credential.publicKey.y);
    if (!key.isValidSignature(signature, transcript)) // not 64 bytes: the library's format error
        throw Failure(Failure::Kind::invalidSignature);
}

QByteArray makeNonce()
{
    return secureRandomBytes(kNonceSize);
}

} // namespace kavro::VrelV2DeviceTrust
