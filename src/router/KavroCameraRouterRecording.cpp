// REC, STOP and Start Over of a take on the selected remote camera. The
// capture identity is on disk before cameraStart leaves; a take is given up
// only on the camera's proof (never dispatched, or retired by Start Over),
// never on a time-out or an error; a command whose outcome is unknown is
// left for the user's STOP and never repeated here.

#include "router/KavroCameraRouter.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

namespace {

QString sentence(const char* text)
{
    return QString::fromUtf8(text);
}

} // namespace

// Without a replyTo the reply is tied to no request, so it proves nothing here.
bool KavroCameraRouterController::isNotDispatchedReply(const VrelV2PeerMessage& reply, const QUuid& captureID,
                                             const QUuid& projectID, const QString& controllerID)
{
    // A reply that hands over the capture's receipt shows that its original
    // exists: it never counts as proof that nothing was recorded.
    if (!reply.replyTo || reply.receipt)
        return false;
    // The same test as for the reply to a cameraStart, whichever request
    // this reply answers.
    VrelV2PeerMessage start = VrelV2PeerMessage::make(projectID, controllerID, VrelV2PeerMessage::Kind::cameraStart);
    start.id = *reply.replyTo;
    start.captureID = captureID;
    return reply.provesCaptureNeverStarted(start);
}

// The orientation is read once into the closure, so the request carries the orientation at the
// time REC was pressed even if it changes during the send.
KavroCameraRouterController::RequestConfiguration KavroCameraRouterController::fillRecordingOrientation() const
{
    const bool landscape = m_remoteOrientation == KavroRecordingOrientation::landscape;
    return [landscape](VrelV2PeerMessage& message) {
        message.recordingOrientation = landscape ? QStringLiteral("landscape") : QStringLiteral("portrait");
    };
}

void KavroCameraRouterController::setCollectionPhase(KavroOriginalCollectionProgress::Phase phase, const QUuid& operationID,
                                           std::optional<qint64> receivedBytes, std::optional<QString> detail)
{
    const std::optional<QString> account = signedInAccountID();
    // Only the current operation of the signed-in account is updated; a progress from an earlier
    // operation or another account is left alone and nothing is published.
    if (!m_originalCollectionProgress || m_originalCollectionProgress->operationID != operationID || !account
        || m_originalCollectionProgress->accountID != *account)
        return;
    KavroOriginalCollectionProgress progress = *m_originalCollectionProgress;
    progress.phase = phase;
    // Without receivedBytes the earlier count stays, while detail is always replaced, so nullopt
    // clears it.
    if (receivedBytes)
        progress.receivedBytes = *receivedBytes;
    progress.detail = std::move(detail);
    m_originalCollectionProgress = std::move(progress);
    publish();
}

// ---- REC --------------------------------------------------------------------------------

