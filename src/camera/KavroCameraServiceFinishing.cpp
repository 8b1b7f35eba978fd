// Finishing: the pending capture's original made into a verified receipt.
// Three ways lead there: a receipt stored earlier is checked again and
// reused; this computer's camera is stopped if it still records and its
// finalized (or recovered) movie is verified; a Sony movie (the chosen one,
// or the only one new since REC) is imported and verified. A command whose
// outcome is unknown is never repeated here: every failure leaves the take
// uncertain for Stop / Recover.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceFlag.h"
#include "camera/KavroCameraServiceSupport.h"

#include "account/VrelV2Account.h"
#include "base/UuidText.h"
#include "model/KavroCameraError.h"
#include "model/PlayableOriginal.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

#include <limits>

namespace kavro {

using camera_detail::sentenceOf;

QCoro::Task<VrelV2OriginalReceipt> KavroCameraService::finishOriginal(QUuid projectID)
{
    // A second Next while one runs would import or verify the original a
    // second time: it is refused and changes nothing.
    if (m_finishingOriginal)
        throw KavroCameraError::message(finishingStatus());
    camera_detail::BusyFlag finishing(this, &KavroCameraService::m_finishingOriginal);
    finishing.set(true);
    QCoro::Task<VrelV2OriginalReceipt> taking = finishTake(projectID);
    VrelV2OriginalReceipt receipt = co_await taking;
    co_return receipt;
}

QCoro::Task<VrelV2OriginalReceipt> KavroCameraService::finishTake(QUuid projectID)
{
    using CollectionPhase = KavroOriginalCollectionProgress::Phase;
    using Evidence = VrelV2OriginalReceipt::Evidence;
    const QPointer<KavroCameraService> self(this);

    // A stopped Sony take without a chosen movie is first looked for on the
    // card by Stop / Recover, which publishes its own failure.
    if (m_pending && m_pending->projectID == projectID && m_pending->stoppedAt && m_pending->source == Source::sony
        && !m_pending->selectedSonyObjectID && signedInAccount() == m_pending->accountID) {
        QCoro::Task<void> recovering = stopOrRecover(projectID, m_pending->captureID);
        co_await recovering;
        if (!self)
            throw VrelV2PeerFailure::identity();
    }

    // The record as it is now: Stop / Recover may have rewritten it.
    if (!self->m_pending)
        throw KavroCameraError::message(noCaptureSentence());
    const Pending record = *self->m_pending;
    const std::optional<QString> account = self->signedInAccount();
    if (!account || *account != record.accountID)
        throw KavroCameraError::message(noCaptureSentence());
    if (!record.projectID || *record.projectID != projectID)
        throw KavroCameraError::message(otherProjectSentence());

    self->beginCollection(record, projectID, CollectionPhase::finalizing);

    std::exception_ptr failure;
    try {
        if (const std::optional<VrelV2OriginalReceipt> stored = self->storedReceipt(record.captureID);
            stored && stored->localURL) {
            self->publishCollectionProgress(CollectionPhase::verifying, record, std::nullopt);
            QCoro::Task<MeasuredOriginal> checking = validatePlayableOriginal(*stored->localURL);
            const MeasuredOriginal measured = co_await checking;
            if (!self)
                throw VrelV2PeerFailure::identity();
            const std::optional<QString> now = self->signedInAccount();
            if (!receiptMatchesFile(*stored, measured) || !now || *now != record.accountID)
                throw VrelV2PeerFailure::identity();
            self->publishCollectionProgress(CollectionPhase::awaitingCommit, record, std::nullopt);
            const VrelV2OriginalReceipt result = *stored;
            co_return result;
        }

        self->m_phase = Phase::finishing;
        self->m_status = finishingStatus();
        self->publish();

        if (record.source == Source::sony && record.selectedSonyObjectID) {
            // The chosen movie. A key from before REC, or a choice without
            // the listing it came from, is not this take's.
            const QString& key = *record.selectedSonyObjectID;
            if (record.baseline.contains(key) || !record.selectedSonySlot || !record.selectedSonyQueryTime
                || *record.selectedSonySlot < std::numeric_limits<int>::min()
                || *record.selectedSonySlot > std::numeric_limits<int>::max())
                throw VrelV2PeerFailure::identity();
            QCoro::Task<SonyCameraMovie> resolving =
                self->m_sony->resolveMovie(key, int(*record.selectedSonySlot), *record.selectedSonyQueryTime);
            const SonyCameraMovie movie = co_await resolving;
            if (!self)
                throw VrelV2PeerFailure::identity();
            const Evidence evidence = record.selectedSonyEvidence.value_or(Evidence::userReviewedSonyObject);
            QCoro::Task<VrelV2OriginalReceipt> importing = self->importSonyOriginal(movie, record, evidence);
            const VrelV2OriginalReceipt imported = co_await importing;
            co_return imported;
        }

        if (record.source == Source::sony) {
            // The user chooses among the new movies of a stopped take.
            if (record.stoppedAt)
                throw KavroCameraError::message(chooseBeforeNextSentence());
            QCoro::Task<void> stopping = self->stopSonyCamera();
            co_await stopping;
            if (!self)
                throw VrelV2PeerFailure::identity();
            QCoro::Task<QList<SonyCameraMovie>> listing =
                self->listNewSonyMovies(record.baseline, sonyNotFinalizedSentence());
            const QList<SonyCameraMovie> fresh = co_await listing;
            if (!self)
                throw VrelV2PeerFailure::identity();
            if (fresh.size() > 1) {
                self->m_sonyCandidates = fresh;
                self->m_phase = Phase::uncertain;
                self->publish();
                throw KavroCameraError::message(chooseSonyOriginalSentence());
            }
            QCoro::Task<VrelV2OriginalReceipt> importing =
                self->importSonyOriginal(fresh.first(), record, Evidence::soleNewSonyObject);
            const VrelV2OriginalReceipt imported = co_await importing;
            co_return imported;
        }

        // This computer's camera: stop the movie if it is still written.
        QCoro::Task<bool> asking = self->m_local->driver().isRecording();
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
            throw KavroCameraError::message(localRecoverySentence());
        const Evidence evidence = receipt->evidence == Evidence::recoveredPlayableLocalFile
            ? Evidence::recoveredPlayableLocalFile
            : Evidence::localCaptureDelegate;
        QCoro::Task<VrelV2OriginalReceipt> verifying = self->verifyOriginal(
            *receipt->localURL, record, QStringLiteral("local-capture:") + uuidUpperString(record.captureID), evidence);
        const VrelV2OriginalReceipt verified = co_await verifying;
        co_return verified;
    } catch (...) {
        failure = std::current_exception();
    }

    // Every failure leaves the take uncertain with a failed collection; the
    // pending record stays as it is.
    if (self)
        self->failTake(record, sentenceOf(failure));
    std::rethrow_exception(failure);
}

} // namespace kavro
