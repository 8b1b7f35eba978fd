/*
 * Wraps OpenSSL for hashing, HMAC, secure random bytes, cleansing and constant-time comparison,
 * and does Base64, Base64url and hexadecimal by hand. Library calls are checked by return code
 * and, where they write a digest, by written length. A failure throws CryptoError with the
 * earliest queued OpenSSL code, and the queue is cleared. Sha256Hasher keeps its DigestHasher
 * behind a private State. Base64url decoding rewrites its input into the standard alphabet with
 * padding and runs the one strict decoder.
 */
#include "base/Crypto.h"

#include "base/DigestHasher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>

namespace kavro {

// A status of 0 means no library error was queued and leaves the detail text empty; any other code
// becomes OpenSSL's error text.
CryptoError::CryptoError(Kind kind, QString message, unsigned long status)
    : Error(std::move(message), {}, status == 0 ? QString() : QString::fromLatin1(ERR_error_string(status, nullptr)))
    , m_kind(kind)
    , m_status(status)
{
}

namespace {

[[noreturn]] void throwOperationFailed(const char* what)
{
    // Clearing the rest of the queue keeps those codes from being reported by an unrelated later
    // failure on this thread.
    const unsigned long status = ERR_get_error();
    ERR_clear_error();
    throw CryptoError(CryptoError::Kind::operationFailed,
                      QStringLiteral("A cryptographic operation failed (%1).").arg(QLatin1String(what)), status);
}

constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace

// ---- SHA-256 ----------------------------------------------------------------

struct Sha256Hasher::State {
    DigestHasher hasher{DigestAlgorithm::sha256};
};

Sha256Hasher::Sha256Hasher()
    : m_state(std::make_unique<State>())
{
}

// Defaulted here, not in the header, because unique_ptr<State> needs State complete to destroy it.
// A moved-from hasher holds a null state and must not be updated or finalized.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(const char* data, qsizetype size)
{
    m_state->hasher.update(data, size);
}

void Sha256Hasher::updateFromAnotherCore(const char* data, qsizetype size)
{
    // Asked for this far ahead of the hash, in steps of this size (steps of
    // 2 and 4 KiB measured slower).
    constexpr qsizetype kPrefetchDistance = 16 << 10;
    constexpr qsizetype kStep = 1 << 10;
    // With 40 KiB: at 0 the lines from 16 to 17 KiB are prefetched in 64-byte steps, then bytes
    // 0..1 KiB are hashed; from 24 KiB on, `ahead` is clamped to 40 KiB and nothing is prefetched.
    // So the first 16 KiB are never prefetched, and no address past the end is.
    for (qsizetype at = 0; at < size; at += kStep) {
        const qsizetype ahead = std::min(size, at + kPrefetchDistance + kStep);
        for (qsizetype line = at + kPrefetchDistance; line < ahead; line += 64)
            __builtin_prefetch(data + line, 0, 3);
        m_state->hasher.update(data + at, std::min(kStep, size - at));
    }
}

void Sha256Hasher::update(QByteArrayView data)
{
    m_state->hasher.update(data);
}

QByteArray Sha256Hasher::finalize()
{
    return m_state->hasher.finalize();
}

QByteArray sha256(QByteArrayView data)
{
    QByteArray digest(kSha256DigestSize, Qt::Uninitialized);
    unsigned int length = 0;
    // A return other than 1 or a length other than 32 throws, so the uninitialized buffer is never
    // returned partly written.
    if (EVP_Digest(data.data(), static_cast<size_t>(data.size()), reinterpret_cast<unsigned char*>(digest.data()),
                   &length, EVP_sha256(), nullptr)
            != 1
        || length != kSha256DigestSize)
        throwOperationFailed("SHA-256");
    return digest;
}

QStringList sha256Hex(QByteArrayView digest)
{
    // One two-character entry per byte, whatever the input length.
    QStringList parts;
    parts.reserve(digest.size());
    for (char c : digest) {
        const auto byte = static_cast<unsigned char>(c);
        const QChar pair[2] = {QLatin1Char(kHexDigits[byte >> 4]), QLatin1Char(kHexDigits[byte & 0x0f])};
        parts.append(QString(pair, 2));
    }
    return parts;
}

QString lowercaseHex(QByteArrayView data)
{
    QString text(data.size() * 2, Qt::Uninitialized);
    QChar* out = text.data();
    for (char c : data) {
        const auto byte = static_cast<unsigned char>(c);
        *out++ = QLatin1Char(kHexDigits[byte >> 4]);
        *out++ = QLatin1Char(kHexDigits[byte & 0x0f]);
    }
    return text;
}

QString sha256HexText(QByteArrayView data)
{
    return lowercaseHex(sha256(data));
}

bool isSHA256Hex(const QString& text, HexLetters letters)
{
    // Any non-ASCII character would make the UTF-8 length differ from the
    // UTF-16 length and fail the digit test anyway, so checking the QChars
    // is the same as checking the UTF-8 bytes.
    if (text.size() != 64)
        return false;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const bool digit = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')
            || (letters == HexLetters::eitherCase && u >= u'A' && u <= u'F');
        if (!digit)
            return false;
    }
    return true;
}

// ---- HMAC -------------------------------------------------------------------

QByteArray hmacSha256(QByteArrayView key, QByteArrayView data)
{
    QByteArray mac(kSha256DigestSize, Qt::Uninitialized);
    unsigned int length = 0;
    // HMAC() with an empty key needs a non-null pointer.
    static const unsigned char emptyKey = 0;
    const void* keyData = key.isEmpty() ? static_cast<const void*>(&emptyKey) : key.data();
    // HMAC() takes the key length as int, so a longer key throws instead of being narrowed.
    if (key.size() > std::numeric_limits<int>::max())
        throwOperationFailed("HMAC key too long");
    if (!HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), static_cast<size_t>(data.size()),
              reinterpret_cast<unsigned char*>(mac.data()), &length)
        || length != kSha256DigestSize)
        throwOperationFailed("HMAC-SHA256");
    return mac;
}

