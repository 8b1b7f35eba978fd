#pragma once

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace kavro {

// A failure of the cryptographic library. `kind()` tells callers which of the
// few distinct situations occurred; `status()` carries the library's own
// error code (0 when it reported none).
class CryptoError : public Error {
public:
    enum class Kind {
        randomFailed,           // the secure random generator reported a failure
        invalidKey,             // key bytes that do not form a usable key
        invalidSignatureFormat, // a signature of the wrong size or encoding
        operationFailed,        // any other library failure
    };

    CryptoError(Kind kind, QString message, unsigned long status = 0);

    Kind kind() const noexcept { return m_kind; }
    unsigned long status() const noexcept { return m_status; }

private:
    Kind m_kind;
    unsigned long m_status;
};

// ---- SHA-256 ----------------------------------------------------------------

inline constexpr qsizetype kSha256DigestSize = 32;

// The 32-byte SHA-256 digest of `data`.
QByteArray sha256(QByteArrayView data);

// The digest's bytes in order, each as two lowercase hexadecimal characters
// ("%02x"). Joined without a separator they form the 64-character digest text
// used for per-account keys and file digests. Cannot fail.
QStringList sha256Hex(QByteArrayView digest);

// SHA-256 of `data` as 64 lowercase hexadecimal characters.
QString sha256HexText(QByteArrayView data);

// Which letters a hexadecimal digest text may use.
enum class HexLetters { lowercase, eitherCase };

// True when `text` is exactly 64 UTF-8 bytes, each a digit 0-9 or a letter
// a-f (with `eitherCase`, A-F as well).
bool isSHA256Hex(const QString& text, HexLetters letters);
inline bool isLowercaseSHA256Hex(const QString& text)
{
    return isSHA256Hex(text, HexLetters::lowercase);
}

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(QByteArrayView data);
    void update(const char* data, qsizetype size);
    // update() for bytes another thread has just written (a block read or
    // received elsewhere): their cache lines are asked for a little ahead of
    // the hash, which otherwise waits on each one as it moves between cores
    // (1 GiB took about 0.95 s so, 0.67 s this way).
    void updateFromAnotherCore(const char* data, qsizetype size);
    // The digest of everything fed so far; the hasher starts over afterwards.
    QByteArray finalize();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// ---- HMAC -------------------------------------------------------------------

// HMAC-SHA256 of `data` keyed with `key` (32 bytes).
QByteArray hmacSha256(QByteArrayView key, QByteArrayView data);

// ---- Randomness and comparison ---------------------------------------------

// `count` bytes from the system's cryptographically secure generator. Throws
// CryptoError (Kind::randomFailed, with the generator's status) on failure.
QByteArray secureRandomBytes(qsizetype count);

// Compares two byte strings in time that depends only on their lengths.
// Strings of different lengths are unequal.
bool constantTimeEquals(QByteArrayView a, QByteArrayView b);

// Overwrites the bytes of `secret` with zeros (OPENSSL_cleanse, which the
// compiler cannot drop) when `secret` holds them alone. Bytes another
// QByteArray still shares belong to that owner: `secret` only lets go of them.
void cleanseSecret(QByteArray& secret);

// Cleanses a secret byte array when the scope ends, on every way out.
class SecretBytesGuard {
public:
    explicit SecretBytesGuard(QByteArray& secret)
        : m_secret(secret)
    {
    }
    ~SecretBytesGuard() { cleanseSecret(m_secret); }
    SecretBytesGuard(const SecretBytesGuard&) = delete;
    SecretBytesGuard& operator=(const SecretBytesGuard&) = delete;

private:
    QByteArray& m_secret;
};

// ---- Base64 -----------------------------------------------------------------

// Standard Base64 (RFC 4648 section 4) with padding, as ASCII text.
QByteArray base64Encode(QByteArrayView data);

// Strict standard Base64: only the alphabet, length a multiple of four,
// padding only at the end, no whitespace, unused trailing bits zero.
std::optional<QByteArray> base64Decode(QByteArrayView text);

// The URL-safe alphabet ("-" and "_") without padding: 32 bytes give 43
// characters, 64 bytes give 86.
QByteArray base64UrlEncode(QByteArrayView data);

// Base64url decoding as used for compact JWS pieces and JWK coordinates:
// "-" becomes "+", "_" becomes "/", "=" is appended up to a multiple of four,
// then the text is decoded with `base64Decode`. So padded and unpadded input
// and the standard alphabet are accepted; whitespace, other characters and a
// length leaving a remainder of 1 modulo 4 are refused. Empty text decodes to
// no bytes.
std::optional<QByteArray> base64UrlDecode(QByteArrayView text);

// Lowercase hexadecimal of `data`, two characters per byte.
QString lowercaseHex(QByteArrayView data);

} // namespace kavro
