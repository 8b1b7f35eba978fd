// The selected camera's live preview: JPEG pictures and H.264 frames from
// the coordinator's and the USB link's hooks, H.264 frames from the fast
// receiver on the camera's link session, the decoded frames' size and rate,
// and the throttled requests for a key frame.
//
// Everything here runs on the main thread except the fast receiver's frame
// step (on the session's I/O queue) and the decoder's callbacks (on its own
// queue): those touch only the decoder and the frame store and reach the
// router through queued calls that compare the preview generation there.

#include "router/KavroCameraRouter.h"

#include "base/Clock.h"
#include "preview/KavroH264PreviewDecoder.h"
#include "preview/KavroLinkPreviewRelay.h"
#include "preview/KavroPreviewPolicy.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <algorithm>

namespace kavro {

namespace {

bool isFullHD(int width, int height)
{
    return std::max(width, height) >= 1920 && std::min(width, height) >= 1080;
}

QString previewText(const char* fullHD, const char* limited, int width, int height)
{
    return QString::fromUtf8(isFullHD(width, height) ? fullHD : limited).arg(width).arg(height);
}

} // namespace

bool KavroCameraRouterController::isDecodableH264Preview(const VrelV2H264PreviewFrame& frame)
{
    return frame.isValid() && frame.width <= kMaximumH264PreviewSide && frame.height <= kMaximumH264PreviewSide;
}

void KavroCameraRouterController::receiveRemotePreview(const QUuid& projectID, const QByteArray& jpeg, const QString& peerID)
{
    if (m_selectedProject != projectID || m_selectedPeer != peerID)
        return;
    const std::optional<KavroPreviewPolicy::Dimensions> size = KavroPreviewPolicy::jpegDimensions(jpeg);
    if (!size)
        return;
    // The camera went from H.264 back to JPEG: the decoded picture goes first.
    if (m_previewFrames->sample())
        resetPreview();
    m_receivedPreviewWidth = size->width;
    m_receivedPreviewHeight = size->height;
    m_previewDetail = previewText(kFullHDPreviewText, kLimitedPreviewText, size->width, size->height);
    if (const std::optional<double> rate = m_previewRateMeter.record(m_clock.uptime()))
        m_measuredPreviewFPS = rate;
    m_remotePreview = jpeg;
    m_lastPreviewFrameAt = m_clock.uptime();
    publishPreview();
}

void KavroCameraRouterController::receiveRemoteH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
                                                 const QString& peerID)
{
    if (m_selectedProject != projectID || m_selectedPeer != peerID)
        return;
    if (m_coordinator.role() != KavroDeviceRole::control || !isDecodableH264Preview(frame))
        return;
    m_h264Decoder->decode(frame, m_previewGeneration);
}

void KavroCameraRouterController::remoteKeyframeNeeded(const QUuid& projectID, const QString& peerID)
{
    if (m_selectedProject == projectID && m_selectedPeer == peerID)
        requestKeyframe();
}

void KavroCameraRouterController::startFastPreview()
{
    if (m_fastPreviewReceiver) {
        m_fastPreviewReceiver->deactivate();
        m_fastPreviewReceiver.reset();
    }
    if (m_negotiatedRemoteCodec != QStringLiteral("h264") || m_selectedWired
        || m_coordinator.role() != KavroDeviceRole::control || !m_selectedPeer || !m_selectedProject)
        return;
    const std::optional<KavroRouterLinkEngine::VerifiedSession> session = m_linkEngine.verifiedSession(*m_selectedPeer);
    if (!session || !session->supportsSessionControl || !session->supportsH264Preview || !session->previewRelay)
        return;

    // The steps run on the session's queue. The router deactivates the
    // receiver (which waits for a step in progress) before it lets go of it
    // and before it destroys the decoder, so both pointers are alive whenever
    // a step runs.
    const QUuid generation = m_previewGeneration;
    KavroH264PreviewDecoder* decoder = m_h264Decoder.get();
    QObject* router = routerObject();
    KavroCameraRouterController* side = this;
    m_fastPreviewReceiver = session->previewRelay->makeReceiver(
        *m_selectedProject,
        [decoder, generation](const VrelV2H264PreviewFrame& frame) {
            if (isDecodableH264Preview(frame))
                decoder->decode(frame, generation);
        },
        [router, side, generation] {
            QMetaObject::invokeMethod(
                router,
                [self = QPointer<QObject>(router), side, generation] {
                    if (self && side->m_previewGeneration == generation)
                        side->requestKeyframe();
                },
                Qt::QueuedConnection);
        });
}

void KavroCameraRouterController::requestKeyframe()
{
    const double now = m_clock.uptime();
    if (!m_selectedPeer || !m_selectedProject)
        return;
    if (now - m_lastKeyframeRequestAt < kKeyframeRequestInterval)
        return;
    m_lastKeyframeRequestAt = now;
    // Detached: the task ignores its own answer and failure.
    sendKeyframeRequest();
}

QCoro::Task<void> KavroCameraRouterController::sendKeyframeRequest()
{
    try {
        const auto configure = [](VrelV2PeerMessage& message) { message.previewKeyframeRequested = true; };
        QCoro::Task<VrelV2PeerMessage> asking =
            sendCameraRequest(VrelV2PeerMessage::Kind::cameraPreview, std::nullopt, configure, kCameraPreviewTimeout);
        co_await asking;
    } catch (...) {
    }
}

void KavroCameraRouterController::updatePreviewDetail(const KavroCameraPreviewFrames::Metadata& metadata)
{
    if (metadata.generation != m_previewGeneration || !m_selectedPeer || !m_selectedProject
        || m_coordinator.role() != KavroDeviceRole::control)
        return;
    if (m_receivedPreviewWidth != metadata.width)
        m_receivedPreviewWidth = metadata.width;
    if (m_receivedPreviewHeight != metadata.height)
        m_receivedPreviewHeight = metadata.height;
    const QString detail =
        previewText(kFullHDH264PreviewText, kLimitedH264PreviewText, metadata.width, metadata.height);
    if (m_previewDetail != detail)
        m_previewDetail = detail;
    if (metadata.fps)
        m_measuredPreviewFPS = metadata.fps;
    m_lastPreviewFrameAt = metadata.lastFrameAt;
    m_remotePreview.reset();
    publishPreview();
}

bool KavroCameraRouterController::takeControllerPreviewNotice(const VrelV2PeerMessage& request, const QString& peerID)
{
    if (m_coordinator.role() != KavroDeviceRole::control || request.kind != VrelV2PeerMessage::Kind::cameraPreview
        || request.previewEnabled || !request.previewDetail || !request.isValid())
        return false;
    if (m_selectedPeer != peerID || m_selectedProject != request.projectID)
        return false;
    const std::optional<VrelV2AccountSession> session = m_account.session();
    if (!session || session->deviceID != request.controllerID)
        return false;
    m_previewDetail = request.previewDetail;
    if (!request.previewWidth) {
        resetPreview();
        m_remotePreview.reset();
        m_receivedPreviewWidth.reset();
        m_receivedPreviewHeight.reset();
        m_measuredPreviewFPS.reset();
        m_previewRateMeter.reset();
    }
    publishPreview();
    return true;
}

} // namespace kavro
