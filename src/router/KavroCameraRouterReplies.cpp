// How the camera side answers a command: the "ok" reply with the camera's
// state or receipt, stored in the lease and saved before it leaves; the
// failure reply, including the proof that a start never reached the camera;
// and the route an answer goes back on.

#include "router/KavroCameraRouter.h"

#include "model/KavroCameraError.h"
#include "protocol/VrelLinkMessage.h"
#include "protocol/VrelV2PeerFailure.h"
#include "usblink/KavroWiredCameraLink.h"

#include <QtCore/QPointer>

namespace kavro {

namespace {

using Kind = VrelV2PeerMessage::Kind;

bool reportsState(Kind kind)
{
    return kind == Kind::cameraCapabilities || kind == Kind::cameraControl || kind == Kind::cameraFormat
        || kind == Kind::cameraOrientation;
}

// The receipt as a controller receives it: the camera's own path and Sony
// bookkeeping stay here, and the controller holds it as the authenticated
// camera's word.
VrelV2OriginalReceipt sentForm(const VrelV2OriginalReceipt& receipt)
{
    VrelV2OriginalReceipt sent = receipt;
    sent.localURL.reset();
    sent.sonyQueryTime.reset();
    sent.sonySlot.reset();
    sent.evidence = VrelV2OriginalReceipt::Evidence::authenticatedCameraReceipt;
    return sent;
}

// The route's own checks, made before a reply is stored: a reply that can
// never leave would otherwise sit in the lease, answer every retransmission
// with another failed send, and could make the lease too large to read back.
void requireRouteCarries(const VrelV2PeerMessage& reply, bool wired)
{
    if (!reply.isValid())
        throw VrelV2PeerFailure::oversized();
    if (wired) {
        if (reply.encode().size() > KavroWiredCameraLink::controlLimit)
            throw VrelV2PeerFailure::oversized();
        return;
    }
    VrelLinkMessage wrapped;
    wrapped.type = QStringLiteral("session");
    wrapped.sessionMessage = reply;
    if (wrapped.measuringForm().size() > VrelLinkMessage::maximumMeasuredBytes)
        throw VrelV2PeerFailure::oversized();
}

} // namespace

QCoro::Task<void> KavroCameraRouterCameraSide::finishCameraCommand(KavroCameraCommand command, bool alreadyNotDispatched)
{
    const QPointer<QObject> self(routerObject());
    const auto admittedAccountSignedIn = [&] {
        const std::optional<QString> account = signedInAccountID();
        if (!account || *account != command.admittedAccountID)
            throw VrelV2PeerFailure::unverifiedPeer();
    };
    try {
        admittedAccountSignedIn();
        const VrelV2PeerMessage reply = makeCameraReply(command.request, command.commandReceipt, alreadyNotDispatched);
        requireRouteCarries(reply, command.wired);
        // A retransmission is answered from the lease, so the reply is on
        // disk before it leaves; a failed send leaves it there.
        if (m_lease)
            m_lease->replies.insert(command.request.id, reply);
        QCoro::Task<void> saving = writeLease();
        co_await saving;
        if (!self)
            co_return;
        admittedAccountSignedIn();
        sendReply(reply, command.peer, command.wired);
    } catch (const std::exception& failure) {
        if (!self)
            co_return;
        m_dispatching = false;
        failCameraCommand(command, failure);
        co_return;
    }
    m_status = m_service.status();
    m_error.reset();
    m_dispatching = false;
    publish();
}

VrelV2PeerMessage KavroCameraRouterCameraSide::makeCameraReply(const VrelV2PeerMessage& request,
                                                     const std::optional<VrelV2OriginalReceipt>& receipt,
                                                     bool alreadyNotDispatched) const
{
    VrelV2PeerMessage reply = request.makeReply();
    reply.outcome = QStringLiteral("ok");
    reply.supportsTakeReview = true;
    switch (request.kind) {
    case Kind::cameraStart:
        reply.recording = true;
        break;
    case Kind::cameraStop:
    case Kind::cameraFinalize:
    case Kind::cameraState: {
        const bool finalized = receipt
            || (m_service.isCaptureStopped() && request.captureID
                && m_service.pendingCaptureID() == request.captureID);
        if (finalized) {
            reply.captureFinalized = true;
            reply.recording = false;
            reply.originalObjectID = receipt ? std::optional<QString>(receipt->sourceObjectID)
                                             : m_service.pendingSonyObjectID();
        }
        break;
    }
    case Kind::cameraRetake:
        reply.captureRetired = true;
        reply.recording = false;
        break;
    case Kind::cameraPreview:
        reply.previewCodec = m_subscribedPreviewCodec;
        break;
    default:
        break;
    }
    if (alreadyNotDispatched) {
        reply.recording = false;
        reply.detail = QString::fromUtf8(kRetainedNotDispatchedText);
    }
    if (reportsState(request.kind)) {
        reply.camera = m_service.capabilities();
        reply.controls = m_service.captureControls();
        const bool sony = m_service.sourceIsSony();
        if (sony)
            reply.sonySettings = m_service.sonySettings();
        reply.cameraSource = sony ? QStringLiteral("sony") : QStringLiteral("local");
        reply.cameraSourceName = m_service.deviceLabel();
        reply.recordingOrientation = rawValue(m_service.orientation());
        reply.supportedRecordingOrientations = QStringList{QStringLiteral("portrait"), QStringLiteral("landscape")};
        if (const std::optional<KavroCameraPreviewInfo> info = m_service.previewInfo()) {
            reply.previewFullHD = info->fullHD;
            reply.previewDetail = info->detail;
            if (info->width > 0 && info->height > 0) {
                reply.previewWidth = info->width;
                reply.previewHeight = info->height;
            }
        }
    }
    if (receipt)
        reply.receipt = sentForm(*receipt);
    return reply;
}

void KavroCameraRouterCameraSide::failCameraCommand(const KavroCameraCommand& command, const std::exception& failure)
{
    const QString text = failureText(failure);
    const auto* cameraError = dynamic_cast<const KavroCameraError*>(&failure);
    const bool serviceProof = cameraError && cameraError->kind() == KavroCameraError::Kind::notDispatched;
    // Only a start of a capture that was new on arrival can be given up by
    // the controller: anything else may name a take that exists here.
    const bool qualifies = command.request.kind == Kind::cameraStart && command.freshStart
        && (serviceProof || !command.startHandedOver);
    const bool proved = qualifies && recordNotDispatched(command);
    const VrelV2PeerMessage reply = makeFailureReply(command.request, proved, text);
    try {
        if (proved) {
            if (m_lease)
                m_lease->replies.insert(command.request.id, reply);
            try {
                saveLease();
            } catch (const std::exception&) {
                // The reply stays in the lease in memory and still leaves.
            }
        }
        sendReply(reply, command.peer, command.wired);
    } catch (const std::exception&) {
        // Nothing is retried: the controller's own time-out decides.
    }
    m_error = text;
    publish();
}

VrelV2PeerMessage KavroCameraRouterCameraSide::makeFailureReply(const VrelV2PeerMessage& request, bool notDispatched,
                                                      const QString& text)
{
    VrelV2PeerMessage reply = request.makeReply();
    reply.outcome = notDispatched ? QStringLiteral("ok") : QStringLiteral("error");
    reply.detail = VrelV2PeerMessage::replyDetail(text);
    if (notDispatched)
        reply.recording = false;
    return reply;
}

bool KavroCameraRouterCameraSide::recordNotDispatched(const KavroCameraCommand& command)
{
    const VrelV2PeerMessage& request = command.request;
    if (!request.isValid() || request.controllerID != command.peer || !request.captureID)
        return false;
    // The account that admitted the command: after a switch the capture
    // belongs to neither the new account's archive nor its lease.
    const std::optional<QString> account = signedInAccountID();
    if (!account || *account != command.admittedAccountID)
        return false;
    const QUuid captureID = *request.captureID;
    try {
        if (!m_captureArchive || !m_captureArchive->captures.contains(captureID)) {
            if (m_captureArchive)
                m_captureArchive->recordOwner(captureID, request.projectID, command.peer, *account);
            // Without an archive this refuses, and the proof with it.
            saveCaptureArchive();
        }
        if (!m_captureArchive || !m_captureArchive->verifiesOwner(captureID, request.projectID, command.peer, *account))
            return false;
        m_captureArchive->captures[captureID].notDispatched = true;
        saveCaptureArchive();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

QCoro::Task<void> KavroCameraRouterCameraSide::completeAwaitedCommand(KavroCameraCommand command, QCoro::Task<void> step)
{
    const QPointer<QObject> self(routerObject());
    try {
        co_await step;
    } catch (const std::exception& failure) {
        if (!self)
            co_return;
        m_dispatching = false;
        failCameraCommand(command, failure);
        co_return;
    }
    if (!self)
        co_return;
    QCoro::Task<void> finishing = finishCameraCommand(std::move(command));
    co_await finishing;
}

void KavroCameraRouterCameraSide::sendReply(const VrelV2PeerMessage& reply, const QString& peer, bool wired)
{
    if (wired) {
        // The USB link names no peer when it sends: it must be the one that
        // sent the command.
        if (m_wire.authenticatedPeerID() != peer)
            throw VrelV2PeerFailure::unverifiedPeer();
        m_wire.send(reply);
        return;
    }
    m_linkEngine.sendSessionMessage(reply, peer);
}

} // namespace kavro