// ---- Randomness and comparison ---------------------------------------------

QByteArray secureRandomBytes(qsizetype count)
{
    // A negative count, or one beyond int (what RAND_bytes takes), throws with status 0, since the
    // library was never called.
    if (count < 0 || count > std::numeric_limits<int>::max())
        throw CryptoError(CryptoError::Kind::randomFailed, QStringLiteral("Secure random bytes could not be generated."));
    QByteArray bytes(count, Qt::Uninitialized);
    if (count == 0)
        return bytes;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        const unsigned long status = ERR_get_error();
        ERR_clear_error();
        throw CryptoError(CryptoError::Kind::randomFailed, QStringLiteral("Secure random bytes could not be generated."),
                          status);
    }
    return bytes;
}

void cleanseSecret(QByteArray& secret)
{
    if (secret.isEmpty())
        return;
    // A shared buffer is only released: data() would detach and copy first, so zeroing would reach
    // only the fresh copy.
    if (!secret.isDetached()) {
        secret = QByteArray();
        return;
    }
    OPENSSL_cleanse(secret.data(), static_cast<size_t>(secret.size()));
}

bool constantTimeEquals(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    // Empty views may carry null pointers, so they are answered here without reaching
    // CRYPTO_memcmp.
    if (a.isEmpty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), static_cast<size_t>(a.size())) == 0;
}

// ---- Base64 -----------------------------------------------------------------

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three bytes become a 24-bit value and four 6-bit indexes; a one- or two-byte tail gives two
// or three characters, then "==" or "=" only when `pad`. For the byte 0x41: v = 0x410000, indexes
// 16 and 16, so "QQ==" padded, "QQ" not.
QByteArray encode(QByteArrayView data, const char* alphabet, bool pad)
{
    QByteArray out;
    out.reserve((data.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    qsizetype i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8) | p[i + 2];
        out.append(alphabet[(v >> 18) & 63]);
        out.append(alphabet[(v >> 12) & 63]);
        out.append(alphabet[(v >> 6) & 63]);
        out.append(alphabet[v & 63]);
    }
    const qsizetype rest = data.size() - i;
    if (rest == 1) {
        const unsigned v = unsigned(p[i]) << 16;
        out.append(alphabet[(v >> 18) & 63]);
        out.append(alphabet[(v >> 12) & 63]);
        if (pad)
            out.append("==");
    } else if (rest == 2) {
        const unsigned v = (unsigned(p[i]) << 16) | (unsigned(p[i + 1]) << 8);
        out.append(alphabet[(v >> 18) & 63]);
        out.append(alphabet[(v >> 12) & 63]);
        out.append(alphabet[(v >> 6) & 63]);
        if (pad)
            out.append('=');
    }
    return out;
}

// Maps the standard alphabet to 0..63 and every other byte, '=' and the URL characters included,
// to -1.
constexpr std::array<signed char, 256> makeDecodeTable()
{
    std::array<signed char, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    return table;
}

constexpr auto kDecodeTable = makeDecodeTable();

} // namespace

QByteArray base64Encode(QByteArrayView data)
{
    return encode(data, kBase64Alphabet, true);
}

QByteArray base64UrlEncode(QByteArrayView data)
{
    return encode(data, kBase64UrlAlphabet, false);
}

std::optional<QByteArray> base64Decode(QByteArrayView text)
{
    const qsizetype length = text.size();
    if (length % 4 != 0)
        return std::nullopt;
    // At most two trailing '=' count as padding; any earlier '=' stays among the data characters
    // and the table refuses it.
    qsizetype padding = 0;
    if (length > 0 && text[length - 1] == '=')
        padding = (length > 1 && text[length - 2] == '=') ? 2 : 1;
    const qsizetype dataChars = length - padding;

    QByteArray out;
    out.reserve(length / 4 * 3);
    // Six bits go in per character, and a byte comes out once eight are pending; bits shifted off
    // the top are never read again. For "QQ": 0x410 with 12 bits gives the byte 0x41 and leaves 4
    // zero bits.
    unsigned accumulator = 0;
    int bits = 0;
    for (qsizetype i = 0; i < dataChars; ++i) {
        const signed char v = kDecodeTable[static_cast<unsigned char>(text[i])];
        if (v < 0)
            return std::nullopt; // outside the alphabet, including "=" before the end
        accumulator = (accumulator << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.append(static_cast<char>((accumulator >> bits) & 0xff));
        }
    }
    // A final group of 2 or 3 characters leaves 4 or 2 unused bits that a
    // canonical encoder writes as zero.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::optional<QByteArray> base64UrlDecode(QByteArrayView text)
{
    QByteArray standard(text.data(), text.size());
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // 43 characters become 44 with one '='; a length of 4k+1 gains "===", whose first '=' the
    // strict decoder refuses.
    while (standard.size() % 4 != 0)
        standard.append('=');
    return base64Decode(standard);
}

} // namespace kavro
