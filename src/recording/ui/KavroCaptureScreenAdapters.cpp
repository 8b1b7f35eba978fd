/*
 * Adapts the camera service, the camera router, and the link coordinator with its control pad and
 * USB link to the capture screen's port interfaces. Each adapter forwards its sources' change
 * signals to the port's own signals and copies live state into a shared KavroCaptureSnapshot
 * through fill. It passes commands straight through, wrapping each task it gets in a coroutine of
 * its own. The adapters store only references and the account callback, so every answer is read
 * from the wrapped objects at the time it is asked.
 */
#include "recording/ui/KavroCaptureScreenAdapters.h"

#include "recording/KavroLocalCameraFigures.h"

#include "camera/KavroCameraService.h"
#include "capture/MacCaptureController.h"
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/KavroPrompterModel.h"
#include "coordination/ui/KavroPrompterControlPadController.h"
#include "router/KavroCameraRouter.h"
#include "sony/SonyCameraSession.h"
#include "usblink/KavroWiredCameraLink.h"

namespace kavro {

// ---- camera service ----

KavroCameraServiceCapturePort::KavroCameraServiceCapturePort(KavroCameraService& service, QObject* parent)
    : KavroCaptureCameraPort(parent)
    , m_service(service)
{
    // Three sources feed the port's single changed signal: the service, its local capture
    // controller and its Sony session.
    connect(&m_service, &KavroCameraService::changed, this, &KavroCaptureCameraPort::changed);
    connect(&m_service.local(), &MacCaptureController::changed, this, &KavroCaptureCameraPort::changed);
    connect(&m_service.sony(), &SonyCameraSession::changed, this, &KavroCaptureCameraPort::changed);
}

// Writes only the service's fields of the snapshot. The router adapter writes the remote ones, so
// both must fill the same snapshot for it to be complete.
void KavroCameraServiceCapturePort::fill(KavroCaptureSnapshot& s) const
{
    using Phase = KavroCameraService::Phase;
    // At most one of the three phase flags is true, and none is true in any other phase.
    s.serviceReady = m_service.phase() == Phase::ready;
    s.serviceRecording = m_service.phase() == Phase::recording;
    s.serviceFinishing = m_service.phase() == Phase::finishing;
    const auto& pending = m_service.pending();
    // The owner is the pending capture's project when there is one; a pending capture without a
    // projectID falls back to preparingProjectID.
    s.serviceOwner = pending && pending->projectID ? pending->projectID : m_service.preparingProjectID();
    s.pendingCaptureID = m_service.pendingCaptureID();
    s.serviceCaptureStopped = m_service.isCaptureStopped();
    s.serviceSonySource = m_service.source() == KavroCameraService::Source::sony;
    s.serviceHasControls = m_service.captureControls().has_value();
    s.serviceProgress = m_service.originalCollectionProgress();
}

bool KavroCameraServiceCapturePort::isBusy() const { return m_service.isBusy(); }

bool KavroCameraServiceCapturePort::localReady() const
{
    // Readiness of the system camera is judged by the helpers from KavroLocalCameraFigures over
    // the service's local controller.
    return systemCameraReady(m_service.local());
}

bool KavroCameraServiceCapturePort::noSystemCamera() const
{
    // Qualified with kavro:: so the free function is called rather than this member of the same
    // name.
    return kavro::noSystemCamera(m_service.local());
}

bool KavroCameraServiceCapturePort::sonyConnected() const
{
    return m_service.sony().phase() == SonyConnectionPhase::connected;
}

bool KavroCameraServiceCapturePort::sonyReady() const
{
    // Ready means connected and not recording a movie; a connected camera that is recording is not
    // ready.
    return sonyConnected() && m_service.sony().recordingState() == SonyMovieRecordingState::notRecording;
}

QList<SonyCameraMovie> KavroCameraServiceCapturePort::sonyCandidates() const { return m_service.sonyCandidates(); }
QString KavroCameraServiceCapturePort::status() const { return m_service.status(); }
std::optional<QString> KavroCameraServiceCapturePort::error() const { return m_service.error(); }
KavroRecordingOrientation KavroCameraServiceCapturePort::orientation() const { return m_service.orientation(); }

QCoro::Task<void> KavroCameraServiceCapturePort::selectSource(bool sony)
{
    // The port speaks in a bool: true maps to the Sony source, false to the local one. Awaiting
    // inside this coroutine lets a failure reach whoever awaits the port's task.
    QCoro::Task<void> selecting =
        m_service.selectSource(sony ? KavroCameraService::Source::sony : KavroCameraService::Source::local);
    co_await selecting;
}

QCoro::Task<void> KavroCameraServiceCapturePort::pausePreview()
{
    // Pausing goes to the local controller directly, not through the service.
    QCoro::Task<void> pausing = m_service.local().pausePreview();
    co_await pausing;
}

QCoro::Task<void> KavroCameraServiceCapturePort::selectOrientation(KavroRecordingOrientation orientation)
{
    QCoro::Task<void> selecting = m_service.selectOrientation(orientation);
    co_await selecting;
}

QCoro::Task<void> KavroCameraServiceCapturePort::startRecording(QUuid projectID, QUuid captureID)
{
    QCoro::Task<void> starting = m_service.startRecording(projectID, captureID);
    co_await starting;
}

QCoro::Task<void> KavroCameraServiceCapturePort::stopOrRecover(QUuid projectID, std::optional<QUuid> captureID)
{
    QCoro::Task<void> stopping = m_service.stopOrRecover(projectID, captureID);
    co_await stopping;
}

// Synchronous, unlike the other commands: there is nothing to await.
void KavroCameraServiceCapturePort::startOver(const QUuid& projectID, const QUuid& captureID)
{
    m_service.startOver(projectID, captureID);
}

QCoro::Task<KavroCollectedOriginal> KavroCameraServiceCapturePort::useTake(QUuid projectID, QUuid captureID)
{
    QCoro::Task<KavroCollectedOriginal> using_ = m_service.useTake(projectID, captureID);
    KavroCollectedOriginal original = co_await using_;
    co_return original;
}

QCoro::Task<void> KavroCameraServiceCapturePort::chooseSonyOriginal(SonyCameraMovie movie, QUuid projectID)
{
    QCoro::Task<void> choosing = m_service.chooseSonyOriginal(std::move(movie), projectID);
    co_await choosing;
}

QCoro::Task<void> KavroCameraServiceCapturePort::refreshSonyPreview()
{
    QCoro::Task<void> refreshing = m_service.refreshSonyPreview();
    co_await refreshing;
}

bool KavroCameraServiceCapturePort::hasRetainedCapture(const QUuid& projectID, const QUuid& captureID) const
{
    return m_service.hasRetainedCapture(projectID, captureID);
}

std::optional<VrelV2CaptureControls> KavroCameraServiceCapturePort::controls() const
{
    return m_service.captureControls();
}

std::optional<VrelV2CameraCapabilities> KavroCameraServiceCapturePort::capabilities() const
{
    return m_service.capabilities();
}

// Yields the controls the service reports after applying the command.
QCoro::Task<VrelV2CaptureControls> KavroCameraServiceCapturePort::applyControl(VrelV2CaptureControlCommand command)
{
    QCoro::Task<VrelV2CaptureControls> applying = m_service.applyControl(std::move(command));
    VrelV2CaptureControls controls = co_await applying;
    co_return controls;
}

QCoro::Task<void> KavroCameraServiceCapturePort::selectFormat(QString formatID)
{
    QCoro::Task<void> selecting = m_service.selectFormat(std::move(formatID));
    co_await selecting;
}

// ---- router ----

KavroCameraRouterCapturePort::KavroCameraRouterCapturePort(KavroCameraRouter& router, QObject* parent)
    : KavroCaptureRouterPort(parent)
    , m_router(router)
{
    // Preview changes travel on their own signal, separate from changed.
    connect(&m_router, &KavroCameraRouter::changed, this, &KavroCaptureRouterPort::changed);
    connect(&m_router, &KavroCameraRouter::previewChanged, this, &KavroCaptureRouterPort::previewChanged);
}

// Writes only the remote fields, leaving the service's fields as the camera adapter set them.
void KavroCameraRouterCapturePort::fill(KavroCaptureSnapshot& s) const
{
    s.remoteCaptureID = m_router.remoteCaptureID();
    s.remoteCaptureProjectID = m_router.remoteCaptureProjectID();
    s.remoteTakeStopped = m_router.remoteTakeStopped();
    s.routerBusy = m_router.busy();
    s.remoteSource = m_router.remoteSource();
    s.remoteHasControls = m_router.remoteControls().has_value();
    s.routerProgress = m_router.originalCollectionProgress();
}

std::optional<QString> KavroCameraRouterCapturePort::remoteCaptureCameraID() const
{
    return m_router.remoteCaptureCameraID();
}

QString KavroCameraRouterCapturePort::status() const { return m_router.status(); }
std::optional<QString> KavroCameraRouterCapturePort::error() const { return m_router.error(); }

bool KavroCameraRouterCapturePort::retainedReleaseProof(const QUuid& projectID, const QUuid& captureID) const
{
    return m_router.retainedReleaseProof(projectID, captureID);
}

QCoro::Task<void> KavroCameraRouterCapturePort::activate()
{
    QCoro::Task<void> activating = m_router.activate();
    co_await activating;
}

QCoro::Task<void> KavroCameraRouterCapturePort::leaveRemoteCamera()
{
    QCoro::Task<void> leaving = m_router.leaveRemoteCamera();
    co_await leaving;
}

QCoro::Task<void> KavroCameraRouterCapturePort::selectCamera(QString peer, QUuid projectID, bool wired)
{
    QCoro::Task<void> selecting = m_router.selectCamera(std::move(peer), projectID, wired);
    co_await selecting;
}

QCoro::Task<void> KavroCameraRouterCapturePort::setRemoteOrientation(KavroRecordingOrientation orientation)
{
    QCoro::Task<void> setting = m_router.setRemoteOrientation(orientation);
    co_await setting;
}

QCoro::Task<void> KavroCameraRouterCapturePort::startRemoteRecording(QUuid captureID)
{
    QCoro::Task<void> starting = m_router.startRemoteRecording(captureID);
    co_await starting;
}

QCoro::Task<void> KavroCameraRouterCapturePort::stopRemoteRecording(QUuid projectID)
{
    QCoro::Task<void> stopping = m_router.stopRemoteRecording(projectID);
    co_await stopping;
}

QCoro::Task<void> KavroCameraRouterCapturePort::startOverRemote(QUuid projectID)
{
    QCoro::Task<void> starting = m_router.startOverRemote(projectID);
    co_await starting;
}

QCoro::Task<KavroCollectedOriginal> KavroCameraRouterCapturePort::collectRemoteOriginal(QUuid projectID,
                                                                                        QUuid captureID)
{
    QCoro::Task<KavroCollectedOriginal> collecting = m_router.collectRemoteOriginal(projectID, captureID);
    KavroCollectedOriginal original = co_await collecting;
    co_return original;
}

// Gathers in one value everything the screen shows about the remote camera. The orientation is
// copied as the router reports it, without the settings panel's portrait fallback.
KavroCaptureRouterPort::RemoteView KavroCameraRouterCapturePort::remoteView() const
{
    RemoteView view;
    view.name = m_router.remoteName();
    view.orientation = m_router.remoteOrientation();
    view.supportedOrientations = m_router.supportedRemoteOrientations();
    view.preview = m_router.remotePreview();
    view.previewWidth = m_router.receivedPreviewWidth();
    view.previewHeight = m_router.receivedPreviewHeight();
    view.previewFPS = m_router.measuredPreviewFPS();
    view.previewDetail = m_router.previewDetail();
    view.controls = m_router.remoteControls();
    view.capabilities = m_router.remoteCapabilities();
    return view;
}

QCoro::Task<VrelV2CaptureControls> KavroCameraRouterCapturePort::applyRemoteSetting(VrelV2CaptureControlCommand command)
{
    QCoro::Task<VrelV2CaptureControls> applying = m_router.applyRemoteSetting(std::move(command));
    VrelV2CaptureControls controls = co_await applying;
    co_return controls;
}

QCoro::Task<void> KavroCameraRouterCapturePort::setRemoteFormat(QString formatID)
{
    QCoro::Task<void> setting = m_router.setRemoteFormat(std::move(formatID));
    co_await setting;
}

// ---- teleprompter, pad and USB link ----

KavroLinkCoordinatorCapturePort::KavroLinkCoordinatorCapturePort(KavroLinkCoordinator& coordinator,
                                                                 KavroPrompterControlPadController& pad,
                                                                 KavroWiredCameraLink& wired, AccountSource account,
                                                                 QObject* parent)
    : KavroCapturePrompterPort(parent)
    , m_coordinator(coordinator)
    , m_pad(pad)
    , m_wired(wired)
    , m_account(std::move(account))
{
    // Both the coordinator and the wired link feed changed, so a cable peer appearing or leaving
    // reaches the screen.
    connect(&m_coordinator, &KavroLinkCoordinator::changed, this, &KavroCapturePrompterPort::changed);
    connect(&m_wired, &KavroWiredCameraLink::changed, this, &KavroCapturePrompterPort::changed);
}

// The account is read through the callback on every call and never cached.
std::optional<QString> KavroLinkCoordinatorCapturePort::accountID() const { return m_account(); }

std::optional<QString> KavroLinkCoordinatorCapturePort::selectedPrompterID() const
{
    return m_coordinator.selectedPrompterID();
}

bool KavroLinkCoordinatorCapturePort::remotePromptReady() const { return m_coordinator.remotePromptReady(); }

QList<KavroCapturePeer> KavroLinkCoordinatorCapturePort::sessionPeers() const
{
    // Each session peer is copied with a camera flag that is true only for the camera role; a peer
    // of any other role gets false.
    QList<KavroCapturePeer> peers;
    for (const VrelLinkPeer& peer : m_coordinator.sessionPeers())
        peers.append({peer.id, peer.name, peer.role == VrelLinkRole::camera});
    return peers;
}

std::optional<KavroCapturePeer> KavroLinkCoordinatorCapturePort::wiredPeer() const
{
    // A wired peer is always reported as a camera.
    if (const auto& peer = m_wired.peer())
        return KavroCapturePeer{peer->id, peer->name, true};
    return std::nullopt;
}

void KavroLinkCoordinatorCapturePort::setRecording(bool recording) { m_coordinator.setRecording(recording); }

// Order matters here. A pending seek wait is cleared only when playback starts; then the playing
// flag is written into the prompter state, and only after that does the coordinator push the
// state.
void KavroLinkCoordinatorCapturePort::setPlaying(bool playing)
{
    KavroPrompterModel& prompter = m_coordinator.prompter();
    if (playing)
        prompter.setAwaitingSeekProgress(std::nullopt);
    // Only isPlaying changes; the rest of the state is written back as it was read.
    TeleprompterState state = prompter.state();
    state.isPlaying = playing;
    prompter.setState(state);
    m_coordinator.pushPrompterState(true);
}

void KavroLinkCoordinatorCapturePort::restartPrompter() { m_coordinator.prompter().restart(); }

void KavroLinkCoordinatorCapturePort::preparePrompter(const QUuid& projectID, const QString& script)
{
    m_coordinator.preparePrompter(projectID, script);
}

void KavroLinkCoordinatorCapturePort::showPad(const QUuid& projectID) { m_pad.show(projectID); }
void KavroLinkCoordinatorCapturePort::hidePad(const QUuid& projectID) { m_pad.hide(projectID); }

} // namespace kavro
