/*
 * Drives the capture screen by combining the camera service, the camera router, the teleprompter
 * and the project store into one snapshot, and by running the screen's actions as coroutines. Each
 * public action sets busy flags such as m_working and m_actionIntent, emits changed, and then
 * launches a static run* coroutine that holds a shared_ptr to the model, so the work can finish
 * even after the screen drops its reference. The changed signals of the camera, router, prompter
 * and project collaborators all pass through observedChanged, which re-derives the screen, clears
 * a failed request and re-emits. prepare sets up the screen: it activates the router, picks the
 * orientation and the camera, and restores or clears the project's active recording mark.
 */
#include "recording/KavroCaptureScreenModel.h"

#include "camera/KavroCameraPreviewLayout.h"
#include "camera/KavroRecordingPreferences.h"
#include "model/KavroCameraError.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "protocol/VrelV2PeerFailure.h"

namespace kavro {

namespace {

using State = KavroRecordingActionState;

// Rethrows the failure to recover its text. An Error gives its message and a std::exception gives
// what() decoded as UTF-8. Any other thrown type yields an empty string.
QString sentenceOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QString();
}

// True only for a KavroCameraError of kind notDispatched. Any other exception type or kind gives
// false.
bool isNotDispatched(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const KavroCameraError& error) {
        return error.kind() == KavroCameraError::Kind::notDispatched;
    } catch (...) {
    }
    return false;
}

// The pause between Sony live-view refreshes. With 300 ms, a new frame is requested at most about
// three times a second, plus the time each refresh takes.
constexpr std::chrono::milliseconds kSonyPreviewPause{300};

} // namespace

// The model must be owned by a shared_ptr, because its actions call shared_from_this to keep
// themselves alive across suspensions.
std::shared_ptr<KavroCaptureScreenModel> KavroCaptureScreenModel::create(QUuid projectID, QString script,
                                                                         RecordedAction onRecorded,
                                                                         Collaborators collaborators)
{
    return std::shared_ptr<KavroCaptureScreenModel>(
        new KavroCaptureScreenModel(projectID, std::move(script), std::move(onRecorded), collaborators));
}

KavroCaptureScreenModel::KavroCaptureScreenModel(QUuid projectID, QString script, RecordedAction onRecorded,
                                                 Collaborators collaborators)
    : m_projectID(projectID)
    , m_script(std::move(script))
    , m_onRecorded(std::move(onRecorded))
    , m_collaborators(collaborators)
{
    // The generic lambda finds the changed signal of each collaborator's own type from the pointer
    // it is given. Every observed change then re-derives the screen through observedChanged.
    const auto observe = [this](auto* object) {
        connect(object, &std::remove_pointer_t<decltype(object)>::changed, this,
                &KavroCaptureScreenModel::observedChanged);
    };
    observe(m_collaborators.camera);
    observe(m_collaborators.router);
    observe(m_collaborators.prompter);
    observe(m_collaborators.projects);
    // Preview frames are forwarded directly as previewChanged, without re-deriving the whole
    // screen.
    connect(m_collaborators.router, &KavroCaptureRouterPort::previewChanged, this,
            &KavroCaptureScreenModel::previewChanged);
}

KavroCaptureScreenModel::~KavroCaptureScreenModel()
{
    // Cancels the running live-view loop. The loop holds only the camera, the sleeper and its
    // token, never the model, so it can finish after the model is gone.
    stopSonyPreviewLoop();
}

// The camera and the router fill their parts of the snapshot first, and the fields set afterwards
// add the model's own view. Save progress is looked up by the pair of account and project, and
// only while the project store has an account.
KavroCaptureSnapshot KavroCaptureScreenModel::snapshot() const
{
    KavroCaptureSnapshot s;
    s.projectID = m_projectID;
    s.selected = m_selected;
    m_collaborators.camera->fill(s);
    m_collaborators.router->fill(s);
    const ProjectStore& projects = *m_collaborators.projects;
    s.accountID = m_collaborators.prompter->accountID();
    if (projects.accountID()) {
        const auto found =
            projects.recordingSaveProgressByOwner().constFind(ProjectStore::AttachmentKey{*projects.accountID(), m_projectID});
        if (found != projects.recordingSaveProgressByOwner().constEnd())
            s.storeProgress = *found;
    }
    // True while the store is attaching any recording or importing any video, whichever project it
    // belongs to.
    s.storeAttaching = !projects.recordingAttachments().isEmpty() || !projects.videoImports().isEmpty();
    s.remotePrompterChosen = m_collaborators.prompter->selectedPrompterID().has_value();
    s.remotePromptReady = m_collaborators.prompter->remotePromptReady();
    s.cameraReady = isCameraReady();
    s.working = m_working;
    s.preparingCamera = m_preparingCamera;
    s.applyingOrientation = m_applyingOrientation;
    s.orientationReady = m_orientationReady;
    s.confirmedRemoteRecording = m_confirmedRemoteRecording;
    s.actionIntent = m_actionIntent;
    return s;
}

