/*
 * Builds the camera service's three controllers and wires their change signals and preview
 * callbacks into the service, then keeps the published original-collection progress of the pending
 * capture in step with the Sony session's import progress. Each method that alters published state
 * stores the new value and emits changed(). Once beginCollection has set a progress, updates reach
 * it only for the account, project and capture it was begun for, and the Sony fold lets byte
 * counts and phases move only forward. The destructor removes every callback and connection from
 * the controllers before they are destroyed.
 */
#include "camera/KavroCameraService.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "camera/KavroAccountSettingsKey.h"
#include "platform/CameraBackend.h"
#include "platform/CapturePermissions.h"
#include "platform/SettingsStore.h"
#include "platform/UsbPtpDevice.h"
#include "sony/SonySleeper.h"

#include <QtCore/QPointer>

namespace kavro {

SonySessionConfiguration KavroCameraService::defaultSonyConfiguration()
{
    // A fresh value on each call; the Options default member initializer takes it, so an Options
    // left unchanged gets exactly these settings.
    SonySessionConfiguration configuration;
    configuration.ptpPort = 15740;
    configuration.commandTimeout = 8.0;
    configuration.pairingTimeout = 90.0;
    configuration.stateConfirmationTimeout = 12.0;
    configuration.pollInterval = 1.0;
    configuration.maximumPacketBytes = 8'388'608;
    configuration.maximumDatasetBytes = 16'777'216;
    configuration.originalPieceBytes = std::nullopt;
    configuration.discoveryEnabled = true;
    return configuration;
}

QString KavroCameraService::orientationKey(const QString& accountID)
{
    // The account's orientation key: this prefix combined with the account ID by
    // accountSettingsKey.
    return camera_detail::accountSettingsKey(QStringLiteral("KavroVrel.cameraOrientation."), accountID);
}

QString KavroCameraService::rawValue(Source source)
{
    return kavro::rawValue(source);
}

KavroCameraService::KavroCameraService(VrelV2Account& account, SettingsStore& settings, const Clock& clock,
                                       std::shared_ptr<CameraBackend> cameraBackend,
                                       std::shared_ptr<CapturePermissions> permissions,
                                       std::unique_ptr<UsbPtpDeviceBrowser> usbDevices, Options options,
                                       QObject* parent)
    : QObject(parent)
    , m_account(account)
    , m_settings(settings)
    , m_clock(clock)
{
    // The cameras, in this order: the Sony session, the USB discovery, the
    // local camera.
    SonySleeper* sleeper = options.sonySleeper;
    // Without a sleeper in the options, the service owns a timer sleeper; the header declares it
    // before the session, so it is destroyed after the session that uses it.
    if (!sleeper) {
        m_ownedSonySleeper = std::make_unique<SonyTimerSleeper>();
        sleeper = m_ownedSonySleeper.get();
    }
    // Kept for the pauses between Sony listings, the same sleeper the session got.
    m_sleeper = sleeper;
    m_sony = std::make_unique<SonyCameraSession>(options.sonyConfiguration, m_settings, m_clock, *sleeper);
    m_sonyUSB = std::make_unique<SonyUSBDiscovery>(std::move(usbDevices));
    m_local = std::make_unique<MacCaptureController>(std::move(cameraBackend), std::move(permissions), m_account,
                                                     options.captureDriver, options.captureTimeouts);
    // Runs last because it connects to and reads from all three controllers, which must exist by
    // then.
    installHandlers();
}

KavroCameraService::KavroCameraService(VrelV2Account& account, SettingsStore& settings, const Clock& clock,
                                       std::shared_ptr<CameraBackend> cameraBackend,
                                       std::shared_ptr<CapturePermissions> permissions,
                                       std::unique_ptr<UsbPtpDeviceBrowser> usbDevices, QObject* parent)
    : KavroCameraService(account, settings, clock, std::move(cameraBackend), std::move(permissions),
                         std::move(usbDevices), Options{}, parent)
{
}

// Members are destroyed after this body but before the QObject base, which alone would cut the
// connections; without the disconnects below, a controller that emits during its own teardown
// would reach a half-destroyed service.
KavroCameraService::~KavroCameraService()
{
    // The handlers on the local camera refer to this object: take them away
    // before anything of the service is gone.
    m_local->setOnRemotePreview(nullptr);
    m_local->setOnRemoteH264Preview(nullptr);
    m_local->setOnH264Diagnostics(nullptr);
    m_local->setOnPreviewInfo(nullptr);
    disconnect(m_sony.get(), nullptr, this, nullptr);
    disconnect(m_sonyUSB.get(), nullptr, this, nullptr);
    disconnect(m_local.get(), nullptr, this, nullptr);
}

void KavroCameraService::installHandlers()
{
    // The controllers are the service's own and die with it; the connections
    // carry the service as context, so none outlives it.
    connect(m_local.get(), &MacCaptureController::changed, this, &KavroCameraService::changed);
    // Each controller's own change becomes the service's single changed(), so observers re-read
    // all state on any camera change.
    connect(m_sony.get(), &SonyCameraSession::changed, this, &KavroCameraService::changed);
    connect(m_sonyUSB.get(), &SonyUSBDiscovery::changed, this, &KavroCameraService::changed);

    // The callbacks live inside the local controller, which calls them outside Qt's connection
    // bookkeeping; each checks the QPointer before touching the service.
    const QPointer<KavroCameraService> self(this);
    m_local->setOnRemotePreview([self](const QByteArray& jpeg) {
        if (self && self->m_onPreview)
            self->m_onPreview(jpeg);
    });
    m_local->setOnRemoteH264Preview([self](const VrelV2H264PreviewFrame& frame) {
        if (self)
            self->handleLocalH264Frame(frame);
    });
    m_local->setOnH264Diagnostics([self](const KavroH264PreviewDiagnostics& diagnostics) {
        if (!self)
            return;
        self->m_h264PreviewDiagnostics = diagnostics;
        self->publish();
    });

    // The session has one change signal for all its state, so only a progress value different from
    // the last one folded is passed on.
    connect(m_sony.get(), &SonyCameraSession::changed, this, [this] {
        const std::optional<SonyOriginalTransferProgress>& progress = m_sony->originalTransferProgress();
        if (progress == m_lastSonyTransferProgress)
            return;
        m_lastSonyTransferProgress = progress;
        mapSonyTransferProgress(progress);
    });
    // Seeds the last value so the first signal compares against the current progress; with no
    // collection progress yet, the fold itself returns at once.
    m_lastSonyTransferProgress = m_sony->originalTransferProgress();
    mapSonyTransferProgress(m_lastSonyTransferProgress);

    m_local->setOnPreviewInfo([self](const KavroCameraPreviewInfo& info) {
        if (!self)
            return;
        // Published even when unchanged: a receiver that joined late learns
        // the preview's size from the next description.
        self->m_previewInfo = info;
        self->publish();
        // Checked again because publish() emits changed(), and a receiver may destroy the service
        // during that emission.
        if (self && self->m_onPreviewInfo)
            self->m_onPreviewInfo(info);
    });
}

void KavroCameraService::handleLocalH264Frame(const VrelV2H264PreviewFrame& frame)
{
    if (m_source == Source::local && m_onH264Preview) {
        // The receiver reports the frame's transport completion.
        m_onH264Preview(frame);
        return;
    }
    // Nobody takes the frame: release the encoder's one frame in flight at
    // once, so that the next picture is admitted (as a key frame).
    m_local->driver().preview().completeTransport(frame.streamID, frame.sequence, false);
}

std::optional<QString> KavroCameraService::signedInAccount() const
{
    // Empty when no session exists, which every guard below treats as signed out.
    if (const auto& session = m_account.session())
        return session->accountID;
    return std::nullopt;
}

std::optional<QUuid> KavroCameraService::pendingCaptureID() const
{
    // A pending record wins over a capture still being prepared.
    if (m_pending)
        return m_pending->captureID;
    return m_preparingCaptureID;
}

bool KavroCameraService::isCaptureStopped() const
{
    return m_pending && m_pending->stoppedAt.has_value();
}

void KavroCameraService::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    publish();
}

