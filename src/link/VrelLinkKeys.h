#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

// The secrets of the nearby link, all derived from the account's shared room
// code (the pairing secret): the TLS pre-shared key and its identity, and the
// key of the room proof each side gives after the TLS handshake. None of them
// is ever logged, shown or stored.
namespace kavro::VrelLinkKeys {

// Fixed ASCII labels; both ends of a link must use the same ones.
inline constexpr char kPreSharedKeyLabel[] = "kavro-link-psk-1:";
inline constexpr char kIdentityLabel[] = "kavro-link-psk-identity-1";
inline constexpr char kRoomKeyLabel[] = "kavro-link-room-admission-key-1:";
inline constexpr char kRoomProofLabel[] = "kavro-link-room-proof-label";
static_assert(sizeof(kPreSharedKeyLabel) - 1 == 17);
static_assert(sizeof(kIdentityLabel) - 1 == 25);
static_assert(sizeof(kRoomKeyLabel) - 1 == 32);
static_assert(sizeof(kRoomProofLabel) - 1 == 27);

// The alphabet of a default room code (no I, O, 0 or 1) and its length.
inline constexpr char kRoomAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr qsizetype kDefaultRoomCodeLength = 12;
inline constexpr qsizetype kMinimumRoomCodeLength = 12;
inline constexpr qsizetype kMaximumRoomCodeLength = 64;

// 12 characters, each drawn uniformly from the room alphabet with the secure
// random generator.
QString makeDefaultRoomCode();

// The room code in force: upper case, white space and "-" removed; nothing
// unless 12 to 64 ASCII letters A-Z and digits remain.
std::optional<QString> normalizedRoomCode(const QString& roomCode);

// SHA-256 of the pre-shared-key label and the room code: the TLS key.
QByteArray preSharedKey(const QString& roomCode);
// The Base64 text of HMAC-SHA256(key, identity label), as UTF-8 bytes: the
// identity the client names in its TLS handshake.
QByteArray preSharedKeyIdentity(const QByteArray& preSharedKey);

// SHA-256 of the room-key label and the room code: the room proof's HMAC key.
QByteArray roomAdmissionKey(const QString& roomCode);
// label NUL nonce NUL challenger NUL responder, all UTF-8.
QByteArray roomProofTranscript(const QString& nonce, const QString& challengerID, const QString& responderID);
// HMAC-SHA256(room key, transcript): 32 bytes.
QByteArray roomProof(const QByteArray& roomKey, const QString& nonce, const QString& challengerID,
                     const QString& responderID);

} // namespace kavro::VrelLinkKeys
