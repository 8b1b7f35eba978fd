#pragma once

#include "base/Json.h"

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
