// Verification of an original into its receipt, and Next, which hands the
// verified take on as a collected original.

#include "camera/KavroCameraService.h"

#include "account/VrelV2Account.h"
#include "base/Files.h"
#include "model/PlayableOriginal.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

// Publishes the verifying progress, then gets the file's byte count and SHA-256 from
// validatePlayableOriginal. If the measuring fails, its error passes on before any receipt is
// written or the phase moves. The result is only written when the signed-in session still belongs
// to the record's account. On success the service ends in awaitingCollection with verified status,
// any Sony candidates cleared and the error cleared.
QCoro::Task<VrelV2OriginalReceipt> KavroCameraService::verifyOriginal(QString path, Pending pending,
                                                                      QString sourceObjectID,
                                                                      VrelV2OriginalReceipt::Evidence evidence)
{
    using CollectionPhase = KavroOriginalCollectionProgress::Phase;
    const QPointer<KavroCameraService> self(this);
    publishCollectionProgress(CollectionPhase::verifying, pending, std::nullopt);

    QCoro::Task<MeasuredOriginal> measuring = validatePlayableOriginal(path);
    const MeasuredOriginal measured = co_await measuring;
    // The account may have changed while the file was hashed.
    if (!self)
        throw VrelV2PeerFailure::unverifiedPeer();
    // The check uses the account of the record passed in, not of m_pending, so a record copied
    // before an account switch is refused here.
    const auto& session = self->m_account.session();
    if (!session || session->accountID != pending.accountID)
        throw VrelV2PeerFailure::unverifiedPeer();

    VrelV2OriginalReceipt receipt;
    receipt.captureID = pending.captureID;
    receipt.sourceDeviceID = session->deviceID;
    receipt.sourceObjectID = sourceObjectID;
    receipt.bytes = measured.bytes;
    receipt.localURL = path;
    receipt.sha256 = measured.sha256;
    receipt.evidence = evidence;
    const QByteArray bytes = JsonWriter::encode(receipt);
    // The receipt is written to disk before it goes into m_retained: if the write throws, nothing
    // is cached and the phase stays as it was. Once cached, storedReceipt returns it without
    // reading the file again.
    writeFileAtomically(self->receiptURL(pending.captureID), bytes);
    self->m_retained.insert(pending.captureID, receipt);

    self->publishCollectionProgress(CollectionPhase::awaitingCommit, pending, std::nullopt);
    self->m_sonyCandidates.clear();
    self->m_status = verifiedStatus();
    self->m_error.reset();
    self->m_phase = Phase::awaitingCollection;
    self->publish();
    co_return receipt;
}

// Only a stopped take (stoppedAt set) whose capture, account and project all match the held record
// can be used. The receipt itself comes from finishOriginal.
QCoro::Task<KavroCollectedOriginal> KavroCameraService::useTake(QUuid projectID, QUuid captureID)
{
    const QPointer<KavroCameraService> self(this);
    if (!m_pending || !m_pending->stoppedAt || m_pending->captureID != captureID)
        throw VrelV2PeerFailure::identity();
    const Pending record = *m_pending;
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != record.accountID)
        throw VrelV2PeerFailure::identity();
    if (!record.projectID || *record.projectID != projectID)
        throw VrelV2PeerFailure::identity();

    QCoro::Task<VrelV2OriginalReceipt> finishing = finishOriginal(projectID);
    const VrelV2OriginalReceipt receipt = co_await finishing;
    if (!self)
        throw VrelV2PeerFailure::identity();
    // The collected original below dereferences localURL and sha256, so a receipt lacking either,
    // or naming another capture, is refused rather than handed on.
    if (receipt.captureID != captureID || !receipt.localURL || !receipt.sha256)
        throw VrelV2PeerFailure::identity();

    KavroCollectedOriginal original;
    original.accountID = record.accountID;
    original.projectID = projectID;
    original.captureID = captureID;
    original.sourceURL = *receipt.localURL;
    original.bytes = receipt.bytes;
    original.sha256 = *receipt.sha256;
    // Read again now: the account or the take may have changed meanwhile.
    const std::optional<QUuid> currentCapture =
        self->m_pending ? std::optional<QUuid>(self->m_pending->captureID) : std::nullopt;
    original.matches(self->signedInAccount(), projectID, currentCapture);
    co_return original;
}

} // namespace kavro
