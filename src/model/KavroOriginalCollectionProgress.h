#pragma once

#include "base/Json.h"
#include "protocol/VrelLinkFileProgress.h"

#include <QtCore/QString>
#include <QtCore/QUuid>
#include <QtCore/QtGlobal>

#include <array>
#include <optional>

namespace kavro {

// Progress of collecting one original, from stopping the camera to the
// project store's commit. Published per attachment by the project store and
// per capture by the camera side.
struct KavroOriginalCollectionProgress {
    enum class Phase {
        stopping,
        finalizing,
        preparingTransfer,
        transferring,
        verifying,
        saving,
        awaitingCommit,
        failed,
    };

    QUuid operationID;
    QString accountID;
    QUuid projectID;
    std::optional<QUuid> captureID;
    std::optional<QString> peerID;
    std::optional<QUuid> transferID;
    Phase phase = Phase::verifying;
    qint64 receivedBytes = 0;
    std::optional<qint64> totalBytes;
    std::optional<QString> detail;

    // This progress advanced by the link's file progress of its transfer,
    // or nothing when that file progress does not belong to it (another
    // transfer, peer, account or capture, the sending side, bytes going
    // back, totals that disagree) or would move the phase backwards.
    std::optional<KavroOriginalCollectionProgress> applyingFileProgress(const VrelLinkFileProgress& file) const;
    // The progress belongs to this account (which must be given), project
    // and, when one is given, capture.
    bool matches(const std::optional<QString>& accountID, const QUuid& projectID,
                 const std::optional<QUuid>& captureID) const;
    // The share received, 0…1, while transferring with a known total.
    std::optional<double> transferFraction() const;

    friend bool operator==(const KavroOriginalCollectionProgress&, const KavroOriginalCollectionProgress&) = default;
};

constexpr auto rawValueTable(KavroOriginalCollectionProgress::Phase)
{
    using Phase = KavroOriginalCollectionProgress::Phase;
    return std::to_array<RawValue<Phase>>({
        {Phase::stopping, "stopping"},
        {Phase::finalizing, "finalizing"},
        {Phase::preparingTransfer, "preparingTransfer"},
        {Phase::transferring, "transferring"},
        {Phase::verifying, "verifying"},
        {Phase::saving, "saving"},
        {Phase::awaitingCommit, "awaitingCommit"},
        {Phase::failed, "failed"},
    });
}

} // namespace kavro
