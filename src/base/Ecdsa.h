#pragma once

#include "base/Crypto.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

#include <memory>

typedef struct evp_pkey_st EVP_PKEY;

namespace kavro {

// ECDSA on the curve P-256 (secp256r1) with SHA-256.
//
// Keys are immutable values that may be shared between threads. Every failure
// throws CryptoError: Kind::invalidKey for key bytes that do not form a usable
// P-256 key (wrong size, a point not on the curve, a scalar out of range),
// Kind::invalidSignatureFormat for a signature that is not 64 raw bytes (or
// not strict DER), Kind::operationFailed for anything else.

inline constexpr qsizetype kP256CoordinateSize = 32;
inline constexpr qsizetype kP256X963Size = 65;      // 0x04 || x || y
inline constexpr qsizetype kP256RawSignatureSize = 64; // r || s, big-endian

class EcPublicKey {
public:
    // From the 65-byte uncompressed point 0x04 || x || y (ANSI X9.63).
    static EcPublicKey fromX963(QByteArrayView point);
    // From the two 32-byte big-endian affine coordinates.
    static EcPublicKey fromCoordinates(QByteArrayView x, QByteArrayView y);

    QByteArray x963Representation() const;
    QByteArray x() const;
    QByteArray y() const;

    // True when `signature` (r || s, 64 bytes) is a valid signature of
    // SHA-256(`message`) by this key; throws invalidSignatureFormat when the
    // signature is not 64 bytes.
    bool isValidSignature(QByteArrayView signature, QByteArrayView message) const;
    // The same for a DER-encoded signature; throws invalidSignatureFormat
    // when it is not strict DER.
    bool isValidDerSignature(QByteArrayView derSignature, QByteArrayView message) const;

    friend bool operator==(const EcPublicKey& a, const EcPublicKey& b);

    EVP_PKEY* handle() const { return m_key.get(); }

private:
    explicit EcPublicKey(std::shared_ptr<EVP_PKEY> key);
    std::shared_ptr<EVP_PKEY> m_key;
    friend class EcPrivateKey;
};

class EcPrivateKey {
public:
    // A fresh key from the system's secure generator.
    static EcPrivateKey generate();
    // From the raw 32-byte big-endian private scalar (1 <= d < n).
    static EcPrivateKey fromRaw(QByteArrayView scalar);

    // The raw 32-byte private scalar. A secret: never log or show it.
    QByteArray rawRepresentation() const;
    EcPublicKey publicKey() const;

    // Signature of SHA-256(`message`) as r || s (64 bytes).
    QByteArray sign(QByteArrayView message) const;
    // The same signature DER-encoded.
    QByteArray signDer(QByteArrayView message) const;

private:
    EcPrivateKey(std::shared_ptr<EVP_PKEY> key, EcPublicKey publicKey);
    std::shared_ptr<EVP_PKEY> m_key;
    EcPublicKey m_publicKey;
};

// Conversions between the raw r || s form and DER. Both throw
// invalidSignatureFormat for input of the wrong form.
QByteArray ecdsaRawToDer(QByteArrayView rawSignature);
QByteArray ecdsaDerToRaw(QByteArrayView derSignature);

} // namespace kavro