QString KavroCaptureScreenModel::selectionDefaultsKey() const
{
    return captureSelectionDefaultsKey(m_collaborators.prompter->accountID(), m_projectID);
}

bool KavroCaptureScreenModel::isCameraAvailable(const QString& id) const
{
    // Identifiers take four forms. "local" is always available. "sony" is available while a Sony
    // camera is connected. "usb:<id>" is available when it names the wired peer. "peer:<id>" is
    // available when it names a session peer that offers a camera. For example, "peer:abc" is
    // available only while session peer abc has its camera flag set.
    if (id == QStringLiteral("local"))
        return true;
    if (id == QStringLiteral("sony"))
        return m_collaborators.camera->sonyConnected();
    if (id.startsWith(QStringLiteral("usb:"))) {
        const auto peer = m_collaborators.prompter->wiredPeer();
        return peer && QStringLiteral("usb:") + peer->id == id;
    }
    const QList<KavroCapturePeer> peers = m_collaborators.prompter->sessionPeers();
    return std::any_of(peers.begin(), peers.end(), [&](const KavroCapturePeer& peer) {
        return peer.camera && QStringLiteral("peer:") + peer.id == id;
    });
}

bool KavroCaptureScreenModel::isCameraReady() const
{
    // Readiness differs from availability. A "peer:" selection only needs the peer to be in the
    // session, without the camera flag, and every other selection follows the service's current
    // source rather than the selected identifier.
    if (m_selected.startsWith(QStringLiteral("usb:")))
        return m_collaborators.prompter->wiredPeer().has_value();
    if (m_selected.startsWith(QStringLiteral("peer:"))) {
        const QList<KavroCapturePeer> peers = m_collaborators.prompter->sessionPeers();
        return std::any_of(peers.begin(), peers.end(),
                           [&](const KavroCapturePeer& peer) { return QStringLiteral("peer:") + peer.id == m_selected; });
    }
    KavroCaptureSnapshot s;
    m_collaborators.camera->fill(s);
    // A scratch snapshot is filled only to read which source the service is using.
    return s.serviceSonySource ? m_collaborators.camera->sonyReady() : m_collaborators.camera->localReady();
}

std::optional<QString> KavroCaptureScreenModel::errorLine() const
{
    // The screen's own message comes first, then the camera service's error, then the router's.
    if (m_message)
        return m_message;
    if (auto error = m_collaborators.camera->error())
        return error;
    return m_collaborators.router->error();
}

QString KavroCaptureScreenModel::statusLine() const
{
    return remote() ? m_collaborators.router->status() : m_collaborators.camera->status();
}

std::optional<QString> KavroCaptureScreenModel::waitingLine() const
{
    KavroCaptureSnapshot s;
    m_collaborators.router->fill(s);
    // The line shows only while the camera is being prepared, the orientation applied, an action
    // run, or the router is busy. Only a start request reads as starting.
    if (!(m_preparingCamera || m_applyingOrientation || m_working || s.routerBusy))
        return std::nullopt;
    return m_actionIntent == State::starting ? QStringLiteral("Starting recording…")
                                             : QStringLiteral("Waiting for the camera…");
}

KavroRecordingOrientation KavroCaptureScreenModel::previewOrientation() const
{
    // Uses the orientation the remote camera reports, and falls back to the orientation the screen
    // wants.
    return m_collaborators.router->remoteView().orientation.value_or(m_desiredOrientation);
}

