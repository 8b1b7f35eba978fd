// Choosing a camera on another device: leaving the camera chosen before,
// taking up an outstanding capture of this camera from disk, the claim, the
// camera's state and the preview on the best codec the route carries.

#include "router/KavroCameraRouter.h"

#include <QtCore/QPointer>

namespace kavro {

QCoro::Task<void> KavroCameraRouterController::selectCamera(QString peer, QUuid project, bool wired)
{
    const QPointer<QObject> self(routerObject());
    const auto refuse = [this](const char* text) {
        m_error = QString::fromUtf8(text);
        publish();
    };
    if (m_controlsApplying || busy()) {
        refuse(kWaitBeforeSelectingText);
        co_return;
    }
    const bool sameCamera = m_selectedPeer == peer && m_selectedProject == project && m_selectedWired == wired;
    if (m_remoteCaptureID && !sameCamera) {
        refuse(kRecoverBeforeSelectingText);
        co_return;
    }
    if (!sameCamera) {
        const std::optional<QString> leftPeer = m_selectedPeer;
        const std::optional<QUuid> leftProject = m_selectedProject;
        const bool leftWired = m_selectedWired;
        QCoro::Task<void> leaving = leaveRemoteCamera();
        co_await leaving;
        if (!self)
            co_return;
        // Leaving gave the thread up: another selection may have moved on, or
        // a REC may have started a capture on the camera being left, which a
        // switch now would leave on a camera nobody reaches. (A change still
        // waiting on the old camera fails its own reply check; its hold on
        // `busy` is its own.)
        if (m_selectedPeer != leftPeer || m_selectedProject != leftProject || m_selectedWired != leftWired) {
            refuse(kWaitBeforeSelectingText);
            co_return;
        }
        if (m_remoteCaptureID) {
            refuse(kRecoverBeforeSelectingText);
            co_return;
        }
        m_selectedPeer = peer;
        m_selectedProject = project;
        m_selectedWired = wired;
        resetPreview();
        m_remotePreview.reset();
        m_remoteControls.reset();
        m_remoteCapabilities.reset();
        m_remoteSonySettings.clear();
        m_measuredPreviewFPS.reset();
        m_previewRateMeter.reset();
        m_receivedPreviewWidth.reset();
        m_receivedPreviewHeight.reset();
        m_previewDetail.reset();
        m_remoteOrientation.reset();
        m_remoteSupportsTakeReview = false;
        m_supportedRemoteOrientations.clear();
    }
    BusyHold hold(*this);
    m_error.reset();
    publish();
    publishPreview();
    restoreCaptureOfCamera(peer, project, wired);

    try {
        QCoro::Task<VrelV2PeerMessage> claiming =
            sendCameraRequest(VrelV2PeerMessage::Kind::claimCamera, std::nullopt, {}, kClaimCameraTimeout);
        co_await claiming;
        if (!self)
            co_return;
        QCoro::Task<VrelV2PeerMessage> asking = sendCameraRequest(VrelV2PeerMessage::Kind::cameraCapabilities,
                                                                  std::nullopt, {}, kCameraCapabilitiesTimeout);
        const VrelV2PeerMessage capabilities = co_await asking;
        if (!self)
            co_return;
        applyRemoteState(capabilities);

        const QString codec = routeCarriesH264Preview(peer, wired) ? QStringLiteral("h264") : QStringLiteral("jpeg");
        const auto previewOn = [codec](VrelV2PeerMessage& message) {
            message.previewEnabled = true;
            message.previewCodec = codec;
        };
        QCoro::Task<VrelV2PeerMessage> starting =
            sendCameraRequest(VrelV2PeerMessage::Kind::cameraPreview, std::nullopt, previewOn, kCameraPreviewTimeout);
        const VrelV2PeerMessage preview = co_await starting;
        if (!self)
            co_return;

        m_negotiatedRemoteCodec = preview.previewCodec.value_or(QStringLiteral("jpeg"));
        m_watchRouteActive = true;
        startFastPreview();
        if (codec == QStringLiteral("h264") && preview.previewCodec == QStringLiteral("jpeg")) {
            m_previewDetail = QString::fromUtf8(kJpegPreviewNoticeText);
            publishPreview();
        }
        m_status = m_remoteName + QString::fromUtf8(kConnectedSuffix);
        m_error.reset();
        hold.release();
    } catch (const std::exception& failure) {
        if (!self)
            co_return;
        // Nothing is undone: the camera stays selected, a capture taken up stays.
        m_error = failureText(failure);
        hold.release();
    }
}

bool KavroCameraRouterController::routeCarriesH264Preview(const QString& peer, bool wired) const
{
    if (wired)
        return m_wire.supportsH264Preview();
    for (const VrelLinkPeer& candidate : m_linkEngine.peers()) {
        if (candidate.id == peer && candidate.isAccountVerified)
            return candidate.supportsH264Preview;
    }
    return false;
}

void KavroCameraRouterController::selectCameraAgain()
{
    if (!m_selectedPeer || !m_selectedProject)
        return;
    // Detached: selection publishes its own outcome and never throws.
    selectCamera(*m_selectedPeer, *m_selectedProject, false);
}

} // namespace kavro
