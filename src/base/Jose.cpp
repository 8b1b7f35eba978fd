/*
 * Builds and splits compact ES256 JSON Web Signatures and the canonical JWK text of a P-256 key.
 * Signing joins the base64url header and payload with signingInput, signs those bytes and appends
 * the encoded signature. split undoes only the joining, so signingInput on its result rebuilds the
 * exact bytes that were signed.
 */
#include "base/Jose.h"

#include "base/Crypto.h"

namespace kavro {

QByteArray publicKeyJWK(const EcPublicKey& key)
{
    // Every value is either fixed ASCII or base64url, so none needs escaping.
    QByteArray text;
    text.reserve(120);
    text.append(R"({"crv":"P-256","kty":"EC","x":")");
    text.append(base64UrlEncode(key.x()));
    text.append(R"(","y":")");
    text.append(base64UrlEncode(key.y()));
    text.append(R"("})");
    return text;
}

std::optional<CompactJws> CompactJws::split(QByteArrayView token)
{
    const qsizetype first = token.indexOf('.');
    if (first < 0)
        return std::nullopt;
    const qsizetype second = token.indexOf('.', first + 1);
    // Any dot after the second rejects the token: "a.b.c.d" fails, while "a..b" passes with an
    // empty payload.
    if (second < 0 || token.indexOf('.', second + 1) >= 0)
        return std::nullopt;
    CompactJws jws;
    jws.header = token.first(first).toByteArray();
    jws.payload = token.sliced(first + 1, second - first - 1).toByteArray();
    jws.signature = token.sliced(second + 1).toByteArray();
    return jws;
}

QByteArray CompactJws::signingInput() const
{
    QByteArray input;
    input.reserve(header.size() + 1 + payload.size());
    input.append(header);
    input.append('.');
    input.append(payload);
    return input;
}

QByteArray signCompactJwsES256(QByteArrayView headerJson, QByteArrayView payloadJson, const EcPrivateKey& key)
{
    CompactJws jws;
    jws.header = base64UrlEncode(headerJson);
    jws.payload = base64UrlEncode(payloadJson);
    const QByteArray input = jws.signingInput();
    // The token begins with the very bytes that were signed.
    QByteArray token = input;
    token.append('.');
    token.append(base64UrlEncode(key.sign(input)));
    return token;
}

} // namespace kavro