double KavroCaptureScreenModel::previewAspectRatio() const
{
    // The ratio is taken from, in order: the measured remote preview size, then the selected
    // format's size, then a 16:9 or 9:16 default. For example, a remote preview of 1080×1920 gives
    // 0.5625.
    const bool isRemote = remote();
    const auto view = m_collaborators.router->remoteView();
    const KavroRecordingOrientation orientation =
        isRemote ? view.orientation.value_or(m_desiredOrientation) : m_collaborators.camera->orientation();
    const bool landscape = orientation == KavroRecordingOrientation::landscape;
    // What the remote camera actually sends wins over what it says.
    if (isRemote && view.previewWidth && view.previewHeight && *view.previewWidth > 0 && *view.previewHeight > 0)
        return double(*view.previewWidth) / double(*view.previewHeight);
    const auto capabilities = isRemote ? view.capabilities : m_collaborators.camera->capabilities();
    if (capabilities) {
        for (const auto& format : capabilities->formats) {
            if (format.id() == capabilities->selectedFormatID)
                return KavroCameraPreviewLayout::aspectRatio(format.width, format.height, landscape);
        }
    }
    return landscape ? 16.0 / 9.0 : 9.0 / 16.0;
}

void KavroCaptureScreenModel::observedChanged()
{
    // Comparing with m_lastPhase means the request is cleared only on the change into failed. A
    // failed phase that merely persists does not clear a newer request again.
    const KavroCaptureDerived d = derived();
    // A collection that failed clears the request that led to it.
    std::optional<KavroOriginalCollectionProgress::Phase> phase;
    if (d.collectionProgress)
        phase = d.collectionProgress->phase;
    if (phase != m_lastPhase) {
        m_lastPhase = phase;
        if (phase == KavroOriginalCollectionProgress::Phase::failed) {
            m_actionIntent.reset();
            m_confirmedRemoteRecording = false;
        }
    }
    // The Sony live view restarts with each source change while it runs.
    KavroCaptureSnapshot s;
    m_collaborators.camera->fill(s);
    // Only a running loop is restarted. Restarting also records the new source.
    if (m_sonyLoop && m_sonySource != s.serviceSonySource)
        startSonyPreviewLoop();
    emit changed();
}

void KavroCaptureScreenModel::setMessage(std::optional<QString> message)
{
    m_message = std::move(message);
}

void KavroCaptureScreenModel::finishAction()
{
    m_working = false;
    // A saving intent survives, so after runNext hands the original over, the screen keeps showing
    // the save until its state changes.
    if (m_actionIntent != State::saving)
        m_actionIntent.reset();
    emit changed();
}

// ---- Camera choice and orientation ----

void KavroCaptureScreenModel::setSelected(const QString& id)
{
    // Choosing the camera already selected does nothing, not even a new selection run.
    if (id == m_selected)
        return;
    m_selected = id;
    emit changed();
    // The screen's own assignments while it restores its camera are not choices.
    if (m_preparingCamera)
        return;
    m_collaborators.settings->setString(selectionDefaultsKey(), id);
    // Runs without being awaited. The shared_ptr that runSelection holds keeps the model alive
    // until the run ends.
    runSelection(shared_from_this(), id);
}

QCoro::Task<void> KavroCaptureScreenModel::runSelection(std::shared_ptr<KavroCaptureScreenModel> self, QString id)
{
    // The self parameter lives in the coroutine frame, so the model stays alive until the
    // selection finishes.
    QCoro::Task<void> selecting = self->selectCamera(id, true);
    co_await selecting;
}

QCoro::Task<void> KavroCaptureScreenModel::selectCamera(QString id, bool persist)
{
    // Holds the model alive across every co_await below.
    auto self = shared_from_this();
    // While another project owns the camera, nothing is switched.
    if (derived().anotherProject)
        co_return;
    setMessage(std::nullopt);
    emit changed();
    // The calls below publish their own failures through the service and the router.
    try {
        if (id == QStringLiteral("local") || id == QStringLiteral("sony")) {
            QCoro::Task<void> leaving = m_collaborators.router->leaveRemoteCamera();
            co_await leaving;
            QCoro::Task<void> selecting = m_collaborators.camera->selectSource(id == QStringLiteral("sony"));
            co_await selecting;
        } else {
            // The local preview is paused before a remote camera is used, unless the service is
            // busy with a take. id.mid drops "usb:" (4 characters) or "peer:" (5 characters), so
            // "peer:abc" becomes "abc".
            if (!m_collaborators.camera->isBusy()) {
                QCoro::Task<void> pausing = m_collaborators.camera->pausePreview();
                co_await pausing;
            }
            const bool wired = id.startsWith(QStringLiteral("usb:"));
            QCoro::Task<void> selecting =
                m_collaborators.router->selectCamera(id.mid(wired ? 4 : 5), m_projectID, wired);
            co_await selecting;
        }
    } catch (...) {
    }
    // A later choice supersedes this one.
    if (m_selected != id)
        co_return;
    // The orientation is applied without saving it to the project. The choice is saved as a
    // preference only if the orientation succeeded, an account is signed in, and the camera is
    // still available.
    QCoro::Task<void> applying = applyOrientation(m_desiredOrientation, false);
    co_await applying;
    const auto account = m_collaborators.prompter->accountID();
    if (persist && m_orientationReady && account && isCameraAvailable(id)) {
        KavroRecordingPreferences preferences;
        preferences.cameraSelection = id;
        preferences.orientation = m_desiredOrientation;
        preferences.save(account, *m_collaborators.settings);
    }
}

