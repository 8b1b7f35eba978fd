// The controller's mirror of the selected camera, written only from the
// camera's replies, and leaving a camera's preview behind.

#include "router/KavroCameraRouter.h"

#include "base/Json.h"
#include "preview/KavroLinkPreviewRelay.h"

#include <QtCore/QPointer>

namespace kavro {

void KavroCameraRouterController::applyRemoteState(const VrelV2PeerMessage& reply)
{
    m_remoteSupportsTakeReview = reply.supportsTakeReview.value_or(false);
    const QString source = reply.cameraSource.value_or(QStringLiteral("local"));
    if (source != m_remoteSource) {
        // Another source sends another stream: nothing of the old one stays.
        resetPreview();
        m_remotePreview.reset();
        startFastPreview();
    }
    m_remoteControls = reply.controls;
    m_remoteCapabilities = reply.camera;
    m_remoteSonySettings = reply.sonySettings.value_or(QList<KavroSonySettingSnapshot>());
    m_remoteSource = source;
    m_remoteName = reply.cameraSourceName.value_or(QString::fromUtf8(kDefaultRemoteName));
    // A camera names its own camera "This device" when it knows no better;
    // on this side that is the other device, known by its own name.
    if (source == QLatin1String("local") && m_remoteName == QLatin1String(kCameraOwnSourceName) && m_selectedPeer) {
        if (const std::optional<VrelLinkPeer> peer = verifiedLinkPeer(*m_selectedPeer, false);
            peer && !peer->name.isEmpty())
            m_remoteName = peer->name;
    }
    m_remoteOrientation.reset();
    if (reply.recordingOrientation)
        m_remoteOrientation = fromRawValue<KavroRecordingOrientation>(*reply.recordingOrientation);
    m_supportedRemoteOrientations.clear();
    for (const QString& name : reply.supportedRecordingOrientations.value_or(QStringList())) {
        if (const std::optional<KavroRecordingOrientation> orientation = fromRawValue<KavroRecordingOrientation>(name))
            m_supportedRemoteOrientations.append(*orientation);
    }
    m_previewDetail = reply.previewDetail;
    publish();
    publishPreview();
}

QCoro::Task<void> KavroCameraRouterController::leaveRemoteCamera()
{
    const QPointer<QObject> self(routerObject());
    m_watchRouteActive = false;
    if (m_fastPreviewReceiver) {
        m_fastPreviewReceiver->deactivate();
        m_fastPreviewReceiver.reset();
    }
    m_negotiatedRemoteCodec = QStringLiteral("jpeg");
    publish();
    if (m_selectedPeer) {
        try {
            const auto configure = [](VrelV2PeerMessage& message) { message.previewEnabled = false; };
            QCoro::Task<VrelV2PeerMessage> stopping = sendCameraRequest(
                VrelV2PeerMessage::Kind::cameraPreview, std::nullopt, configure, kCameraPreviewTimeout);
            co_await stopping;
        } catch (...) {
            // The preview is let go here whether or not the camera answered.
        }
        if (!self)
            co_return;
    }
    m_remotePreview.reset();
    resetPreview();
    m_measuredPreviewFPS.reset();
    m_previewRateMeter.reset();
    m_receivedPreviewWidth.reset();
    m_receivedPreviewHeight.reset();
    publish();
    publishPreview();
}

} // namespace kavro