bool KavroCameraService::isBusy() const
{
    // Busy whenever a take is anywhere but ready or any of the four settings operations is
    // running.
    return m_phase != Phase::ready || m_orientationChanging || m_controlsApplying || m_preferencesRestoring
        || m_formatChanging;
}

void KavroCameraService::beginCollection(const Pending& record, const QUuid& projectID,
                                         KavroOriginalCollectionProgress::Phase phase)
{
    KavroOriginalCollectionProgress operation;
    // A new operation identity each time, so a receiver can tell a restarted collection from one
    // continued; byte counts and detail start from the struct's defaults.
    operation.operationID = QUuid::createUuid();
    operation.accountID = record.accountID;
    operation.projectID = projectID;
    operation.captureID = record.captureID;
    operation.phase = phase;
    m_originalCollectionProgress = operation;
    publish();
}

void KavroCameraService::publishCollectionProgress(KavroOriginalCollectionProgress::Phase phase,
                                                   const Pending& pending, const std::optional<QString>& detail)
{
    // Every check must pass or the call does nothing: a progress exists, it belongs to the pending
    // record's account, that account is still signed in, and project and capture both match.
    if (!m_originalCollectionProgress)
        return;
    const KavroOriginalCollectionProgress& current = *m_originalCollectionProgress;
    if (current.accountID != pending.accountID)
        return;
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != current.accountID)
        return;
    if (!pending.projectID || current.projectID != *pending.projectID)
        return;
    if (current.captureID != pending.captureID)
        return;
    KavroOriginalCollectionProgress next = current;
    next.phase = phase;
    next.detail = detail;
    m_originalCollectionProgress = next;
    publish();
}

