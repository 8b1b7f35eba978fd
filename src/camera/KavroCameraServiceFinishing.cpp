// Finishing: the pending capture's original made into a verified receipt.
// A receipt stored earlier is checked again and reused; otherwise this
// computer's camera is stopped if it still records and its finalized (or
// recovered) movie is verified.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceSupport.h"

#include "account/VrelV2Account.h"
#include "base/UuidText.h"
#include "model/KavroCameraError.h"
#include "model/PlayableOriginal.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

using camera_detail::sentenceOf;

QCoro::Task<VrelV2OriginalReceipt> KavroCameraService::finishOriginal(QUuid projectID)
{
    using CollectionPhase = KavroOriginalCollectionProgress::Phase;
    const QPointer<KavroCameraService> self(this);

    if (!m_pending)
        throw KavroCameraError::message(noCaptureSentence());
    const Pending record = *m_pending;
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != record.accountID)
        throw KavroCameraError::message(noCaptureSentence());
    if (!record.projectID || *record.projectID != projectID)
        throw KavroCameraError::message(otherProjectSentence());

    KavroOriginalCollectionProgress operation;
    operation.operationID = QUuid::createUuid();
    operation.accountID = record.accountID;
    operation.projectID = projectID;
    operation.captureID = record.captureID;
    operation.phase = CollectionPhase::finalizing;
    m_originalCollectionProgress = operation;
    publish();

    std::exception_ptr failure;
    try {
        if (const std::optional<VrelV2OriginalReceipt> stored = storedReceipt(record.captureID);
            stored && stored->localURL) {
            publishCollectionProgress(CollectionPhase::verifying, record, std::nullopt);
            QCoro::Task<MeasuredOriginal> checking = validatePlayableOriginal(*stored->localURL);
            const MeasuredOriginal measured = co_await checking;
            if (!self)
                throw VrelV2PeerFailure::identity();
            const std::optional<QString> now = self->signedInAccount();
            if (measured.bytes != stored->bytes || stored->sha256 != measured.sha256 || !now
                || *now != record.accountID)
                throw VrelV2PeerFailure::identity();
            self->publishCollectionProgress(CollectionPhase::awaitingCommit, record, std::nullopt);
            const VrelV2OriginalReceipt result = *stored;
            co_return result;
        }

        m_phase = Phase::finishing;
        m_status = finishingStatus();
        publish();

        if (record.source == Source::sony)
            throw KavroCameraError::message(
                QStringLiteral("The Sony original cannot be collected yet. Keep the camera connected and try again."));

        QCoro::Task<bool> asking = m_local->driver().isRecording();
        const bool recording = co_await asking;
        if (!self)
            throw VrelV2PeerFailure::identity();
        if (recording) {
            QCoro::Task<void> stopping = self->m_local->stopSectionRecording(record.captureID);
            co_await stopping;
            if (!self)
                throw VrelV2PeerFailure::identity();
        }
        std::optional<VrelV2OriginalReceipt> receipt = self->m_local->finalizedReceipt(record.captureID);
        if (!receipt) {
            QCoro::Task<VrelV2OriginalReceipt> recovering = self->m_local->recoverOriginal(record.captureID);
            receipt = co_await recovering;
            if (!self)
                throw VrelV2PeerFailure::identity();
        }
        if (!receipt->localURL)
            throw KavroCameraError::message(
                QStringLiteral("The original from this computer's camera needs recovery before it can be used."));
        const auto evidence = receipt->evidence == VrelV2OriginalReceipt::Evidence::recoveredPlayableLocalFile
            ? VrelV2OriginalReceipt::Evidence::recoveredPlayableLocalFile
            : VrelV2OriginalReceipt::Evidence::localCaptureDelegate;
        QCoro::Task<VrelV2OriginalReceipt> verifying = self->verifyOriginal(
            *receipt->localURL, record, QStringLiteral("local-capture:") + uuidUpperString(record.captureID), evidence);
        const VrelV2OriginalReceipt verified = co_await verifying;
        co_return verified;
    } catch (...) {
        failure = std::current_exception();
    }

    // Every failure leaves the take uncertain with a failed collection; the
    // pending record stays as it is.
    if (self) {
        const QString text = sentenceOf(failure);
        self->publishCollectionProgress(CollectionPhase::failed, record, text);
        self->m_phase = Phase::uncertain;
        self->m_error = text;
        self->publish();
    }
    std::rethrow_exception(failure);
}

} // namespace kavro
