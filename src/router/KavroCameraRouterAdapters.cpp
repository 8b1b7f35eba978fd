/*
 * Adapts the application's account, link coordinator, link engine, USB camera link, camera service
 * and local preview to the interfaces the camera router's core takes as collaborators. Each
 * adapter holds a reference to its concrete object and forwards each call. Where the types differ
 * it converts the result into the router's own: a verified session is cut down to three
 * capabilities, sent and received originals are looked up by transfer ID, and the service's
 * pending record is split into project, capture and Sony object. The two link adapters re-emit
 * their object's changed signal as their own. Hooks and questions are moved onto the coordinator's
 * and the link's public callback members, so a later install replaces an earlier one.
 */
#include "router/KavroCameraRouterAdapters.h"

#include "account/VrelV2Account.h"
#include "camera/KavroCameraService.h"
#include "capture/MacLowBandwidthPreview.h"
#include "coordination/KavroLinkCoordinator.h"
#include "link/VrelLinkEngine.h"
#include "link/VrelLinkSession.h"
#include "usblink/KavroWiredCameraLink.h"

namespace kavro {

std::optional<VrelV2AccountSession> KavroRouterAccountAdapter::session() const
{
    return m_account.session();
}

bool KavroRouterAccountAdapter::isDeletingAccount() const
{
    return m_account.isDeletingAccount();
}

KavroDeviceRole KavroRouterCoordinatorAdapter::role() const
{
    return m_coordinator.role();
}

QList<VrelLinkPeer> KavroRouterCoordinatorAdapter::sessionPeers() const
{
    return m_coordinator.sessionPeers();
}

QList<VrelLinkPeer> KavroRouterCoordinatorAdapter::cameraPeers() const
{
    return m_coordinator.cameraPeers();
}

// Each assignment replaces the coordinator's callback of the same name, so running activate again
// leaves only the newest router hooks in place; an empty hook clears its callback.
void KavroRouterCoordinatorAdapter::installCameraHooks(CameraHooks hooks)
{
    m_coordinator.onCameraPeerDisconnected = std::move(hooks.onCameraPeerDisconnected);
    m_coordinator.onCameraMessage = std::move(hooks.onCameraMessage);
    m_coordinator.onCameraPreview = std::move(hooks.onCameraPreview);
    m_coordinator.onCameraH264Preview = std::move(hooks.onCameraH264Preview);
    m_coordinator.onCameraH264KeyframeNeeded = std::move(hooks.onCameraH264KeyframeNeeded);
    m_coordinator.onCameraPeerConnected = std::move(hooks.onCameraPeerConnected);
}

// Called on every reloadForAccount, and like the hooks it overwrites the previous questions rather
// than adding to them.
void KavroRouterCoordinatorAdapter::installCameraQuestions(CameraQuestions questions)
{
    m_coordinator.cameraIsBusy = std::move(questions.cameraIsBusy);
    m_coordinator.cameraActiveProjectID = std::move(questions.cameraActiveProjectID);
    m_coordinator.watchCameraRoute = std::move(questions.watchCameraRoute);
}

// Returns the coordinator's task without awaiting it, so the timeout and any failure come from the
// coordinator and reach the router when it awaits the task.
QCoro::Task<VrelV2PeerMessage> KavroRouterCoordinatorAdapter::sendRequest(VrelV2PeerMessage message, QString peerID,
                                                                          double timeoutSeconds)
{
    return m_coordinator.sendRequest(std::move(message), std::move(peerID), timeoutSeconds);
}

KavroRouterLinkEngineAdapter::KavroRouterLinkEngineAdapter(VrelLinkEngine& engine, QObject* parent)
    : KavroRouterLinkEngine(parent)
    , m_engine(engine)
{
    // The router observes this adapter's changed signal, not the engine's; with this adapter as
    // receiver, Qt drops the connection when the adapter is destroyed.
    connect(&m_engine, &VrelLinkEngine::changed, this, &KavroRouterLinkEngine::changed);
}

QList<VrelLinkPeer> KavroRouterLinkEngineAdapter::peers() const
{
    return m_engine.peers();
}

std::optional<VrelLinkFileProgress> KavroRouterLinkEngineAdapter::fileProgress() const
{
    return m_engine.fileProgress();
}

std::optional<KavroRouterLinkEngine::VerifiedSession> KavroRouterLinkEngineAdapter::verifiedSession(
    const QString& peerID) const
{
    // A null pointer means the peer has no verified session; otherwise only three fields are
    // copied, so the router never keeps the engine's session pointer.
    const VrelLinkSession* session = m_engine.verifiedSession(peerID);
    if (!session)
        return std::nullopt;
    return VerifiedSession{session->supportsSessionControl, session->supportsH264Preview, session->previewRelay};
}

void KavroRouterLinkEngineAdapter::sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID)
{
    m_engine.sendSessionMessage(message, peerID);
}

