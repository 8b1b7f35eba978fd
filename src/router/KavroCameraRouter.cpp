#include "router/KavroCameraRouter.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Error.h"
#include "base/Files.h"
#include "preview/KavroH264PreviewDecoder.h"
#include "preview/KavroLinkPreviewRelay.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <algorithm>

namespace kavro {

namespace {
QCoro::Task<void> nothingToDo()
{
    co_return;
}
} // namespace

KavroCameraRouter::KavroCameraRouter(KavroCameraRouterCollaborators collaborators, KavroCameraRouterOptions options,
                                     QObject* parent)
    : QObject(parent)
    , m_account(collaborators.account)
    , m_coordinator(collaborators.coordinator)
    , m_linkEngine(collaborators.linkEngine)
    , m_localPreview(collaborators.localPreview)
    , m_clock(collaborators.clock)
    , m_options(std::move(options))
    , m_previewFrames(KavroCameraPreviewFrames::create())
    , m_h264Decoder(std::make_unique<KavroH264PreviewDecoder>(m_options.decompressors))
    , m_previewGeneration(QUuid::createUuid())
    , m_leaseWriter(std::make_unique<SerialQueue>(QStringLiteral("camera lease writer")))
    , m_service(collaborators.service)
    , m_wire(collaborators.wire)
    , m_localTransportCompletion(m_service.localPreviewTransportCompletion())
{
    // The connections carry the router as context: none outlives it.
    m_collectionProgressSubscription =
        connect(&m_linkEngine, &KavroRouterLinkEngine::changed, this, &KavroCameraRouter::observeLinkFileProgress);
    m_wiredCollectionProgressSubscription =
        connect(&m_wire, &KavroRouterWiredLink::changed, this, &KavroCameraRouter::observeWiredTransferProgress);

    m_previewFrames->reset(m_previewGeneration);
    m_h264Decoder->reset(m_previewGeneration);
    // The decoder calls these on its own queue. Its destructor waits for the
    // work in progress and the router destroys it first, so `this` is alive
    // whenever they run; they touch only the frame store and post the rest.
    m_h264Decoder->onFrame = [this](const KavroDecodedPreviewSample& sample, const QUuid& generation) {
        observePreviewMetadata(sample, generation);
    };
    m_h264Decoder->onFailure = [this](const QString& text, const QUuid& generation) {
        QMetaObject::invokeMethod(
            this,
            [this, text, generation] {
                if (generation != m_previewGeneration)
                    return;
                m_previewDetail = text;
                publishPreview();
                requestKeyframe();
            },
            Qt::QueuedConnection);
    };
}

KavroCameraRouter::BusyHold::BusyHold(KavroCameraRouter& router)
    : m_router(&router)
{
    ++router.m_busyHolds;
}

void KavroCameraRouter::BusyHold::release()
{
    if (!m_held)
        return;
    m_held = false;
    if (m_router) {
        --m_router->m_busyHolds;
        m_router->publish();
    }
}

QString KavroCameraRouter::failureText(const std::exception& failure)
{
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->message();
    return QString::fromUtf8(failure.what());
}

bool KavroCameraRouter::acceptsReceipt(const VrelV2OriginalReceipt& receipt, const QString& cameraID,
                                       const QUuid& captureID)
{
    return receipt.captureID == captureID && receipt.sourceDeviceID == cameraID && receipt.bytes >= 1
        && receipt.sha256 && isLowercaseSHA256Hex(*receipt.sha256);
}

KavroCameraRouter::~KavroCameraRouter()
{
    // The fast receiver's steps use the decoder and post to the router from
    // the session's queue; deactivating waits for a step in progress.
    if (m_fastPreviewReceiver)
        m_fastPreviewReceiver->deactivate();
    m_h264Decoder.reset();
    // The camera service outlives the router. Without a receiver it releases
    // each H.264 frame itself, so its encoder is never left holding one.
    m_service.setOnPreview({});
    m_service.setOnH264Preview({});
    m_service.setOnPreviewInfo({});
    // A hand-over still sending over USB stops at its next chunk.
    m_commandCancellation.cancel();
    // A lease write in progress ends; one not begun is dropped with the commands awaiting it.
    m_leaseWriter->shutdown();
}

void KavroCameraRouter::observePreviewMetadata(const KavroDecodedPreviewSample& sample, const QUuid& generation)
{
    const double now = m_clock.uptime();
    const std::optional<KavroCameraPreviewFrames::Metadata> metadata =
        m_previewFrames->publish(std::make_shared<const KavroDecodedPreviewSample>(sample), generation, now);
    if (!metadata)
        return;
    QMetaObject::invokeMethod(
        this, [this, metadata = *metadata] { updatePreviewDetail(metadata); }, Qt::QueuedConnection);
}

std::optional<QString> KavroCameraRouter::signedInAccountID() const
{
    if (const std::optional<VrelV2AccountSession> session = m_account.session())
        return session->accountID;
    return std::nullopt;
}

void KavroCameraRouter::setStatus(const QString& status)
{
    m_status = status;
    publish();
}

void KavroCameraRouter::setError(const QString& error)
{
    m_error = error;
    publish();
}

// ---- progress of the original being collected ------------------------------------

void KavroCameraRouter::observeLinkFileProgress()
{
    applyTransferProgress(m_linkEngine.fileProgress(), false);
}

void KavroCameraRouter::observeWiredTransferProgress()
{
    applyTransferProgress(m_wire.originalTransferProgress(), true);
}

void KavroCameraRouter::applyTransferProgress(const std::optional<VrelLinkFileProgress>& file, bool wired)
{
    if (!file || !m_originalCollectionProgress)
        return;
    const KavroOriginalCollectionProgress& progress = *m_originalCollectionProgress;
    const std::optional<QString> account = signedInAccountID();
    if (!account || *account != progress.accountID)
        return;
    if (!m_selectedProject || progress.projectID != *m_selectedProject || progress.captureID != m_remoteCaptureID
        || progress.peerID != m_selectedPeer)
        return;
    if (m_selectedWired != wired)
        return;
    std::optional<KavroOriginalCollectionProgress> merged = progress.applyingFileProgress(*file);
    if (!merged || merged == m_originalCollectionProgress)
        return;
    m_originalCollectionProgress = std::move(merged);
    publish();
}

// ---- activation ---------------------------------------------------------------------

QCoro::Task<void> KavroCameraRouter::activate()
{
    const QPointer<KavroCameraRouter> self(this);
    reloadForAccount();
    installHooks();
    restoreLeaseAtActivation();
    QCoro::Task<void> refreshing = m_service.refresh();
    co_await refreshing;
    if (!self)
        co_return;
    QCoro::Task<void> starting = m_wire.start();
    co_await starting;
}

void KavroCameraRouter::installHooks()
{
    const QPointer<KavroCameraRouter> self(this);

    KavroRouterCoordinator::CameraHooks hooks;
    hooks.onCameraPeerDisconnected = [self](const QString& peerID) {
        if (self)
            self->cameraPeerDisconnected(peerID);
    };
    hooks.onCameraMessage = [self](VrelV2PeerMessage message, QString peerID) -> QCoro::Task<void> {
        if (!self)
            return nothingToDo();
        return self->handleCoordinatorCameraMessage(std::move(message), std::move(peerID));
    };
    hooks.onCameraPreview = [self](const QUuid& projectID, const QByteArray& jpeg, const QString& peerID) {
        if (self)
            self->receiveRemotePreview(projectID, jpeg, peerID);
    };
    hooks.onCameraH264Preview = [self](const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
                                       const QString& peerID) {
        if (self)
            self->receiveRemoteH264Preview(projectID, frame, peerID);
    };
    hooks.onCameraH264KeyframeNeeded = [self](const QUuid& projectID, const QString& peerID) {
        if (self)
            self->remoteKeyframeNeeded(projectID, peerID);
    };
    hooks.onCameraPeerConnected = [self](const QString& peerID) {
        if (self)
            self->cameraPeerConnected(peerID);
    };
    m_coordinator.installCameraHooks(std::move(hooks));

    KavroRouterWiredLink::Hooks wired;
    wired.onPacket = [self](VrelV2PeerMessage message, QString peerID) -> QCoro::Task<void> {
        if (!self)
            return nothingToDo();
        return self->handleWiredCameraPacket(std::move(message), std::move(peerID));
    };
    wired.onPreview = [self](const QUuid& projectID, const QByteArray& jpeg, const QString& peerID) {
        if (self)
            self->receiveRemotePreview(projectID, jpeg, peerID);
    };
    wired.onH264Preview = [self](const QUuid& projectID, const VrelV2H264PreviewFrame& frame, const QString& peerID) {
        if (self)
            self->receiveRemoteH264Preview(projectID, frame, peerID);
    };
    m_wire.installHooks(std::move(wired));

    m_service.setOnPreview([self](const QByteArray& jpeg) {
        if (self)
            self->sendLocalPreview(jpeg);
    });
    m_service.setOnPreviewInfo([self](const KavroCameraPreviewInfo& info) {
        if (self)
            self->sendPreviewInfo(info);
    });
    m_service.setOnH264Preview([self](const VrelV2H264PreviewFrame& frame) {
        if (self)
            self->sendLocalH264Preview(frame);
    });
}

void KavroCameraRouter::restoreLeaseAtActivation()
{
    const std::optional<QString> account = signedInAccountID();
    if (m_lease ? (account && m_lease->accountID == *account) : !account)
        return;
    std::optional<Lease> lease;
    try {
        lease = Lease::decodeFile(readSmallFile(leaseURL(), kMaximumLeaseBytes));
    } catch (const Error&) {
        lease.reset();
    }
    if (!account || (lease && lease->accountID != *account))
        lease.reset();
    m_lease = std::move(lease);
}

// ---- peers coming and going -----------------------------------------------------------

void KavroCameraRouter::cameraPeerDisconnected(const QString& peerID)
{
    if (m_selectedPeer && *m_selectedPeer == peerID) {
        // Only the preview goes: the selection and the capture in flight stay
        // for Stop / Recover and collection when the camera returns.
        m_watchRouteActive = false;
        resetPreview();
        m_remotePreview.reset();
        m_measuredPreviewFPS.reset();
        m_receivedPreviewWidth.reset();
        m_receivedPreviewHeight.reset();
        m_previewRateMeter.reset();
        m_status = QString::fromUtf8(kCameraDisconnectedText);
        publish();
        publishPreview();
    }
    if (m_previewSubscription && m_previewSubscription->controllerID == peerID)
        stopServingPreview();
}

void KavroCameraRouter::stopServingPreview()
{
    stopFastPreviewSender();
    m_previewSubscription.reset();
    m_localPreview.setEnabled(false, QStringLiteral("h264"));
}

void KavroCameraRouter::cameraPeerConnected(const QString& peerID)
{
    if (!m_selectedPeer || *m_selectedPeer != peerID || m_selectedWired || busy() || !m_selectedProject)
        return;
    // Allowed during a capture: the capture identity is restored with the selection.
    const QPointer<KavroCameraRouter> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->selectCameraAgain();
        },
        Qt::QueuedConnection);
}

