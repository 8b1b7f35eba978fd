/*
 * Checks a collected original against the caller's expected account, project and optional capture,
 * and against the shape of a verified file. Every mismatch becomes the same identity failure.
 */
#include "model/KavroCollectedOriginal.h"

#include "base/Crypto.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QDir>

namespace kavro {

void KavroCollectedOriginal::matches(const std::optional<QString>& expectedAccountID, const QUuid& expectedProjectID,
                                     const std::optional<QUuid>& activeCaptureID) const
{
    // An absent expected account always fails, so no original is accepted without a known account.
    const bool ok = expectedAccountID.has_value() && *expectedAccountID == accountID
        && expectedProjectID == projectID
        && (!activeCaptureID.has_value() || *activeCaptureID == captureID)
        && !sourceURL.isEmpty() && QDir::isAbsolutePath(sourceURL)
        && bytes > 0
        && isLowercaseSHA256Hex(sha256);
    if (!ok)
        throw VrelV2PeerFailure::identity();
}

} // namespace kavro