void KavroCameraService::mapSonyTransferProgress(const std::optional<SonyOriginalTransferProgress>& progress)
{
    using CollectionPhase = KavroOriginalCollectionProgress::Phase;
    // Needs both an incoming value and a collection in progress, and the pending capture must be a
    // Sony take of the same account, project and capture.
    if (!progress || !m_originalCollectionProgress)
        return;
    const KavroOriginalCollectionProgress& current = *m_originalCollectionProgress;
    if (!m_pending || m_pending->source != Source::sony)
        return;
    const std::optional<QString> account = signedInAccount();
    if (!account || *account != current.accountID || current.accountID != m_pending->accountID)
        return;
    if (!m_pending->projectID || current.projectID != *m_pending->projectID)
        return;
    if (!current.captureID || *current.captureID != m_pending->captureID)
        return;
    // Only these three phases advance here; a progress in any other phase is left as it stands.
    if (current.phase != CollectionPhase::preparingTransfer && current.phase != CollectionPhase::transferring
        && current.phase != CollectionPhase::verifying)
        return;
    // A smaller count than already shown is stale and dropped, so bytes never go backward.
    if (progress->bytes < current.receivedBytes)
        return;

    // The phase is read from the session's text: "Receiving camera original…" means transferring,
    // "Checking camera original…" preparingTransfer, anything else verifying.
    CollectionPhase phase = CollectionPhase::verifying;
    if (progress->phase.startsWith(QStringLiteral("Receiving camera original")))
        phase = CollectionPhase::transferring;
    else if (progress->phase.startsWith(QStringLiteral("Checking camera original")))
        phase = CollectionPhase::preparingTransfer;
    // Phases run preparingTransfer, transferring, verifying and never step back; a "Checking…"
    // text while transferring, for example, is ignored.
    if (current.phase == CollectionPhase::verifying && phase != CollectionPhase::verifying)
        return;
    if (current.phase == CollectionPhase::transferring && phase == CollectionPhase::preparingTransfer)
        return;

    KavroOriginalCollectionProgress next = current;
    next.phase = phase;
    next.receivedBytes = progress->bytes;
    next.totalBytes = progress->totalBytes;
    // Any earlier detail text is cleared, since it described a former step.
    next.detail.reset();
    // An unchanged value, such as the same bytes in the same phase, emits nothing.
    if (next == current)
        return;
    m_originalCollectionProgress = next;
    publish();
}

} // namespace kavro
