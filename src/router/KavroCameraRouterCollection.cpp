// Next for a take on a remote camera: the camera's original fetched over the
// selected camera's route, found where the link stored it, checked again
// against the camera's receipt (size, SHA-256, a playable movie) and handed
// to the caller for the project. Every step after a suspension compares the
// router's state with the values the run started with, so a change of
// account, project, capture or camera while waiting never hands a file on.

#include "router/KavroCameraRouter.h"

#include "base/Error.h"
#include "base/Files.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

#include <algorithm>

namespace kavro {

QCoro::Task<KavroCollectedOriginal> KavroCameraRouterController::collectRemoteOriginal(QUuid projectID, QUuid captureID)
{
    const QPointer<QObject> self(routerObject());
    const std::optional<VrelV2AccountSession> session = m_account.session();
    if (!m_remoteTakeStopped || m_remoteCaptureID != captureID || m_selectedProject != projectID || !session
        || busy() || !m_selectedPeer)
        throw VrelV2PeerFailure::identity();
    const QString accountID = session->accountID;

    QCoro::Task<QString> collecting = requestRemoteOriginal(projectID);
    const QString path = co_await collecting;
    // The run re-checked everything before it returned; it left the receipt
    // it accepted in place.
    if (!self || !m_remoteStoppedReceipt || !m_remoteStoppedReceipt->sha256)
        throw VrelV2PeerFailure::identity();
    KavroCollectedOriginal original;
    original.accountID = accountID;
    original.projectID = projectID;
    original.captureID = captureID;
    original.sourceURL = path;
    original.bytes = m_remoteStoppedReceipt->bytes;
    original.sha256 = *m_remoteStoppedReceipt->sha256;
    co_return original;
}

void KavroCameraRouterController::requireCollectionIdentity(const QUuid& operationID, const QString& accountID,
                                                  const QUuid& projectID, const QUuid& captureID,
                                                  const QString& peerID) const
{
    const std::optional<VrelV2AccountSession> session = m_account.session();
    if (!m_originalCollectionProgress || m_originalCollectionProgress->operationID != operationID || !session
        || session->accountID != accountID || m_selectedProject != projectID || m_remoteCaptureID != captureID
        || !m_selectedPeer || *m_selectedPeer != peerID)
        throw VrelV2PeerFailure::identity();
}

QCoro::Task<QString> KavroCameraRouterController::requestRemoteOriginal(QUuid projectID)
{
    const QPointer<QObject> self(routerObject());
    // collectRemoteOriginal has checked all of these.
    const QString accountID = m_account.session()->accountID;
    const QUuid captureID = *m_remoteCaptureID;
    const QString peerID = *m_selectedPeer;
    const bool wired = m_selectedWired;

    KavroOriginalCollectionProgress progress;
    progress.operationID = QUuid::createUuid();
    progress.accountID = accountID;
    progress.projectID = projectID;
    progress.captureID = captureID;
    progress.peerID = m_selectedPeer;
    progress.phase = KavroOriginalCollectionProgress::Phase::stopping;
    progress.receivedBytes = 0;
    const QUuid operationID = progress.operationID;
    m_originalCollectionProgress = progress;
    BusyHold hold(*this);
    m_error.reset();
    publish();

    // Set once the nearby link accepts the transfer without asking; removed
    // again on every ending.
    std::optional<QUuid> expectedTransfer;
    try {
        VrelV2PeerMessage reply;
        if (m_remoteStoppedReceipt) {
            // The receipt kept from STOP stands in for the camera's answer.
            reply.receipt = m_remoteStoppedReceipt;
        } else {
            QCoro::Task<VrelV2PeerMessage> stopping =
                sendCameraRequest(VrelV2PeerMessage::Kind::cameraStop, captureID, {}, kCameraStopTimeout);
            reply = co_await stopping;
            if (!self)
                throw VrelV2PeerFailure::identity();
        }

        const std::optional<VrelV2AccountSession> now = m_account.session();
        if (m_selectedProject && now && isNotDispatchedReply(reply, captureID, *m_selectedProject, now->deviceID)) {
            // The camera's proof that nothing was recorded: the take is given
            // up, its retained record written before the capture record goes.
            retainRemoteTake(captureID, QString::fromUtf8(kNotDispatchedProof));
            removeFile(remoteCaptureURL());
            m_remoteCaptureID.reset();
            publish();
            throw KavroCameraError::notDispatched(reply.detail.value_or(QString::fromUtf8(kCollectNotDispatchedText)));
        }

        const std::optional<VrelV2OriginalReceipt>& offered = reply.receipt;
        // STOP's rule before a transfer of up to an hour starts, and the stopped object.
        if (!offered || !acceptsReceipt(*offered, peerID, captureID)
            || (m_remoteStoppedObjectID && *m_remoteStoppedObjectID != offered->sourceObjectID))
            throw VrelV2PeerFailure::identity();
        const VrelV2OriginalReceipt receipt = *offered;
        // On disk before anything else is sent.
        m_remoteStoppedReceipt = receipt;
        saveRemoteCapture(captureID);

        const QUuid transferID = QUuid::createUuid();
        requireCollectionIdentity(operationID, accountID, projectID, captureID, peerID);
        progress = *m_originalCollectionProgress;
        progress.phase = KavroOriginalCollectionProgress::Phase::preparingTransfer;
        progress.receivedBytes = 0;
        progress.totalBytes = receipt.bytes;
        progress.transferID = transferID;
        progress.peerID = m_selectedPeer;
        progress.detail.reset();
        m_originalCollectionProgress = progress;
        publish();

        if (wired) {
            m_wire.expectOriginal(transferID, captureID);
        } else {
            m_linkEngine.expectOriginal(transferID, peerID);
            expectedTransfer = transferID;
        }

        // The camera answers only after this computer confirmed the file.
        QCoro::Task<VrelV2PeerMessage> requesting =
            sendCameraRequest(VrelV2PeerMessage::Kind::originalRequest, captureID,
                              [transferID](VrelV2PeerMessage& message) { message.transferID = transferID; },
                              kOriginalRequestTimeout);
        co_await requesting;
        if (!self)
            throw VrelV2PeerFailure::identity();

        QString path;
        if (wired) {
            const std::optional<QString> stored = m_wire.receivedOriginal(transferID);
            if (!stored)
                throw VrelV2PeerFailure::identity();
            path = *stored;
        } else {
            const QList<VrelLinkReceivedFile> files = m_linkEngine.receivedFiles();
            const auto found = std::find_if(files.cbegin(), files.cend(), [&](const VrelLinkReceivedFile& file) {
                return file.transferID == transferID && file.peerID == peerID;
            });
            if (found == files.cend() || found->accountID != accountID || found->bytes != receipt.bytes
                || found->sha256 != *receipt.sha256)
                throw VrelV2PeerFailure::identity();
            path = found->url;
        }

        setCollectionPhase(KavroOriginalCollectionProgress::Phase::verifying, operationID, receipt.bytes, std::nullopt);
        QCoro::Task<MeasuredOriginal> validating =
            m_options.validateOriginal ? m_options.validateOriginal(path) : validatePlayableOriginal(path);
        const MeasuredOriginal measured = co_await validating;
        if (!self)
            throw VrelV2PeerFailure::identity();
        // The link verified the file against its own offer; only the
        // camera's receipt says it is this take's original.
        if (measured.bytes != receipt.bytes || measured.sha256 != *receipt.sha256)
            throw VrelV2PeerFailure::identity();
        requireCollectionIdentity(operationID, accountID, projectID, captureID, peerID);

        setCollectionPhase(KavroOriginalCollectionProgress::Phase::awaitingCommit, operationID, receipt.bytes,
                           std::nullopt);
        m_status = QString::fromUtf8(wired ? kWiredOriginalVerifiedText : kNetworkOriginalVerifiedText);
        m_error.reset();
        if (expectedTransfer)
            m_linkEngine.forgetExpectedOriginal(*expectedTransfer);
        hold.release();
        co_return path;
    } catch (const std::exception& failure) {
        if (self) {
            if (expectedTransfer)
                m_linkEngine.forgetExpectedOriginal(*expectedTransfer);
            setCollectionPhase(KavroOriginalCollectionProgress::Phase::failed, operationID, std::nullopt,
                               failureText(failure));
            hold.release();
        }
        throw;
    }
}

} // namespace kavro