bool KavroRouterLinkEngineAdapter::sendProjectPreview(const QByteArray& jpeg, const QUuid& projectID,
                                                      const QString& peerID)
{
    return m_engine.sendProjectPreview(jpeg, projectID, peerID);
}

bool KavroRouterLinkEngineAdapter::sendH264Preview(const VrelV2H264PreviewFrame& frame, const QUuid& projectID,
                                                   const QString& peerID, std::function<void(bool)> completion)
{
    return m_engine.sendH264Preview(frame, projectID, peerID, std::move(completion));
}

std::shared_ptr<KavroH264PreviewSender> KavroRouterLinkEngineAdapter::makeH264PreviewSender(const QUuid& projectID,
                                                                                           const QString& peerID)
{
    return m_engine.makeH264PreviewSender(projectID, peerID);
}

QCoro::Task<void> KavroRouterLinkEngineAdapter::sendOriginal(VrelV2OriginalReceipt receipt, VrelLinkPeer peer,
                                                             QUuid transferID)
{
    // The receipt's size and SHA-256 are handed over as known values only when the receipt carries
    // a digest; otherwise the engine gets none.
    std::optional<VrelLinkFileSource::Known> known;
    if (receipt.sha256)
        known = VrelLinkFileSource::Known{receipt.bytes, *receipt.sha256};
    // A receipt without a local URL is passed on as an empty path.
    return m_engine.sendOriginal(receipt.localURL.value_or(QString()), std::move(peer), transferID, std::move(known));
}

std::optional<KavroRouterLinkEngine::VerifiedSentOriginal> KavroRouterLinkEngineAdapter::verifiedSentOriginal(
    const QUuid& transferID) const
{
    // The engine's verified originals are keyed by transfer ID; a hit yields the peer, size and
    // digest recorded for that transfer.
    const auto found = m_engine.verifiedSentOriginals().constFind(transferID);
    if (found == m_engine.verifiedSentOriginals().cend())
        return std::nullopt;
    return VerifiedSentOriginal{found->peerID, found->bytes, found->sha256};
}

bool KavroRouterLinkEngineAdapter::sentOriginalDidNotMatch(const QUuid& transferID) const
{
    // True only when the transfer ID is in the engine's unoffered set; false says nothing more
    // than that it is absent from it.
    return m_engine.unofferedSentOriginals().contains(transferID);
}

std::optional<QString> KavroRouterLinkEngineAdapter::sentOriginalDeclined(const QUuid& transferID) const
{
    // A declined transfer maps to a string, which is returned as stored; an unknown transfer ID
    // gives none.
    const auto found = m_engine.declinedSentOriginals().constFind(transferID);
    if (found == m_engine.declinedSentOriginals().constEnd())
        return std::nullopt;
    return found.value();
}

std::optional<QString> KavroRouterLinkEngineAdapter::fileTransferError() const
{
    return m_engine.fileTransferError();
}

void KavroRouterLinkEngineAdapter::expectOriginal(const QUuid& transferID, const QString& peerID)
{
    m_engine.expectOriginal(transferID, peerID);
}

void KavroRouterLinkEngineAdapter::forgetExpectedOriginal(const QUuid& transferID)
{
    m_engine.forgetExpectedOriginal(transferID);
}

QList<VrelLinkReceivedFile> KavroRouterLinkEngineAdapter::receivedFiles() const
{
    return m_engine.receivedFiles();
}

KavroRouterWiredLinkAdapter::KavroRouterWiredLinkAdapter(KavroWiredCameraLink& link, QObject* parent)
    : KavroRouterWiredLink(parent)
    , m_link(link)
{
    connect(&m_link, &KavroWiredCameraLink::changed, this, &KavroRouterWiredLink::changed);
}

// Returned unawaited; activate awaits it last, so whatever the link's start throws reaches
// activate's caller.
QCoro::Task<void> KavroRouterWiredLinkAdapter::start()
{
    return m_link.start();
}

std::optional<VrelLinkFileProgress> KavroRouterWiredLinkAdapter::originalTransferProgress() const
{
    return m_link.originalTransferProgress();
}