QCoro::Task<void> KavroCameraRouterController::startRemoteRecording(QUuid captureID)
{
    // Taken before any suspension: after a co_await the router may be gone, and the catch blocks
    // check this pointer before touching its members.
    const QPointer<QObject> self(routerObject());
    if (!m_remoteSupportsTakeReview)
        throw KavroCameraError::notDispatched(sentence(kUpdateForTakeReviewText));
    const std::optional<VrelV2AccountSession> session = m_account.session();
    // A set m_remoteCaptureID means a take is already in progress, so a second REC is refused
    // here.
    if (m_account.isDeletingAccount() || m_controlsApplying || m_remoteCaptureID || !m_selectedProject || !session)
        throw KavroCameraError::message(sentence(kRecoverAndSignInText));
    if (!m_remoteOrientation || !m_supportedRemoteOrientations.contains(*m_remoteOrientation))
        throw KavroCameraError::notDispatched(sentence(kConfirmOrientationText));
    const QUuid projectID = *m_selectedProject;
    const QString controllerID = session->deviceID;

    m_remoteCaptureID = captureID;
    BusyHold hold(*this);
    m_error.reset();
    m_originalCollectionProgress.reset();
    m_remoteTakeStopped = false;
    m_remoteStoppedReceipt.reset();
    m_remoteStoppedObjectID.reset();
    publish();
    try {
        saveRemoteCapture(captureID);
    } catch (...) {
        // Nothing was sent; the capture stays for recovery.
        hold.release();
        publish();
        throw;
    }

    VrelV2PeerMessage reply;
    try {
        QCoro::Task<VrelV2PeerMessage> starting = sendCameraRequest(VrelV2PeerMessage::Kind::cameraStart, captureID,
                                                                    fillRecordingOrientation(), kCameraStartTimeout);
        reply = co_await starting;
    } catch (...) {
        // The camera may have started: the capture stays, uncertain.
        if (self) {
            hold.release();
            publish();
        }
        throw;
    }

    // Only a reply that proves the camera never started ends the take; any other reply leaves it
    // recording.
    if (isNotDispatchedReply(reply, captureID, projectID, controllerID)) {
        try {
            retainRemoteTake(captureID, QString::fromUtf8(kNotDispatchedProof));
            // The take is recorded with its proof before the capture file goes; if either step
            // throws, m_remoteCaptureID still names the capture.
            removeFile(remoteCaptureURL());
        } catch (...) {
            hold.release();
            publish();
            throw;
        }
        m_remoteCaptureID.reset();
        hold.release();
        publish();
        throw KavroCameraError::notDispatched(reply.detail.value_or(sentence(kStartNotDispatchedText)));
    }
    m_status = sentence(kRecordingOnPrefix) + m_remoteName + QLatin1Char('.');
    m_error.reset();
    hold.release();
    publish();
}

// ---- STOP -------------------------------------------------------------------------------

void KavroCameraRouterController::failStop(const QUuid& operationID, const QString& text)
{
    // This publish runs even when setCollectionPhase returned early on a changed operation or
    // account.
    setCollectionPhase(KavroOriginalCollectionProgress::Phase::failed, operationID, std::nullopt, text);
    publish();
}

QCoro::Task<void> KavroCameraRouterController::stopRemoteRecording(QUuid projectID)
{
    const QPointer<QObject> self(routerObject());
    const std::optional<VrelV2AccountSession> session = m_account.session();
    // Refused while another operation holds the router, for another project, or with no take,
    // session or selected camera.
    if (busy() || m_selectedProject != projectID || !m_remoteCaptureID || !session || !m_selectedPeer)
        throw VrelV2PeerFailure::identity();
    // Account, device, camera and capture are copied before the await, so the checks after it
    // compare against the state at the moment STOP was pressed.
    const QString accountID = session->accountID;
    const QString controllerID = session->deviceID;
    const QString cameraID = *m_selectedPeer;
    const QUuid captureID = *m_remoteCaptureID;

    KavroOriginalCollectionProgress progress;
    // A fresh operation id ties every later setCollectionPhase to this STOP; a newer operation's
    // progress will not take this one's failure.
    progress.operationID = QUuid::createUuid();
    progress.accountID = accountID;
    progress.projectID = projectID;
    progress.captureID = captureID;
    progress.peerID = cameraID;
    progress.phase = KavroOriginalCollectionProgress::Phase::stopping;
    const QUuid operationID = progress.operationID;
    m_originalCollectionProgress = std::move(progress);
    BusyHold hold(*this);
    m_error.reset();
    publish();

    try {
        // A camera that supports take review is finalized, any other only stopped; each request
        // has its own time-out.
        const bool finalize = m_remoteSupportsTakeReview;
        QCoro::Task<VrelV2PeerMessage> stopping =
            finalize ? sendCameraRequest(VrelV2PeerMessage::Kind::cameraFinalize, captureID, {}, kCameraFinalizeTimeout)
                     : sendCameraRequest(VrelV2PeerMessage::Kind::cameraStop, captureID, {}, kCameraStopTimeout);
        const VrelV2PeerMessage reply = co_await stopping;

        // A proof that the stop never reached the camera gives the take up as REC does before
        // throwing.
        if (isNotDispatchedReply(reply, captureID, projectID, controllerID)) {
            retainRemoteTake(captureID, QString::fromUtf8(kNotDispatchedProof));
            removeFile(remoteCaptureURL());
            m_remoteCaptureID.reset();
            publish();
            throw KavroCameraError::notDispatched(reply.detail.value_or(sentence(kStopNotDispatchedText)));
        }
        // Confirmed by the finalize rule, or, for a camera without take review, by a receipt of
        // this capture.
        const bool confirmed = reply.confirmsFinalizedCapture(captureID, projectID, controllerID)
                               || (!m_remoteSupportsTakeReview && reply.receipt && reply.receipt->captureID == captureID);
        // The account and the current capture are checked again because either can change while
        // the request is awaited.
        if (!confirmed || signedInAccountID() != accountID || m_remoteCaptureID != captureID)
            throw VrelV2PeerFailure::identity();
        if (reply.receipt && !acceptsReceipt(*reply.receipt, cameraID, captureID))
            throw VrelV2PeerFailure::identity();

        m_remoteStoppedReceipt = reply.receipt;
        // The original's object id comes from the reply, else from the receipt's source, else is
        // cleared.
        if (reply.originalObjectID)
            m_remoteStoppedObjectID = reply.originalObjectID;
        else if (reply.receipt)
            m_remoteStoppedObjectID = reply.receipt->sourceObjectID;
        else
            m_remoteStoppedObjectID.reset();
        m_remoteTakeStopped = true;
        publish();
        // The stopped state is published before it is saved, so a save that throws leaves
        // m_remoteTakeStopped set.
        saveRemoteCapture(captureID);
    } catch (const std::exception& failure) {
        if (self)
            failStop(operationID, failureText(failure));
        hold.release();
        throw;
    }
    m_originalCollectionProgress.reset();
    m_status = sentence(kStoppedStatusText);
    m_error.reset();
    hold.release();
    publish();
}