QCoro::Task<void> KavroCaptureScreenModel::applyOrientation(KavroRecordingOrientation orientation, bool persist)
{
    auto self = shared_from_this();
    const KavroCaptureSnapshot before = snapshot();
    const KavroCaptureDerived d = deriveCaptureScreen(before);
    const auto account = m_collaborators.prompter->accountID();
    // Returns silently while a capture is active, another action or orientation change is running,
    // the router is busy, another project owns the camera, or no account is signed in.
    if (d.activeCapture || m_working || m_applyingOrientation || before.routerBusy || d.anotherProject || !account)
        co_return;
    // Recorded so that a result arriving after the user picked another camera can be dropped.
    const QString selection = m_selected;
    m_applyingOrientation = true;
    // Stays false after any failure, which lets the screen offer retryOrientation.
    m_orientationReady = false;
    setMessage(std::nullopt);
    emit changed();
    try {
        if (isRemoteCameraSelection(selection)) {
            QCoro::Task<void> setting = m_collaborators.router->setRemoteOrientation(orientation);
            co_await setting;
        } else {
            QCoro::Task<void> setting = m_collaborators.camera->selectOrientation(orientation);
            co_await setting;
        }
    } catch (...) {
        setMessage(sentenceOf(std::current_exception()));
        m_applyingOrientation = false;
        emit changed();
        co_return;
    }
    // A result for another account, camera or project no longer applies.
    if (m_collaborators.prompter->accountID() != account || m_selected != selection || derived().anotherProject
        || !m_collaborators.projects->project(m_projectID)) {
        m_applyingOrientation = false;
        emit changed();
        co_return;
    }
    // The desired orientation changes only after the camera accepted it.
    m_desiredOrientation = orientation;
    if (persist) {
        try {
            m_collaborators.projects->setRecordingOrientation(orientation, m_projectID);
        } catch (...) {
            setMessage(sentenceOf(std::current_exception()));
            m_applyingOrientation = false;
            emit changed();
            co_return;
        }
        // Loads the stored preferences first, so that only the orientation changes and the saved
        // camera choice is kept.
        KavroRecordingPreferences preferences = KavroRecordingPreferences::load(account, *m_collaborators.settings);
        preferences.orientation = orientation;
        preferences.save(account, *m_collaborators.settings);
    }
    m_orientationReady = true;
    m_applyingOrientation = false;
    emit changed();
}

QCoro::Task<void> KavroCaptureScreenModel::runOrientation(std::shared_ptr<KavroCaptureScreenModel> self,
                                                          KavroRecordingOrientation orientation)
{
    QCoro::Task<void> applying = self->applyOrientation(orientation, true);
    co_await applying;
}

void KavroCaptureScreenModel::startOrientationChange(KavroRecordingOrientation orientation)
{
    // Runs without being awaited and, unlike a camera choice, saves the orientation to the project
    // and to the preferences.
    runOrientation(shared_from_this(), orientation);
}

void KavroCaptureScreenModel::retryOrientation()
{
    // Applies the last desired orientation again, for instance after a failed attempt left
    // m_orientationReady false.
    runOrientation(shared_from_this(), m_desiredOrientation);
}

// ---- Appearance ----

