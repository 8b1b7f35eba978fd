// The router object: the core and both sides built and torn down, activation,
// the hooks that lead to each side, a camera peer leaving, and the Watch
// route the coordinator asks about.

#include "router/KavroCameraRouter.h"

#include "base/Clock.h"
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
    : KavroCameraRouterCore(collaborators, std::move(options))
    , QObject(parent)
{
    attach();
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

// ---- queries --------------------------------------------------------------------------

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
