// The controller side's construction, its connection to the router object,
// the busy hold, the merge of the transports' progress into the collection's,
// a returning camera and the preview reset, and the capture queries.

#include "router/KavroCameraRouterController.h"

#include "base/Clock.h"
#include "base/Crypto.h"
#include "preview/KavroH264PreviewDecoder.h"
#include "preview/KavroLinkPreviewRelay.h"

#include <QtCore/QMetaObject>

namespace kavro {

KavroCameraRouterController::KavroCameraRouterController()
    : m_previewFrames(KavroCameraPreviewFrames::create())
    , m_h264Decoder(std::make_unique<KavroH264PreviewDecoder>(m_options.decompressors))
    , m_previewGeneration(QUuid::createUuid())
{
    // The frame store and the decoder start on the same generation, so frames the decoder tags
    // with it are accepted by the store; resetPreview() repeats this pairing with a new
    // generation.
    m_previewFrames->reset(m_previewGeneration);
    m_h264Decoder->reset(m_previewGeneration);
}

KavroCameraRouterController::~KavroCameraRouterController() = default;

void KavroCameraRouterController::attach()
{
    // Passing the router object as the context of each connection disconnects the lambdas when the
    // router is destroyed, so they never run on a dead side.
    QObject* router = routerObject();
    // The connections carry the router as context: none outlives it.
    m_collectionProgressSubscription = QObject::connect(&m_linkEngine, &KavroRouterLinkEngine::changed, router,
                                                        [this] { observeLinkFileProgress(); });
    // Wired progress goes through the same merge as nearby-link progress, flagged `wired` so that
    // applyTransferProgress can tell the two routes apart.
    m_wiredCollectionProgressSubscription = QObject::connect(&m_wire, &KavroRouterWiredLink::changed, router,
                                                             [this] { observeWiredTransferProgress(); });

    // The decoder calls these on its own queue. Its destructor waits for the
    // work in progress and the router destroys it first, so `this` is alive
    // whenever they run; they touch only the frame store and post the rest.
    m_h264Decoder->onFrame = [this](const KavroDecodedPreviewSample& sample, const QUuid& generation) {
        // This runs on the decoder's queue, not the main thread: it touches only the frame store
        // and posts the rest.
        observePreviewMetadata(sample, generation);
    };
    m_h264Decoder->onFailure = [this, router](const QString& text, const QUuid& generation) {
        // A failure is handled on the router's thread, where the preview fields may be written.
        QMetaObject::invokeMethod(
            router,
            [this, text, generation] {
                // A failure from a generation that resetPreview() has since replaced is dropped,
                // so a stale error never overwrites the new preview's detail or asks for a key
                // frame.
                if (generation != m_previewGeneration)
                    return;
                m_previewDetail = text;
                publishPreview();
                requestKeyframe();
            },
            Qt::QueuedConnection);
    };
}

KavroCameraRouterController::BusyHold::BusyHold(KavroCameraRouterController& side)
    : m_router(side.routerObject())
    , m_side(&side)
{
    // Each hold adds one, so busy() stays true until every hold is released.
    ++side.m_busyHolds;
}

void KavroCameraRouterController::BusyHold::release()
{
    // The flag makes release() run once: an explicit release() followed by the destructor
    // decrements the count only one time.
    if (!m_held)
        return;
    m_held = false;
    // When the router object is gone, the count and publish() are not touched at all.
    if (m_router) {
        --m_side->m_busyHolds;
        m_side->publish();
    }
}

bool KavroCameraRouterController::acceptsReceipt(const VrelV2OriginalReceipt& receipt, const QString& cameraID,
                                       const QUuid& captureID)
{
    // For example, a receipt of 0 bytes, one without a SHA-256, or one whose digest has upper-case
    // letters is refused.
    return receipt.captureID == captureID && receipt.sourceDeviceID == cameraID && receipt.bytes >= 1
        && receipt.sha256 && isLowercaseSHA256Hex(*receipt.sha256);
}

void KavroCameraRouterController::observePreviewMetadata(const KavroDecodedPreviewSample& sample, const QUuid& generation)
{
    const double now = m_clock.uptime();
    const std::optional<KavroCameraPreviewFrames::Metadata> metadata =
        m_previewFrames->publish(std::make_shared<const KavroDecodedPreviewSample>(sample), generation, now);
    if (!metadata)
        return;
    QMetaObject::invokeMethod(
        routerObject(), [this, metadata = *metadata] { updatePreviewDetail(metadata); }, Qt::QueuedConnection);
}

// ---- progress of the original being collected ------------------------------------

void KavroCameraRouterController::observeLinkFileProgress()
{
    applyTransferProgress(m_linkEngine.fileProgress(), false);
}

void KavroCameraRouterController::observeWiredTransferProgress()
{
    applyTransferProgress(m_wire.originalTransferProgress(), true);
}

void KavroCameraRouterController::applyTransferProgress(const std::optional<VrelLinkFileProgress>& file, bool wired)
{
    // Progress is ignored when a transport has none or no collection is in flight.
    if (!file || !m_originalCollectionProgress)
        return;
    const KavroOriginalCollectionProgress& progress = *m_originalCollectionProgress;
    const std::optional<QString> account = signedInAccountID();
    // Progress from an earlier sign-in or another account is never merged.
    if (!account || *account != progress.accountID)
        return;
    // The progress must still match the selected project, the outstanding capture and the selected
    // camera.
    if (!m_selectedProject || progress.projectID != *m_selectedProject || progress.captureID != m_remoteCaptureID
        || progress.peerID != m_selectedPeer)
        return;
    // Only the selected route counts: with a USB camera selected, nearby-link progress is ignored,
    // and the reverse.
    if (m_selectedWired != wired)
        return;
    std::optional<KavroOriginalCollectionProgress> merged = progress.applyingFileProgress(*file);
    // An unchanged result does not publish, so repeated identical progress emits nothing.
    if (!merged || merged == m_originalCollectionProgress)
        return;
    m_originalCollectionProgress = std::move(merged);
    publish();
}

// ---- a camera returning, the preview reset ----------------------------------------

void KavroCameraRouterController::cameraPeerConnected(const QString& peerID)
{
    // Only the selected network camera is taken up again, and only when no operation holds the
    // router and a project is selected.
    if (!m_selectedPeer || *m_selectedPeer != peerID || m_selectedWired || busy() || !m_selectedProject)
        return;
    // Allowed during a capture: the capture identity is restored with the selection.
    const QPointer<QObject> self(routerObject());
    // The call is queued, and the QPointer skips it if the router is destroyed before the queue
    // runs it.
    QMetaObject::invokeMethod(
        routerObject(),
        [self, this] {
            if (self)
                selectCameraAgain();
        },
        Qt::QueuedConnection);
}

void KavroCameraRouterController::resetPreview()
{
    if (m_fastPreviewReceiver) {
        // The old receiver is deactivated before it is dropped, so it stops delivering frames.
        m_fastPreviewReceiver->deactivate();
        m_fastPreviewReceiver.reset();
    }
    // A new generation makes frames and failures still in flight for the old one stale.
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

std::optional<QUuid> KavroCameraRouterController::remoteCaptureProjectID() const
{
    // Without an outstanding capture there is no project to report, even while one is selected.
    if (!m_remoteCaptureID)
        return std::nullopt;
    return m_selectedProject;
}

std::optional<QString> KavroCameraRouterController::remoteCaptureCameraID() const
{
    if (!m_remoteCaptureID || !m_selectedPeer)
        return std::nullopt;
    // For example, peer "cam1" selected over USB gives "usb:cam1"; over the nearby link it gives
    // "peer:cam1".
    return (m_selectedWired ? QStringLiteral("usb:") : QStringLiteral("peer:")) + *m_selectedPeer;
}

} // namespace kavro
