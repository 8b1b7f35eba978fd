/*
 * Advances an original's collection progress from the link's per-file reports, tests whether a
 * progress belongs to an account, project and capture, and derives the share received.
 * applyingFileProgress returns a new value, so a rejected report leaves the caller's progress
 * unchanged.
 */
#include "model/KavroOriginalCollectionProgress.h"

#include "base/UuidText.h"

namespace kavro {

std::optional<KavroOriginalCollectionProgress>
KavroOriginalCollectionProgress::applyingFileProgress(const VrelLinkFileProgress& file) const
{
    using Stage = VrelLinkFileProgress::Stage;
    // Only the three transfer phases take file progress; every other phase ignores it.
    if (phase != Phase::preparingTransfer && phase != Phase::transferring && phase != Phase::verifying)
        return std::nullopt;
    if (!transferID || file.id != uuidUpperString(*transferID))
        return std::nullopt;
    if (!file.accountID || *file.accountID != accountID)
        return std::nullopt;
    if (!peerID || !file.peerID || *file.peerID != *peerID)
        return std::nullopt;
    if (file.direction != QStringLiteral("Receiving"))
        return std::nullopt;
    // A report without a capture passes. A report with a capture must equal this progress's
    // capture, so it fails when this progress has none.
    if (file.captureID && file.captureID != captureID)
        return std::nullopt;
    if (file.totalBytes < 1)
        return std::nullopt;
    // Bytes may repeat but never go back. With 500 received, a report of 400 is dropped and a
    // report of 500 is accepted.
    if (file.bytes < receivedBytes || file.bytes > file.totalBytes)
        return std::nullopt;
    if (totalBytes && *totalBytes != file.totalBytes)
        return std::nullopt;
    if (!file.stage)
        return std::nullopt;

    Phase next;
    // Phase order is kept: awaiting acceptance or preparing is accepted only while still
    // preparing, and receiving is refused once verifying has begun.
    switch (*file.stage) {
    case Stage::awaitingAcceptance:
    case Stage::preparing:
        if (phase != Phase::preparingTransfer)
            return std::nullopt;
        next = Phase::preparingTransfer;
        break;
    case Stage::receiving:
        if (phase == Phase::verifying)
            return std::nullopt;
        next = Phase::transferring;
        break;
    case Stage::verifying:
        next = Phase::verifying;
        break;
    default:
        return std::nullopt;
    }

    KavroOriginalCollectionProgress result = *this;
    result.phase = next;
    result.receivedBytes = file.bytes;
    result.totalBytes = file.totalBytes;
    result.detail.reset();
    return result;
}

bool KavroOriginalCollectionProgress::matches(const std::optional<QString>& account, const QUuid& project,
                                              const std::optional<QUuid>& capture) const
{
    if (!account || *account != accountID || project != projectID)
        return false;
    // When a capture is asked for, a progress without a capture never matches.
    return !capture || (captureID && *captureID == *capture);
}

std::optional<double> KavroOriginalCollectionProgress::transferFraction() const
{
    if (phase != Phase::transferring || !totalBytes || *totalBytes < 1 || receivedBytes < 0
        || receivedBytes > *totalBytes)
        return std::nullopt;
    return double(receivedBytes) / double(*totalBytes);
}

} // namespace kavro
