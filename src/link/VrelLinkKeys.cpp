/*
 * Derives the link's secrets from a room code and makes new codes. A code is generated or
 * normalized, then fed to preSharedKey and roomAdmissionKey. The TLS key also yields its identity
 * through an HMAC, and the room key signs a transcript of the nonce and both device IDs.
 */
#include "link/VrelLinkKeys.h"

#include "base/Crypto.h"

namespace kavro::VrelLinkKeys {

QString makeDefaultRoomCode()
{
    constexpr int alphabetSize = int(sizeof(kRoomAlphabet) - 1);
    // The alphabet has 32 characters, so byte 200 maps to index 200 % 32 = 8, which is 'J'. Every
    // character is reached by exactly eight byte values.
    static_assert(256 % alphabetSize == 0, "each byte maps to one character without bias");
    const QByteArray random = secureRandomBytes(kDefaultRoomCodeLength);
    QString code;
    code.reserve(kDefaultRoomCodeLength);
    for (const char byte : random)
        code.append(QLatin1Char(kRoomAlphabet[static_cast<unsigned char>(byte) % alphabetSize]));
    return code;
}

std::optional<QString> normalizedRoomCode(const QString& roomCode)
{
    QString code;
    const QString upper = roomCode.toUpper();
    for (const QChar c : upper) {
        if (c.isSpace() || c == QLatin1Char('-'))
            continue;
        code.append(c);
    }
    // Separators are dropped before the length check: "abcd-efgh jkmn" becomes "ABCDEFGHJKMN", 12
    // characters, and passes.
    if (code.size() < kMinimumRoomCodeLength || code.size() > kMaximumRoomCodeLength)
        return std::nullopt;
    // Non-ASCII letters that toUpper left in place are rejected here; I, O, 0 and 1 are accepted,
    // though default codes lack them.
    for (const QChar c : code) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')))
            return std::nullopt;
    }
    return code;
}

QByteArray preSharedKey(const QString& roomCode)
{
    QByteArray material = QByteArray(kPreSharedKeyLabel) + roomCode.toUtf8();
    const SecretBytesGuard wipe(material);
    return sha256(material);
}

QByteArray preSharedKeyIdentity(const QByteArray& key)
{
    return base64Encode(hmacSha256(key, QByteArrayView(kIdentityLabel, sizeof(kIdentityLabel) - 1)));
}

QByteArray roomAdmissionKey(const QString& roomCode)
{
    QByteArray material = QByteArray(kRoomKeyLabel) + roomCode.toUtf8();
    const SecretBytesGuard wipe(material);
    return sha256(material);
}

QByteArray roomProofTranscript(const QString& nonce, const QString& challengerID, const QString& responderID)
{
    QByteArray transcript(kRoomProofLabel);
    // The NUL separators keep nonce "ab" with challenger "c" apart from nonce "a" with challenger
    // "bc".
    transcript.append('\0');
    transcript.append(nonce.toUtf8());
    transcript.append('\0');
    transcript.append(challengerID.toUtf8());
    transcript.append('\0');
    transcript.append(responderID.toUtf8());
    return transcript;
}

QByteArray roomProof(const QByteArray& roomKey, const QString& nonce, const QString& challengerID,
                     const QString& responderID)
{
    return hmacSha256(roomKey, roomProofTranscript(nonce, challengerID, responderID));
}

} // namespace kavro::VrelLinkKeys
