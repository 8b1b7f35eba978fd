// Fuzzes the device-credential checks with untrusted bytes. The first byte
// picks what the rest of the input is:
//   0  a whole credential token;
//   1  the claims JSON of a token with a valid header, signed by the fuzz
//      issuer (so the claims decoding and the window, account and key checks
//      are reached);
//   2  the header JSON of a token with valid claims, signed by the fuzz issuer;
//   3  account-proof input: receiver, nonces, JWK coordinates and signature.
// Every check must either return or throw one of its documented errors.

#include "account/VrelV2DeviceTrust.h"
#include "base/Crypto.h"
#include "base/Jose.h"

#include <cstddef>
#include <cstdint>
#include <exception>

using namespace kavro;

namespace {

const EcPrivateKey& fuzzIssuer()
{
    static const EcPrivateKey key = EcPrivateKey::fromRaw(
        QByteArray::fromHex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    return key;
}

const Date kNow = Date::fromTimeIntervalSince1970(1'000'000.5);
const QString kAccount = QStringLiteral("account-1");

QByteArray validHeader()
{
    return QByteArray(R"({"alg":"ES256","kid":")") + VrelV2DeviceTrust::kIssuerKeyIdentifier + R"(","typ":"JWT"})";
}

QByteArray validClaims()
{
    return QByteArray(R"({"accountID":"account-1","deviceID":"dev-1","sub":"dev-1","iss":")") + VrelV2DeviceTrust::kIssuer
        + R"(","aud":")" + VrelV2DeviceTrust::kAudience
        + R"(","iat":1000000,"exp":1086400,"publicKey":{"kty":"EC","crv":"P-256",)"
          R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU","y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}})";
}

void verify(const QByteArray& token)
{
    const VrelV2DeviceCredential claims =
        VrelV2DeviceTrust::verifyCredential(QString::fromUtf8(token), kAccount, kNow, fuzzIssuer().publicKey());
    // A credential that passed must satisfy what the checks promise.
    if (claims.accountID != kAccount || claims.sub != claims.deviceID || claims.exp <= 1'000'000
        || claims.iat > 1'000'060 || claims.iat >= claims.exp || claims.exp - claims.iat > 604'800)
        __builtin_trap();
}

void proof(const QByteArray& rest)
{
    // receiver \n senderNonce(32) receiverNonce(32) \n x \n y \n signature
    const QList<QByteArray> parts = rest.split('\n');
    if (parts.size() < 5)
        return;
    VrelV2DeviceCredential credential;
    credential.deviceID = QStringLiteral("dev-1");
    credential.publicKey.kty = QStringLiteral("EC");
    credential.publicKey.crv = QStringLiteral("P-256");
    credential.publicKey.x = QString::fromUtf8(parts[2]);
    credential.publicKey.y = QString::fromUtf8(parts[3]);
    const QByteArray nonces = parts[1];
    const QByteArray senderNonce = nonces.left(32);
    const QByteArray receiverNonce = nonces.mid(32);
    VrelV2DeviceTrust::accountProofTranscript(credential.deviceID, QString::fromUtf8(parts[0]), senderNonce,
                                              receiverNonce);
    VrelV2DeviceTrust::verifyAccountProof(parts[4], credential, QString::fromUtf8(parts[0]), senderNonce,
                                          receiverNonce);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    try {
        switch (data[0] % 4) {
        case 0:
            verify(rest);
            break;
        case 1:
            verify(signCompactJwsES256(validHeader(), rest, fuzzIssuer()));
            break;
        case 2:
            verify(signCompactJwsES256(rest, validClaims(), fuzzIssuer()));
            break;
        case 3:
            proof(rest);
            break;
        }
    } catch (const Error&) {
        // Failure, DecodingError, CryptoError: a refused input.
    }
    return 0;
}