void KavroRouterWiredLinkAdapter::installHooks(Hooks hooks)
{
    // Replaces the link's packet and preview callbacks from any earlier install; the adapter
    // itself keeps no copy.
    m_link.onPacket = std::move(hooks.onPacket);
    m_link.onPreview = std::move(hooks.onPreview);
    m_link.onH264Preview = std::move(hooks.onH264Preview);
}

QCoro::Task<VrelV2PeerMessage> KavroRouterWiredLinkAdapter::request(VrelV2PeerMessage message, double timeoutSeconds)
{
    return m_link.request(std::move(message), timeoutSeconds);
}

std::optional<QString> KavroRouterWiredLinkAdapter::authenticatedPeerID() const
{
    // A peer ID is reported only while the link is authenticated and has a peer record; a missing
    // peer or an unauthenticated link both yield none.
    if (!m_link.isAuthenticated() || !m_link.peer())
        return std::nullopt;
    return m_link.peer()->id;
}

void KavroRouterWiredLinkAdapter::send(const VrelV2PeerMessage& message)
{
    m_link.send(message);
}

void KavroRouterWiredLinkAdapter::sendPreview(const QUuid& projectID, const QByteArray& jpeg)
{
    m_link.sendPreview(projectID, jpeg);
}

bool KavroRouterWiredLinkAdapter::sendH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
                                                  std::function<void(bool)> completion)
{
    return m_link.sendH264Preview(projectID, frame, std::move(completion));
}

bool KavroRouterWiredLinkAdapter::supportsH264Preview() const
{
    return m_link.supportsH264Preview();
}

QCoro::Task<void> KavroRouterWiredLinkAdapter::sendOriginal(VrelV2OriginalReceipt receipt, QUuid transferID,
                                                           QUuid captureID, CancellationToken cancellation)
{
    return m_link.sendOriginal(std::move(receipt), transferID, captureID, std::move(cancellation));
}

void KavroRouterWiredLinkAdapter::expectOriginal(const QUuid& transferID, const QUuid& captureID)
{
    m_link.expectOriginal(transferID, captureID);
}

std::optional<QString> KavroRouterWiredLinkAdapter::receivedOriginal(const QUuid& transferID) const
{
    // The link's received map is keyed by transfer ID; the stored string is returned as it is, and
    // a transfer not in the map gives none.
    const auto found = m_link.received().constFind(transferID);
    if (found == m_link.received().cend())
        return std::nullopt;
    return *found;
}

QCoro::Task<void> KavroRouterCameraServiceAdapter::startRecording(QUuid projectID, QUuid captureID)
{
    return m_service.startRecording(projectID, captureID);
}

QCoro::Task<VrelV2OriginalReceipt> KavroRouterCameraServiceAdapter::finishOriginal(QUuid projectID)
{
    return m_service.finishOriginal(projectID);
}

QCoro::Task<void> KavroRouterCameraServiceAdapter::stopOrRecover(QUuid projectID, std::optional<QUuid> captureID)
{
    return m_service.stopOrRecover(projectID, captureID);
}

void KavroRouterCameraServiceAdapter::startOver(const QUuid& projectID, const QUuid& captureID)
{
    m_service.startOver(projectID, captureID);
}

std::optional<VrelV2OriginalReceipt> KavroRouterCameraServiceAdapter::storedReceipt(const QUuid& captureID)
{
    return m_service.storedReceipt(captureID);
}

// Unlike its neighbours, this method awaits inside a coroutine, so its task finishes only after
// the service's, and a throw from the service surfaces when the caller awaits this task.
QCoro::Task<void> KavroRouterCameraServiceAdapter::applyControl(VrelV2CaptureControlCommand command)
{
    co_await m_service.applyControl(std::move(command));
}

QCoro::Task<void> KavroRouterCameraServiceAdapter::applySonySetting(quint16 code, QByteArray value)
{
    return m_service.applySonySetting(code, std::move(value));
}

QCoro::Task<void> KavroRouterCameraServiceAdapter::selectFormat(QString formatID)
{
    return m_service.selectFormat(std::move(formatID));
}

QCoro::Task<void> KavroRouterCameraServiceAdapter::selectOrientation(KavroRecordingOrientation orientation)
{
    return m_service.selectOrientation(orientation);
}

void KavroRouterCameraServiceAdapter::setRemotePreview(bool enabled, const QString& codec)
{
    m_service.setRemotePreview(enabled, codec);
}