// ---- Start Over -------------------------------------------------------------------------

QCoro::Task<void> KavroCameraRouterController::startOverRemote(QUuid projectID)
{
    const QPointer<QObject> self(routerObject());
    // Start Over needs a stopped take on a camera that supports take review and no other operation
    // in progress.
    if (busy() || !m_remoteTakeStopped || !m_remoteSupportsTakeReview || m_selectedProject != projectID
        || !m_remoteCaptureID)
        throw KavroCameraError::message(sentence(kStopBeforeStartOverText));
    const QUuid captureID = *m_remoteCaptureID;
    BusyHold hold(*this);
    m_error.reset();
    publish();

    try {
        QCoro::Task<VrelV2PeerMessage> retaking =
            sendCameraRequest(VrelV2PeerMessage::Kind::cameraRetake, captureID, {}, kCameraRetakeTimeout);
        const VrelV2PeerMessage reply = co_await retaking;
        // The session is read after the await, so the retire proof is matched to the controller
        // signed in when the reply arrived.
        const std::optional<VrelV2AccountSession> session = m_account.session();
        if (!session || !reply.confirmsRetiredCapture(captureID, projectID, session->deviceID)
            || m_remoteCaptureID != captureID)
            throw VrelV2PeerFailure::identity();
        // The retired take is recorded with its proof and the capture file removed before any take
        // state is cleared; a failure here keeps the take.
        retainRemoteTake(captureID, QString::fromUtf8(kRetiredProof));
        removeFile(remoteCaptureURL());
    } catch (...) {
        if (self) {
            hold.release();
            publish();
        }
        throw;
    }
    // With every take field cleared, m_remoteCaptureID is empty again and REC's check accepts a
    // new capture.
    m_remoteCaptureID.reset();
    m_remoteTakeStopped = false;
    m_remoteStoppedReceipt.reset();
    m_remoteStoppedObjectID.reset();
    m_originalCollectionProgress.reset();
    m_status = sentence(kStartOverStatusText);
    m_error.reset();
    hold.release();
    publish();
}

} // namespace kavro