QCoro::Task<void> KavroCaptureScreenModel::prepare()
{
    auto self = shared_from_this();
    // While this is true, setSelected neither saves nor starts a selection, so the camera being
    // restored here is not taken as a user choice.
    m_preparingCamera = true;
    emit changed();
    try {
        QCoro::Task<void> activating = m_collaborators.router->activate();
        co_await activating;
    } catch (...) {
    }
    if (derived().anotherProject) {
        m_preparingCamera = false;
        emit changed();
        co_return;
    }
    const auto account = m_collaborators.prompter->accountID();
    std::optional<KavroRecordingPreferences> preferences;
    if (account)
        preferences = KavroRecordingPreferences::load(account, *m_collaborators.settings);
    const std::optional<KavroProject> project = m_collaborators.projects->project(m_projectID);
    const auto projectOrientation = [&]() -> std::optional<KavroRecordingOrientation> {
        if (project)
            return project->recordingOrientation;
        return std::nullopt;
    };
    // The orientation is chosen in this order: the project's orientation while a capture is
    // active, then the account's preference, then the project's orientation, then portrait.
    if (derived().activeCapture)
        m_desiredOrientation = projectOrientation().value_or(KavroRecordingOrientation::portrait);
    else if (preferences && preferences->orientation)
        m_desiredOrientation = *preferences->orientation;
    else
        m_desiredOrientation = projectOrientation().value_or(KavroRecordingOrientation::portrait);
    m_collaborators.prompter->preparePrompter(m_projectID, m_script);
    m_collaborators.prompter->showPad(m_projectID);

    KavroCaptureSnapshot s = snapshot();
    QString chosen = QStringLiteral("local");
    // The camera is chosen in this order: the service's source when a local capture is pending,
    // then the camera of a remote capture, then the preferred or remembered camera if it is
    // available, and otherwise "local".
    if (s.pendingCaptureID) {
        chosen = s.serviceSonySource ? QStringLiteral("sony") : QStringLiteral("local");
        m_selected = chosen;
    } else if (const auto remoteCamera = m_collaborators.router->remoteCaptureCameraID()) {
        chosen = *remoteCamera;
        m_selected = chosen;
    } else {
        std::optional<QString> candidate;
        if (preferences && preferences->cameraSelection)
            candidate = preferences->cameraSelection;
        else
            candidate = m_collaborators.settings->string(selectionDefaultsKey());
        if (candidate && isCameraAvailable(*candidate)) {
            chosen = *candidate;
            m_selected = chosen;
        }
    }
    emit changed();
    QCoro::Task<void> selecting = selectCamera(chosen, false);
    co_await selecting;

    s = snapshot();
    // A capture found on the camera is written back as the project's active recording. Otherwise,
    // a leftover mark is cleared only when the service or the router holds proof for that capture.
    const std::optional<QUuid> captureID = remote() ? s.remoteCaptureID : s.pendingCaptureID;
    const auto accountNow = m_collaborators.prompter->accountID();
    try {
        if (captureID && accountNow) {
            m_collaborators.projects->restoreActiveRecording(m_projectID, *captureID, *accountNow);
        } else if (const auto current = m_collaborators.projects->project(m_projectID);
                   current && current->activeRecordingCaptureID) {
            const QUuid mark = *current->activeRecordingCaptureID;
            if (m_collaborators.camera->hasRetainedCapture(m_projectID, mark)
                || m_collaborators.router->retainedReleaseProof(m_projectID, mark))
                m_collaborators.projects->clearActiveRecording(m_projectID, mark);
        }
    } catch (...) {
        setMessage(sentenceOf(std::current_exception()));
        m_preparingCamera = false;
        emit changed();
        co_return;
    }
    // The prompter is prepared again only when no capture is active.
    if (!derived().activeCapture)
        m_collaborators.prompter->preparePrompter(m_projectID, m_script);
    m_preparingCamera = false;
    emit changed();
}

void KavroCaptureScreenModel::screenHidden()
{
    // Stops the live view and hides this project's prompter pad. The model itself stays as it is.
    stopSonyPreviewLoop();
    m_collaborators.prompter->hidePad(m_projectID);
}

// ---- Record and Stop ----

void KavroCaptureScreenModel::recordAction()
{
    const KavroCaptureDerived d = derived();
    // The derived state decides whether the control is enabled and whether it starts or stops a
    // take.
    if (!d.recordActionEnabled)
        return;
    const bool stop = d.activeCapture;
    m_working = true;
    setMessage(std::nullopt);
    m_actionIntent = stop ? State::stopping : State::starting;
    if (stop)
        m_confirmedRemoteRecording = false;
    emit changed();
    runRecordAction(shared_from_this(), stop);
}

