#pragma once

#include <QtCore/QString>

#include <optional>

namespace kavro {

// The word that stands for "nobody is signed in" where per-account names are
// built ("KavroVrel.cameraSelection.SignedOut.<project>", the project store's
// "SignedOut" folder) and, hashed, in the per-account folders.
inline constexpr char16_t kSignedOutName[] = u"SignedOut";

// The per-account key of settings keys and folder names: the SHA-256 of the
// identifier's UTF-8 bytes as 64 lowercase hexadecimal characters.
QString accountKey(const QString& accountID);

// The account digest of per-account folders: the key of the signed-in
// account, or, when nobody is signed in, the key of the text "SignedOut" (so a
// folder name is always 64 hexadecimal characters, never the word itself).
QString accountDigest(const std::optional<QString>& accountID);

} // namespace kavro