void KavroCameraRouter::resetPreview()
{
    if (m_fastPreviewReceiver) {
        m_fastPreviewReceiver->deactivate();
        m_fastPreviewReceiver.reset();
    }
    m_previewGeneration = QUuid::createUuid();
    m_previewFrames->reset(m_previewGeneration);
    m_h264Decoder->reset(m_previewGeneration);
    m_measuredPreviewFPS.reset();
    m_previewRateMeter.reset();
    m_lastPreviewFrameAt.reset();
    m_lastKeyframeRequestAt = 0;
    publishPreview();
}

// ---- queries --------------------------------------------------------------------------

std::optional<QUuid> KavroCameraRouter::remoteCaptureProjectID() const
{
    if (!m_remoteCaptureID)
        return std::nullopt;
    return m_selectedProject;
}

std::optional<QString> KavroCameraRouter::remoteCaptureCameraID() const
{
    if (!m_remoteCaptureID || !m_selectedPeer)
        return std::nullopt;
    return (m_selectedWired ? QStringLiteral("usb:") : QStringLiteral("peer:")) + *m_selectedPeer;
}

std::optional<KavroWatchCameraRoute> KavroCameraRouter::currentWatchCameraRoute() const
{
    const std::optional<VrelV2AccountSession> session = m_account.session();
    if (!session || !session->isValid(m_clock.now()) || m_account.isDeletingAccount()
        || m_activeAccountID != session->accountID)
        return std::nullopt;
    switch (m_coordinator.role()) {
    case KavroDeviceRole::camera: {
        if (!m_lease || m_lease->accountID != session->accountID || !m_previewSubscription
            || m_previewSubscription->controllerID != m_lease->peerID
            || m_previewSubscription->projectID != m_lease->projectID)
            return std::nullopt;
        const QList<VrelLinkPeer> peers = m_coordinator.sessionPeers();
        const bool controllerConnected = std::any_of(peers.begin(), peers.end(), [this](const VrelLinkPeer& peer) {
            return peer.id == m_lease->peerID && peer.role == VrelLinkRole::vrel;
        });
        if (!controllerConnected)
            return std::nullopt;
        return KavroWatchCameraRoute{session->accountID, m_lease->projectID, m_lease->peerID, session->deviceID,
                                     m_service.pendingCaptureID()};
    }
    case KavroDeviceRole::control: {
        if (!m_watchRouteActive || !m_selectedPeer || !m_selectedProject)
            return std::nullopt;
        const QList<VrelLinkPeer> peers = m_coordinator.cameraPeers();
        const bool cameraConnected = std::any_of(peers.begin(), peers.end(),
                                                 [this](const VrelLinkPeer& peer) { return peer.id == *m_selectedPeer; });
        if (!cameraConnected)
            return std::nullopt;
        return KavroWatchCameraRoute{session->accountID, *m_selectedProject, session->deviceID, *m_selectedPeer,
                                     m_remoteCaptureID};
    }
    case KavroDeviceRole::teleprompter:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace kavro
