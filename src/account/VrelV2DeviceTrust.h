#pragma once

#include "account/VrelV2DeviceCredential.h"
#include "base/Date.h"
#include "base/Ecdsa.h"
#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QHashFunctions>
#include <QtCore/QString>

// Checks of device credentials (compact JWS, ES256, issued by the account
// service) and of account proofs (a device's signature over a transcript that
// binds both device identifiers and one fresh nonce from each side). Stateless:
// no network, keychain or stored state, safe on any thread. Every check either
// returns or throws; nothing is logged.
//
// Besides Failure, four library errors pass through unchanged and mean a
// failed verification as well: DecodingError for a header that is not JSON
// and for a payload that is not a claims object, CryptoError
// (invalidSignatureFormat) for a signature that is not 64 bytes, and
// CryptoError (invalidKey) for coordinates that are not a P-256 point.
namespace kavro::VrelV2DeviceTrust {

// Fixed values shared with the account service (none is secret). They must be
// identical at the service and on every device.
//
// The issuer public key is a setting (see configuredIssuerKey). With none
// configured, the key is a point whose private key nobody knows: x is SHA-256
// of kPlaceholderIssuerKeyLabel followed by one zero byte, y the even root of
// the curve equation. So no credential verifies and device trust fails closed.
inline constexpr char kPlaceholderIssuerKeyLabel[] =
    "KavroVrel placeholder issuer key: configure the account service's key";
inline constexpr char kPlaceholderIssuerKeyX[] = "NNzXNoVPF_q68o-9vVjE3hIyZIGwMrayCZpYDWegG8c";
inline constexpr char kPlaceholderIssuerKeyY[] = "g2EnzC720YmpF8Bn9aZx8B55Jc59LjGg83-6BFdel4g";
// The environment variable that overrides the build setting
// KAVRO_DEVICE_ISSUER_KEY.
inline constexpr char kIssuerKeyEnvironmentVariable[] = "KAVRO_VREL_DEVICE_ISSUER_KEY";
// The "kid" of the JWS header (21 characters).
inline constexpr char kIssuerKeyIdentifier[] = "kavrovrel-device-ca-1";
// The expected "iss" claim (6 characters).
inline constexpr char kIssuer[] = "vrelv2";
// The expected "aud" claim (16 characters).
inline constexpr char kAudience[] = "kavrovrel-device";
// The "protocol" member of the account-proof transcript (22 characters).
inline constexpr char kAccountProofLabel[] = "kavro-account-proof-v1";

// Largest credential accepted, in UTF-8 bytes, tested before any parsing.
inline constexpr qsizetype kMaxCredentialBytes = 8192;
// A credential may be issued this many seconds in the future (clock skew).
inline constexpr qint64 kIssuedAtLeewaySeconds = 60;
// Longest validity window of a credential: seven days.
inline constexpr qint64 kMaxValiditySeconds = 604'800;
// Size of each nonce of an account proof.
inline constexpr qsizetype kNonceSize = 32;

// The error of these checks. It has no user-facing text of its own: callers
// turn it into their own messages.
class Failure : public Error {
public:
    enum class Kind {
        malformed,        // wrong shape, or a fixed header or claim value does not match
        invalidSignature, // a signature does not verify
        expired,          // outside the validity window
        wrongAccount,     // names another account than expected
        wrongPeer,        // raised by the device links, not here: a verified credential of another device
        invalidKey,       // the credential's key is not a usable P-256 key
    };

    explicit Failure(Kind kind);

    Kind kind() const noexcept { return m_kind; }

    friend bool operator==(const Failure& a, const Failure& b) noexcept { return a.m_kind == b.m_kind; }
    friend size_t qHash(const Failure& failure, size_t seed = 0) noexcept
    {
        return ::qHash(static_cast<int>(failure.m_kind), seed);
    }

private:
    Kind m_kind;
};

// The issuer key of a setting: a P-256 public key as a JSON Web Key
// ({"kty":"EC","crv":"P-256","x":...,"y":...}; other public members are
// ignored) or as the Base64 text of its 65-byte uncompressed X9.63 point.
// Throws IssuerKeyError naming `source` for anything else: text that is
// neither form, another key type or curve, coordinates that are not 32 bytes,
// a point off the curve, or a JWK that holds a private key.
EcPublicKey parseIssuerKey(const QString& text, const QString& source);

// The key credentials must be signed with: the environment variable
// KAVRO_VREL_DEVICE_ISSUER_KEY when set and not empty, else the build setting
// KAVRO_DEVICE_ISSUER_KEY when not empty, else the fail-closed placeholder.
// Read on each call; the application reads it once, at start, and a
// malformed setting stops the start with the IssuerKeyError's sentence.
EcPublicKey configuredIssuerKey();

// The fail-closed placeholder key, built once (thread-safe).
const EcPublicKey& placeholderIssuerKey();

// A configured issuer key that cannot be used.
class IssuerKeyError : public Error {
public:
    IssuerKeyError(const QString& source, const QString& reason);
};

// Verifies a compact JWS device credential and returns its claims. Callers
// pass the current time and the configured issuer key.
VrelV2DeviceCredential verifyCredential(const QString& token, const QString& expectedAccountID, Date now,
                                        const EcPublicKey& issuerKey);

// The exact bytes the sender of an account proof signs: sorted-keys compact
// JSON of the label, both device identifiers and both nonces (standard Base64),
// with "/" escaped. Throws Failure::malformed unless both nonces are 32 bytes
// and the identifiers differ.
QByteArray accountProofTranscript(const QString& sender, const QString& receiver, const QByteArray& senderNonce,
                                  const QByteArray& receiverNonce);

// Returns when `signature` (raw r || s) is the credential device's signature
// over the transcript whose sender is the credential's deviceID; throws
// otherwise.
void verifyAccountProof(const QByteArray& signature, const VrelV2DeviceCredential& credential,
                        const QString& receiver, const QByteArray& senderNonce, const QByteArray& receiverNonce);

// A P-256 public key from JWK coordinates (base64url texts). Throws
// Failure::invalidKey unless each decodes to exactly 32 bytes; a point not on
// the curve throws the library's CryptoError.
EcPublicKey publicKey(const QString& x, const QString& y);

// 32 bytes from the secure random generator.
QByteArray makeNonce();

} // namespace kavro::VrelV2DeviceTrust
