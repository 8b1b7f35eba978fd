/*
 * Hashes an account identifier's UTF-8 bytes to hex; when no account is given, the word SignedOut
 * is hashed instead.
 */
#include "platform/AccountKey.h"

#include "base/Crypto.h"

namespace kavro {

QString accountKey(const QString& accountID)
{
    return sha256HexText(accountID.toUtf8());
}

QString accountDigest(const std::optional<QString>& accountID)
{
    return accountKey(accountID ? *accountID : QString::fromUtf16(kSignedOutName));
}

} // namespace kavro