void KavroCaptureScreenModel::failRecordAction(const std::exception_ptr& failure)
{
    // Only a camera that proved REC never started frees the project. After any other failure, the
    // project keeps its active recording mark.
    if (isNotDispatched(failure)) {
        // The camera proved that REC never started: the project is free again.
        try {
            if (const auto project = m_collaborators.projects->project(m_projectID);
                project && project->activeRecordingCaptureID)
                m_collaborators.projects->clearActiveRecording(m_projectID, *project->activeRecordingCaptureID);
        } catch (...) {
        }
    }
    m_confirmedRemoteRecording = false;
    m_actionIntent.reset();
    setMessage(sentenceOf(failure));
    finishAction();
}

QCoro::Task<void> KavroCaptureScreenModel::runRecordAction(std::shared_ptr<KavroCaptureScreenModel> self, bool stop)
{
    auto& c = self->m_collaborators;
    std::exception_ptr failure;
    try {
        if (self->derived().anotherProject)
            throw VrelV2PeerFailure::identity();
        if (stop) {
            // The teleprompter stops before the camera is told.
            c.prompter->setRecording(false);
            c.prompter->setPlaying(false);
            if (self->remote()) {
                QCoro::Task<void> stopping = c.router->stopRemoteRecording(self->m_projectID);
                co_await stopping;
            } else {
                KavroCaptureSnapshot s;
                c.camera->fill(s);
                QCoro::Task<void> stopping = c.camera->stopOrRecover(self->m_projectID, s.pendingCaptureID);
                co_await stopping;
            }
        } else {
            // Refuses to start while a chosen teleprompter has not yet confirmed the script.
            if (c.prompter->selectedPrompterID() && !c.prompter->remotePromptReady())
                throw KavroCameraError::message(QStringLiteral(
                    "Wait for the selected teleprompter to acknowledge your exact script before recording."));
            const KavroRecordingOrientation orientation = self->m_desiredOrientation;
            if (self->remote()) {
                QCoro::Task<void> orienting = c.router->setRemoteOrientation(orientation);
                co_await orienting;
            } else {
                QCoro::Task<void> orienting = c.camera->selectOrientation(orientation);
                co_await orienting;
            }
            // The sequence is orientation on the camera, then orientation in the project, then the
            // capture mark in the project, then REC. A failure at any step skips the steps after
            // it.
            c.projects->setRecordingOrientation(orientation, self->m_projectID);
            // The capture identity is in the project before any camera hears of it.
            const QUuid captureID = QUuid::createUuid();
            c.projects->beginRecording(self->m_projectID, captureID);
            if (self->remote()) {
                QCoro::Task<void> starting = c.router->startRemoteRecording(captureID);
                co_await starting;
            } else {
                QCoro::Task<void> starting = c.camera->startRecording(self->m_projectID, captureID);
                co_await starting;
            }
            // The teleprompter scrolls only once the camera confirmed REC.
            self->m_confirmedRemoteRecording = self->remote();
            c.prompter->setRecording(true);
            c.prompter->setPlaying(true);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        self->failRecordAction(failure);
    else
        self->finishAction();
}

// ---- Start Over and Next ----

void KavroCaptureScreenModel::startTakeAction(KavroRecordingActionState intent)
{
    const KavroCaptureDerived d = derived();
    // Start Over and Next both need a capture identifier. Without one the call does nothing.
    if (!d.takeActionsEnabled || !d.captureID)
        return;
    m_working = true;
    m_actionIntent = intent;
    setMessage(std::nullopt);
    emit changed();
    if (intent == State::retaking)
        runStartOver(shared_from_this(), *d.captureID);
    else
        runNext(shared_from_this(), *d.captureID);
}

void KavroCaptureScreenModel::startOver()
{
    startTakeAction(State::retaking);
}

void KavroCaptureScreenModel::next()
{
    startTakeAction(State::preparingTransfer);
}

QCoro::Task<void> KavroCaptureScreenModel::runStartOver(std::shared_ptr<KavroCaptureScreenModel> self, QUuid captureID)
{
    auto& c = self->m_collaborators;
    try {
        if (self->remote()) {
            QCoro::Task<void> starting = c.router->startOverRemote(self->m_projectID);
            co_await starting;
        } else {
            // The local service starts over synchronously. Only the remote path waits for the
            // camera.
            c.camera->startOver(self->m_projectID, captureID);
        }
        // The project mark is cleared only after the camera discarded the take. A failure leaves
        // the mark and the prompter as they were.
        c.projects->clearActiveRecording(self->m_projectID, captureID);
        self->m_confirmedRemoteRecording = false;
        c.prompter->setRecording(false);
        c.prompter->setPlaying(false);
        c.prompter->restartPrompter();
    } catch (...) {
        self->setMessage(sentenceOf(std::current_exception()));
    }
    self->m_working = false;
    self->m_actionIntent.reset();
    emit self->changed();
}

QCoro::Task<void> KavroCaptureScreenModel::runNext(std::shared_ptr<KavroCaptureScreenModel> self, QUuid captureID)
{
    auto& c = self->m_collaborators;
    std::exception_ptr failure;
    std::optional<KavroCollectedOriginal> original;
    try {
        if (self->remote()) {
            QCoro::Task<KavroCollectedOriginal> collecting = c.router->collectRemoteOriginal(self->m_projectID, captureID);
            original = co_await collecting;
        } else {
            QCoro::Task<KavroCollectedOriginal> collecting = c.camera->useTake(self->m_projectID, captureID);
            original = co_await collecting;
        }
        // Checked against the capture this action was started for, which
        // stays known even when the router or the service has let it go.
        original->matches(c.prompter->accountID(), self->m_projectID, captureID);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        self->m_actionIntent.reset();
        self->setMessage(sentenceOf(failure));
        self->finishAction();
        co_return;
    }
    // The saving intent is set before the original is handed to the caller, and finishAction keeps
    // it.
    self->m_actionIntent = State::saving;
    if (self->m_onRecorded)
        self->m_onRecorded(*original);
    self->finishAction();
}

// ---- Sony ----

void KavroCaptureScreenModel::chooseSonyCandidate(const SonyCameraMovie& movie)
{
    // Ignored while another action is running or another project owns the camera.
    if (m_working || derived().anotherProject)
        return;
    m_working = true;
    setMessage(std::nullopt);
    emit changed();
    runSonyChoice(shared_from_this(), movie);
}

QCoro::Task<void> KavroCaptureScreenModel::runSonyChoice(std::shared_ptr<KavroCaptureScreenModel> self,
                                                         SonyCameraMovie movie)
{
    try {
        QCoro::Task<void> choosing = self->m_collaborators.camera->chooseSonyOriginal(movie, self->m_projectID);
        co_await choosing;
    } catch (...) {
        self->setMessage(sentenceOf(std::current_exception()));
    }
    self->m_working = false;
    self->m_actionIntent.reset();
    emit self->changed();
}

void KavroCaptureScreenModel::startSonyPreviewLoop()
{
    // Stopping first leaves at most one loop that this model's token controls. The recorded source
    // is what observedChanged later compares against.
    stopSonyPreviewLoop();
    KavroCaptureSnapshot s;
    m_collaborators.camera->fill(s);
    m_sonySource = s.serviceSonySource;
    m_sonyLoop = CancellationToken();
    sonyPreviewLoop(m_collaborators.camera, m_collaborators.sleeper, *m_sonyLoop);
}

void KavroCaptureScreenModel::stopSonyPreviewLoop()
{
    if (m_sonyLoop)
        m_sonyLoop->cancel();
    m_sonyLoop.reset();
}

QCoro::Task<void> KavroCaptureScreenModel::sonyPreviewLoop(KavroCaptureCameraPort* camera,
                                                           KavroRecordingSleeper* sleeper, CancellationToken token)
{
    // The camera port and the sleeper outlive every screen; the token ends the loop.
    while (!token.isCancelled()) {
        // Refresh and sleep failures are ignored, so the live view keeps retrying. Cancellation is
        // checked between the refresh and the pause, so a stop does not wait out the pause before
        // the loop ends.
        try {
            QCoro::Task<void> refreshing = camera->refreshSonyPreview();
            co_await refreshing;
        } catch (...) {
        }
        if (token.isCancelled())
            break;
        try {
            QCoro::Task<void> pausing = sleeper->sleep(kSonyPreviewPause);
            co_await pausing;
        } catch (...) {
        }
    }
}

} // namespace kavro