void KavroRouterCameraServiceAdapter::requestPreviewKeyframe()
{
    m_service.requestPreviewKeyframe();
}

bool KavroRouterCameraServiceAdapter::isBusy() const
{
    return m_service.isBusy();
}

std::optional<QUuid> KavroRouterCameraServiceAdapter::pendingProjectID() const
{
    // The service's pending record supplies the project; with nothing pending the answer is none.
    if (const auto& pending = m_service.pending())
        return pending->projectID;
    return std::nullopt;
}

std::optional<QUuid> KavroRouterCameraServiceAdapter::pendingCaptureID() const
{
    return m_service.pendingCaptureID();
}

std::optional<QUuid> KavroRouterCameraServiceAdapter::savedCaptureID() const
{
    // Reads captureID from the pending record itself. pendingCaptureID instead asks the service's
    // own accessor, and that is the one lease pruning and the Watch route use.
    if (const auto& pending = m_service.pending())
        return pending->captureID;
    return std::nullopt;
}

std::optional<QUuid> KavroRouterCameraServiceAdapter::preparingProjectID() const
{
    return m_service.preparingProjectID();
}

void KavroRouterCameraServiceAdapter::reloadState()
{
    m_service.reloadState();
}

QCoro::Task<void> KavroRouterCameraServiceAdapter::refresh()
{
    return m_service.refresh();
}

void KavroRouterCameraServiceAdapter::releaseSavedCapture(const QUuid& projectID)
{
    m_service.releaseSavedCapture(projectID);
}

void KavroRouterCameraServiceAdapter::setOnPreview(std::function<void(const QByteArray&)> hook)
{
    m_service.setOnPreview(std::move(hook));
}

void KavroRouterCameraServiceAdapter::setOnH264Preview(std::function<void(const VrelV2H264PreviewFrame&)> hook)
{
    m_service.setOnH264Preview(std::move(hook));
}

void KavroRouterCameraServiceAdapter::setOnPreviewInfo(std::function<void(const KavroCameraPreviewInfo&)> hook)
{
    m_service.setOnPreviewInfo(std::move(hook));
}

KavroRouterCameraService::TransportCompletion KavroRouterCameraServiceAdapter::localPreviewTransportCompletion() const
{
    // The tap belongs to the service's local capture, not to this adapter or
    // the router, and serialises its completions itself.
    MacLowBandwidthPreview& tap = m_service.local().driver().preview();
    // The tap is captured by reference, so the returned completion is usable only while the
    // service's local capture exists. Each call reports the frame's stream ID and sequence
    // together with whether the frame was delivered.
    return [&tap](const VrelV2H264PreviewFrame& frame, bool delivered) {
        tap.completeTransport(frame.streamID, frame.sequence, delivered);
    };
}

std::optional<VrelV2CameraCapabilities> KavroRouterCameraServiceAdapter::capabilities() const
{
    return m_service.capabilities();
}

std::optional<VrelV2CaptureControls> KavroRouterCameraServiceAdapter::captureControls() const
{
    return m_service.captureControls();
}

QList<KavroSonySettingSnapshot> KavroRouterCameraServiceAdapter::sonySettings() const
{
    return m_service.sonySettings();
}

QString KavroRouterCameraServiceAdapter::deviceLabel() const
{
    return m_service.deviceLabel();
}

bool KavroRouterCameraServiceAdapter::sourceIsSony() const
{
    // True only for the Sony source; every other source of the service gives false.
    return m_service.source() == KavroCameraService::Source::sony;
}

KavroRecordingOrientation KavroRouterCameraServiceAdapter::orientation() const
{
    return m_service.orientation();
}

std::optional<KavroCameraPreviewInfo> KavroRouterCameraServiceAdapter::previewInfo() const
{
    return m_service.previewInfo();
}

QString KavroRouterCameraServiceAdapter::status() const
{
    return m_service.status();
}

bool KavroRouterCameraServiceAdapter::isCaptureStopped() const
{
    return m_service.isCaptureStopped();
}

std::optional<QString> KavroRouterCameraServiceAdapter::pendingSonyObjectID() const
{
    // Taken from the pending record; when no capture is pending the answer is none.
    if (const auto& pending = m_service.pending())
        return pending->selectedSonyObjectID;
    return std::nullopt;
}

void KavroRouterLocalPreviewAdapter::setEnabled(bool enabled, const QString& codec)
{
    // The enabled flag and the codec go to the local preview unchanged.
    m_preview.setEnabled(enabled, codec);
}

} // namespace kavro
