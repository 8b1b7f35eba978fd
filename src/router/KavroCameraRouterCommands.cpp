// The camera side's commands: admission in a fixed order of checks (sender,
// account, ownership archive, replay, dispatch wait, busy, claim and lease,
// write-ahead) and one branch per kind. A request already seen is answered
// from its stored reply and never run twice, and every capture's owner is
// on disk before REC.

#include "router/KavroCameraRouter.h"

#include "base/Clock.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>
#include <qcoro/qcorotimer.h>

namespace kavro {

namespace {

using Kind = VrelV2PeerMessage::Kind;

KavroCameraError refusal(const char* text)
{
    return KavroCameraError::message(QString::fromUtf8(text));
}

// A start waits too: every command now holds `dispatching` while its lease
// write runs off the main thread, and a REC must not be refused because a
// key-frame request of the same controller was being saved.
bool waitsForDispatch(Kind kind)
{
    return kind == Kind::cameraStart || kind == Kind::cameraStop || kind == Kind::cameraFinalize
        || kind == Kind::cameraRetake;
}

} // namespace

QCoro::Task<void> KavroCameraRouterCameraSide::handleCoordinatorCameraMessage(VrelV2PeerMessage message, QString peerID)
{
    co_await handleCameraCommand(std::move(message), std::move(peerID), false);
}

QCoro::Task<void> KavroCameraRouterCameraSide::handleWiredCameraPacket(VrelV2PeerMessage message, QString peerID)
{
    co_await handleCameraCommand(std::move(message), std::move(peerID), true);
}

bool KavroCameraRouterCameraSide::isFreshStart(const VrelV2PeerMessage& request)
{
    if (request.kind != Kind::cameraStart || !request.captureID)
        return false;
    const QUuid captureID = *request.captureID;
    if (m_captureArchive && m_captureArchive->captures.contains(captureID))
        return false;
    if (m_service.pendingCaptureID() == captureID)
        return false;
    return !m_service.storedReceipt(captureID);
}

bool KavroCameraRouterCameraSide::senderIsVerified(const QString& peerID, bool wired) const
{
    if (wired)
        return m_wire.authenticatedPeerID() == peerID;
    const std::optional<KavroRouterLinkEngine::VerifiedSession> session = m_linkEngine.verifiedSession(peerID);
    return session && session->supportsSessionControl;
}

QCoro::Task<void> KavroCameraRouterCameraSide::handleCameraCommand(VrelV2PeerMessage message, QString peerID, bool wired)
{
    const QPointer<QObject> self(routerObject());
    if (takeControllerPreviewNotice(message, peerID))
        co_return;

    KavroCameraCommand command;
    command.request = std::move(message);
    command.peer = std::move(peerID);
    command.wired = wired;
    const VrelV2PeerMessage& request = command.request;
    // Judged on arrival, before anything else can record the capture: only a
    // capture this camera had never seen can be given up as never dispatched.
    const bool fresh = isFreshStart(request);
    // Sender, account, archive and replay refusals prove nothing.
    const auto refusePlainly = [&](const std::exception& failure) {
        KavroCameraCommand plain = command;
        plain.freshStart = false;
        failCameraCommand(plain, failure);
    };

    // The sender: the Camera role, a valid request naming its sender, who is
    // verified on its route, and a signed-in account.
    const std::optional<VrelV2AccountSession> session = m_account.session();
    if (m_coordinator.role() != KavroDeviceRole::camera || request.controllerID != command.peer
        || !request.isValid() || !session || !senderIsVerified(command.peer, wired)) {
        refusePlainly(VrelV2PeerFailure::unverifiedPeer());
        co_return;
    }
    command.admittedAccountID = session->accountID;
    command.freshStart = fresh;
    command.cancellation = m_commandCancellation;

    if (request.kind == Kind::cameraStart && m_account.isDeletingAccount()) {
        failCameraCommand(command, KavroCameraError::notDispatched(QString::fromUtf8(kAccountOperationText)));
        co_return;
    }

    if (m_archiveLoadFailure) {
        refusePlainly(KavroCameraError::message(*m_archiveLoadFailure));
        co_return;
    }
    if (!m_captureArchive || m_captureArchive->accountID != command.admittedAccountID) {
        refusePlainly(refusal(kRestoreOwnershipText));
        co_return;
    }

    // Replay: a request seen before is never run again.
    if (m_lease && m_lease->requests.contains(request.id)) {
        if (m_lease->requests.value(request.id) != request) {
            refusePlainly(VrelV2PeerFailure::identity());
            co_return;
        }
        const auto stored = m_lease->replies.constFind(request.id);
        if (stored == m_lease->replies.cend()) {
            refusePlainly(refusal(kUncertainRetransmissionText));
            co_return;
        }
        try {
            sendReply(*stored, command.peer, wired);
        } catch (const std::exception& failure) {
            refusePlainly(failure);
        }
        co_return;
    }

    if (waitsForDispatch(request.kind)) {
        const double deadline = m_clock.uptime() + kDispatchWaitSeconds;
        while (m_dispatching) {
            const std::optional<VrelV2AccountSession> now = m_account.session();
            if (m_clock.uptime() >= deadline || !now || now->accountID != command.admittedAccountID) {
                failCameraCommand(command, VrelV2PeerFailure::timeout());
                co_return;
            }
            co_await QCoro::sleepFor(kDispatchWaitStep);
            if (!self)
                co_return;
        }
    }
    if (m_dispatching) {
        failCameraCommand(command, refusal(kFinishingAnotherActionText));
        co_return;
    }
    m_dispatching = true;
    // A new command runs: an earlier one's failure no longer describes the camera.
    m_error.reset();
    publish();

    if (request.kind == Kind::claimCamera) {
        const bool otherHolder =
            m_lease && (m_lease->peerID != command.peer || m_lease->projectID != request.projectID);
        if (otherHolder && m_service.isBusy()) {
            refuseExecuting(command, refusal(kTakeoverWhileBusyText));
            co_return;
        }
        if (!m_lease || otherHolder || m_lease->accountID != command.admittedAccountID) {
            stopFastPreviewSender();
            m_previewSubscription.reset();
            m_service.setRemotePreview(false, QStringLiteral("h264"));
            m_lease = Lease{command.admittedAccountID, command.peer, request.projectID, {}, {}, {}};
        }
    }

    const bool ownedUndispatched = request.captureID
        && isOwnedUndispatchedQuery(*request.captureID, request, command.peer, command.admittedAccountID);
    const bool holdsLease = m_lease && m_lease->accountID == command.admittedAccountID
        && m_lease->peerID == command.peer && m_lease->projectID == request.projectID;
    if (!ownedUndispatched && !holdsLease) {
        refuseExecuting(command, refusal(kClaimFirstText));
        co_return;
    }

    // Write-ahead: a retransmission after a crash or a lost reply meets the
    // replay check instead of running again.
    if (m_lease) {
        m_lease->requests.insert(request.id, request);
        m_leaseOrder.append(request.id);
    }
    try {
        QCoro::Task<void> saving = writeLease();
        co_await saving;
    } catch (const std::exception& failure) {
        if (self)
            refuseExecuting(command, failure);
        co_return;
    }
    if (!self)
        co_return;

    co_await executeCameraCommand(std::move(command));
}

std::optional<QUuid> KavroCameraRouterCameraSide::retrievableCapture(const KavroCameraCommand& command)
{
    const VrelV2PeerMessage& request = command.request;
    if (!request.captureID) {
        refuseExecuting(command, VrelV2PeerFailure::identity());
        return std::nullopt;
    }
    try {
        checkOriginalRetrieval(*request.captureID, request, command.peer, command.admittedAccountID);
    } catch (const std::exception& failure) {
        refuseExecuting(command, failure);
        return std::nullopt;
    }
    return request.captureID;
}

void KavroCameraRouterCameraSide::refuseExecuting(const KavroCameraCommand& command, const std::exception& failure)
{
    m_dispatching = false;
    failCameraCommand(command, failure);
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeCameraCommand(KavroCameraCommand command)
{
    const VrelV2PeerMessage& request = command.request;
    switch (request.kind) {
    case Kind::claimCamera:
        co_await completeAwaitedCommand(command, m_service.refresh());
        co_return;
    case Kind::cameraStart:
        co_await executeCameraStart(std::move(command));
        co_return;
    case Kind::cameraStop:
        co_await executeCameraStop(std::move(command));
        co_return;
    case Kind::cameraFinalize:
        co_await executeCameraFinalize(std::move(command));
        co_return;
    case Kind::cameraRetake:
        co_await executeCameraRetake(std::move(command));
        co_return;
    case Kind::cameraState:
        co_await executeCameraState(std::move(command));
        co_return;
    case Kind::originalRequest:
        co_await executeOriginalRequest(std::move(command));
        co_return;
    case Kind::cameraCapabilities:
        co_await finishCameraCommand(std::move(command));
        co_return;
    case Kind::cameraFormat:
        if (!request.formatID)
            break;
        co_await completeAwaitedCommand(command, m_service.selectFormat(*request.formatID));
        co_return;
    case Kind::cameraSwitchLens:
        refuseExecuting(command, refusal(kSwitchLensText));
        co_return;
    case Kind::cameraPreview:
        co_await executeCameraPreview(std::move(command));
        co_return;
    case Kind::cameraControl:
        if (request.controlCommand) {
            co_await completeAwaitedCommand(command, m_service.applyControl(*request.controlCommand));
            co_return;
        }
        if (request.sonyCode && request.sonyValue) {
            co_await completeAwaitedCommand(command, m_service.applySonySetting(*request.sonyCode, *request.sonyValue));
            co_return;
        }
        break;
    case Kind::cameraOrientation: {
        const std::optional<KavroRecordingOrientation> orientation =
            fromRawValue<KavroRecordingOrientation>(request.recordingOrientation.value_or(QString()));
        if (!orientation)
            break;
        co_await completeAwaitedCommand(command, m_service.selectOrientation(*orientation));
        co_return;
    }
    default:
        // Prompter and Watch kinds have no meaning for a camera.
        break;
    }
    refuseExecuting(command, VrelV2PeerFailure::identity());
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeCameraStart(KavroCameraCommand command)
{
    const QPointer<QObject> self(routerObject());
    const VrelV2PeerMessage& request = command.request;
    if (!request.captureID || m_service.storedReceipt(*request.captureID)
        || (m_captureArchive && m_captureArchive->captures.contains(*request.captureID))) {
        // A capture identity is started at most once.
        refuseExecuting(command, VrelV2PeerFailure::identity());
        co_return;
    }
    const QUuid captureID = *request.captureID;
    try {
        // The owner and the project are on disk before the camera is asked to record.
        if (m_captureArchive) {
            m_captureArchive->recordOwner(captureID, request.projectID, command.peer, command.admittedAccountID);
            saveCaptureArchive();
        }
        if (m_lease) {
            m_lease->captureProjects.insert(captureID, request.projectID);
            QCoro::Task<void> saving = writeLease();
            co_await saving;
        }
    } catch (const std::exception& failure) {
        if (self)
            refuseExecuting(command, failure);
        co_return;
    }
    if (!self)
        co_return;
    const std::optional<KavroRecordingOrientation> orientation =
        fromRawValue<KavroRecordingOrientation>(request.recordingOrientation.value_or(QString()));
    if (!orientation) {
        refuseExecuting(command, KavroCameraError::notDispatched(QString::fromUtf8(kStartWithoutOrientationText)));
        co_return;
    }
    try {
        if (*orientation != m_service.orientation())
            co_await m_service.selectOrientation(*orientation);
    } catch (const std::exception& failure) {
        if (self)
            refuseExecuting(command, failure);
        co_return;
    }
    if (!self)
        co_return;
    command.startHandedOver = true;
    co_await completeAwaitedCommand(command, m_service.startRecording(request.projectID, captureID));
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeCameraStop(KavroCameraCommand command)
{
    const QPointer<QObject> self(routerObject());
    const VrelV2PeerMessage& request = command.request;
    const std::optional<QUuid> retrievable = retrievableCapture(command);
    if (!retrievable)
        co_return;
    const QUuid captureID = *retrievable;
    if (m_captureArchive->captures.value(captureID).notDispatched == true) {
        co_await finishCameraCommand(std::move(command), true);
        co_return;
    }
    if (std::optional<VrelV2OriginalReceipt> receipt = m_service.storedReceipt(captureID)) {
        // Finished before: answered from the receipt, the camera untouched.
        command.commandReceipt = std::move(receipt);
        co_await finishCameraCommand(std::move(command));
        co_return;
    }
    if (m_service.pendingCaptureID() != captureID) {
        if (captureNeverStarted(captureID) && recordNotDispatched(command)) {
            co_await finishCameraCommand(std::move(command), true);
            co_return;
        }
        refuseExecuting(command, VrelV2PeerFailure::identity());
        co_return;
    }
    VrelV2OriginalReceipt receipt;
    try {
        receipt = co_await m_service.finishOriginal(request.projectID);
    } catch (const std::exception& failure) {
        if (self)
            refuseExecuting(command, failure);
        co_return;
    }
    if (!self)
        co_return;
    command.commandReceipt = std::move(receipt);
    co_await finishCameraCommand(std::move(command));
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeCameraFinalize(KavroCameraCommand command)
{
    const QPointer<QObject> self(routerObject());
    const VrelV2PeerMessage& request = command.request;
    const std::optional<QUuid> retrievable = retrievableCapture(command);
    if (!retrievable)
        co_return;
    const QUuid captureID = *retrievable;
    const KavroCameraCaptureArchive::Owner owner = m_captureArchive->captures.value(captureID);
    if (owner.notDispatched == true) {
        co_await finishCameraCommand(std::move(command), true);
        co_return;
    }
    if (owner.retired == true) {
        refuseExecuting(command, refusal(kRetiredTakeText));
        co_return;
    }
    if (m_service.pendingCaptureID() == captureID) {
        try {
            co_await m_service.stopOrRecover(request.projectID, captureID);
        } catch (const std::exception& failure) {
            if (self)
                refuseExecuting(command, failure);
            co_return;
        }
        if (!self)
            co_return;
        command.commandReceipt = m_service.storedReceipt(captureID);
        co_await finishCameraCommand(std::move(command));
        co_return;
    }
    if (std::optional<VrelV2OriginalReceipt> receipt = m_service.storedReceipt(captureID)) {
        command.commandReceipt = std::move(receipt);
        co_await finishCameraCommand(std::move(command));
        co_return;
    }
    if (captureNeverStarted(captureID) && recordNotDispatched(command)) {
        co_await finishCameraCommand(std::move(command), true);
        co_return;
    }
    refuseExecuting(command, VrelV2PeerFailure::identity());
}

bool KavroCameraRouterCameraSide::captureNeverStarted(const QUuid& captureID)
{
    // The camera service writes its pending record before it lets REC go and
    // keeps it until the take leaves with a receipt or is retired. A capture
    // whose owner was recorded here (the step before) but that the service
    // neither holds, nor is starting, nor has a receipt of, stopped between
    // the two: a camera killed there would otherwise answer this capture's
    // stop with `identity` for ever, blocking its controller.
    if (!m_captureArchive || m_service.isBusy() || m_service.pendingCaptureID() == captureID
        || m_service.preparingProjectID() || m_service.storedReceipt(captureID))
        return false;
    const auto owner = m_captureArchive->captures.constFind(captureID);
    return owner != m_captureArchive->captures.cend() && owner->retired != true;
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeCameraRetake(KavroCameraCommand command)
{
    const VrelV2PeerMessage& request = command.request;
    if (!request.captureID) {
        refuseExecuting(command, VrelV2PeerFailure::identity());
        co_return;
    }
    const QUuid captureID = *request.captureID;
    try {
        checkOriginalRetrieval(captureID, request, command.peer, command.admittedAccountID);
        // The retirement is on disk before the service moves the take aside.
        const auto retire = [&] {
            if (m_captureArchive)
                m_captureArchive->markRetired(captureID, request.projectID, command.peer, command.admittedAccountID);
            saveCaptureArchive();
        };
        if (m_service.pendingCaptureID() == captureID) {
            if (!m_service.isCaptureStopped())
                throw refusal(kStartOverWhileRecordingText);
            retire();
            m_service.startOver(request.projectID, captureID);
        } else if (m_service.storedReceipt(captureID)) {
            retire();
        } else if (m_captureArchive->captures.value(captureID).retired != true) {
            throw VrelV2PeerFailure::identity();
        }
    } catch (const std::exception& failure) {
        refuseExecuting(command, failure);
        co_return;
    }
    co_await finishCameraCommand(std::move(command));
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeCameraState(KavroCameraCommand command)
{
    const VrelV2PeerMessage& request = command.request;
    if (!request.captureID) {
        if (m_service.isBusy()) {
            refuseExecuting(command, refusal(kActiveCaptureText));
            co_return;
        }
        co_await finishCameraCommand(std::move(command));
        co_return;
    }
    const QUuid captureID = *request.captureID;
    try {
        checkOriginalRetrieval(captureID, request, command.peer, command.admittedAccountID);
    } catch (const std::exception& failure) {
        refuseExecuting(command, failure);
        co_return;
    }
    if (m_captureArchive->captures.value(captureID).notDispatched == true) {
        co_await finishCameraCommand(std::move(command), true);
        co_return;
    }
    command.commandReceipt = m_service.storedReceipt(captureID);
    co_await finishCameraCommand(std::move(command));
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeOriginalRequest(KavroCameraCommand command)
{
    const QPointer<QObject> self(routerObject());
    const VrelV2PeerMessage& request = command.request;
    VrelV2OriginalReceipt receipt;
    std::optional<VrelLinkPeer> peer;
    try {
        if (!request.captureID || !request.transferID)
            throw VrelV2PeerFailure::identity();
        checkOriginalRetrieval(*request.captureID, request, command.peer, command.admittedAccountID);
        std::optional<VrelV2OriginalReceipt> stored = m_service.storedReceipt(*request.captureID);
        if (!stored || !stored->localURL)
            throw VrelV2PeerFailure::identity();
        receipt = std::move(*stored);
        if (!command.wired) {
            peer = verifiedLinkPeer(command.peer, true);
            if (!peer)
                throw VrelV2PeerFailure::disconnected();
        }
    } catch (const std::exception& failure) {
        refuseExecuting(command, failure);
        co_return;
    }
    const QUuid captureID = *request.captureID;
    const QUuid transferID = *request.transferID;

    try {
        if (command.wired) {
            // Returns only once the controller acknowledged the file as verified.
            QCoro::Task<void> sending = m_wire.sendOriginal(receipt, transferID, captureID, command.cancellation);
            co_await sending;
        } else {
            QCoro::Task<void> sending = m_linkEngine.sendOriginal(receipt, *peer, transferID);
            co_await sending;
            if (!self)
                co_return;
            QCoro::Task<void> waiting = awaitHandOverVerification(command, receipt);
            co_await waiting;
        }
    } catch (const std::exception& failure) {
        if (self)
            refuseExecuting(command, failure);
        co_return;
    }
    if (!self)
        co_return;

    // The controller holds a verified copy: the saved capture may go. The
    // service keeps the receipt and the file, so another Next still finds
    // both. It refuses a pending capture of another account itself.
    command.commandReceipt = receipt;
    if (m_service.savedCaptureID() == captureID) {
        try {
            m_service.releaseSavedCapture(request.projectID);
        } catch (const std::exception& failure) {
            command.commandReceipt.reset();
            refuseExecuting(command, failure);
            co_return;
        }
    }
    co_await finishCameraCommand(std::move(command));
}

QCoro::Task<void> KavroCameraRouterCameraSide::awaitHandOverVerification(KavroCameraCommand command,
                                                               VrelV2OriginalReceipt receipt)
{
    const QPointer<QObject> self(routerObject());
    const QUuid transferID = *command.request.transferID;
    const double deadline = m_clock.uptime() + kHandOverWaitSeconds;
    for (;;) {
        if (m_linkEngine.verifiedSentOriginal(transferID)) {
            // Read again: the confirmation must still be there and be this file's.
            const std::optional<KavroRouterLinkEngine::VerifiedSentOriginal> confirmed =
                m_linkEngine.verifiedSentOriginal(transferID);
            if (!confirmed || confirmed->peerID != command.peer || confirmed->bytes != receipt.bytes || !receipt.sha256
                || *receipt.sha256 != confirmed->sha256)
                throw VrelV2PeerFailure::identity();
            co_return;
        }
        // The file is no longer the one its receipt describes: refused as
        // a confirmation of another file would be. Asked first, as the
        // engine's error (and an older receiver's end of the session) come
        // with it.
        if (m_linkEngine.sentOriginalDidNotMatch(transferID))
            throw VrelV2PeerFailure::identity();
        // The controller declined the offer (it gave the Next up, or was
        // busy): no confirmation is coming, and the take stays for the next Next.
        if (const std::optional<QString> declined = m_linkEngine.sentOriginalDeclined(transferID))
            throw KavroCameraError::message(QStringLiteral("Not sent: ") + *declined
                                            + QStringLiteral(". Your original is retained."));
        if (m_clock.uptime() >= deadline)
            throw VrelV2PeerFailure::timeout();
        // The engine's own words first: a stopped transfer ends its session
        // too (the controller's cancel, a time-out), and the text says why.
        if (const std::optional<QString> error = m_linkEngine.fileTransferError())
            throw KavroCameraError::message(*error);
        // Only the controller's session carries its verification. Once that
        // is gone (the controller signed out or went away after the last
        // byte), waiting would hold the camera busy for the whole hand-over
        // time; the take stays for the next Next.
        if (!m_linkEngine.verifiedSession(command.peer))
            throw VrelV2PeerFailure::disconnected();
        const std::optional<VrelV2AccountSession> session = m_account.session();
        if (!session || session->accountID != command.admittedAccountID)
            throw VrelV2PeerFailure::unverifiedPeer();
        command.cancellation.throwIfCancelled();
        co_await QCoro::sleepFor(m_options.handOverPoll);
        if (!self)
            throw CancellationError();
        command.cancellation.throwIfCancelled();
    }
}

QCoro::Task<void> KavroCameraRouterCameraSide::executeCameraPreview(KavroCameraCommand command)
{
    const VrelV2PeerMessage& request = command.request;
    if (request.previewKeyframeRequested == true) {
        m_service.requestPreviewKeyframe();
        co_await finishCameraCommand(std::move(command));
        co_return;
    }
    const bool enabled = request.previewEnabled == true;
    if (enabled)
        m_previewSubscription = PreviewSubscription{command.peer, request.projectID, command.wired};
    else
        m_previewSubscription.reset();
    bool routeCarriesH264 = false;
    if (command.wired) {
        routeCarriesH264 = m_wire.supportsH264Preview();
    } else if (const auto session = m_linkEngine.verifiedSession(command.peer)) {
        routeCarriesH264 = session->supportsH264Preview;
    }
    // A Sony source always previews in JPEG.
    const bool h264 = request.previewCodec == QStringLiteral("h264") && routeCarriesH264 && !m_service.sourceIsSony();
    m_subscribedPreviewCodec = h264 ? QStringLiteral("h264") : QStringLiteral("jpeg");
    stopFastPreviewSender();
    if (enabled && !command.wired && h264)
        m_fastPreviewSender = m_linkEngine.makeH264PreviewSender(request.projectID, command.peer);
    m_service.setRemotePreview(enabled, m_subscribedPreviewCodec);
    co_await finishCameraCommand(std::move(command));
}

} // namespace kavro
