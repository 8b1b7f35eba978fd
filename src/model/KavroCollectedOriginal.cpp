#include "model/KavroCollectedOriginal.h"

#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QDir>

namespace kavro {

namespace {

bool isLowercaseDigest(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

} // namespace

void KavroCollectedOriginal::matches(const std::optional<QString>& expectedAccountID, const QUuid& expectedProjectID,
                                     const std::optional<QUuid>& activeCaptureID) const
{
    const bool ok = expectedAccountID.has_value() && *expectedAccountID == accountID
        && expectedProjectID == projectID
        && (!activeCaptureID.has_value() || *activeCaptureID == captureID)
        && !sourceURL.isEmpty() && QDir::isAbsolutePath(sourceURL)
        && bytes > 0
        && isLowercaseDigest(sha256);
    if (!ok)
        throw VrelV2PeerFailure::identity();
}

} // namespace kavro
