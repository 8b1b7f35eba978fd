#pragma once

#include "base/Ecdsa.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

#include <optional>

namespace kavro {

// JSON Web Key text of a P-256 public key in its canonical form: four members
// sorted by key, no whitespace, coordinates in unpadded base64url (43
// characters each):
//   {"crv":"P-256","kty":"EC","x":"...","y":"..."}
// Both ends rebuild and sign this exact text, so its bytes are fixed.
QByteArray publicKeyJWK(const EcPublicKey& key);

// The three pieces of a compact JSON Web Signature, exactly as they appear in
// the token (still base64url, not re-encoded).
struct CompactJws {
    QByteArray header;
    QByteArray payload;
    QByteArray signature;

    // Splits at every "." keeping empty pieces; nothing unless there are
    // exactly three pieces.
    static std::optional<CompactJws> split(QByteArrayView token);

    // The bytes the signature covers: header piece, ".", payload piece.
    QByteArray signingInput() const;
};

// A compact JWS with algorithm ES256: base64url of `headerJson` and of
// `payloadJson`, signed with `key` (raw r || s signature, base64url).
QByteArray signCompactJwsES256(QByteArrayView headerJson, QByteArrayView payloadJson, const EcPrivateKey& key);

} // namespace kavro
