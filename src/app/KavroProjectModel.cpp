/*
 * Holds the state of one project's page over the project store, the shell coordinator and the
 * camera router. Faces, the camera bar and back visibility are worked out from the store on each
 * call rather than cached. Every setter emits changed, and changes from the store and the
 * coordinator are forwarded as changed, so one signal drives the view. A recorded original goes
 * from originalRecorded, or from a retry, into the runSave coroutine, which ends in either an
 * error or saveSucceeded. Camera recovery is released after a save, on appearing and when the
 * store reports a new original, but only once the store says the original is saved.
 */
#include "app/KavroProjectModel.h"

#include "projects/ProjectStore.h"

#include <QtCore/QPointer>

#include <algorithm>

namespace kavro {

KavroProjectModel::KavroProjectModel(ProjectStore& projects, KavroShellCoordinator& coordinator,
                                     KavroShellCameraRouter& router, QUuid projectID, QObject* parent)
    : QObject(parent)
    , m_projects(projects)
    , m_coordinator(coordinator)
    , m_router(router)
    , m_projectID(projectID)
{
    // The starting value is recorded so storeChanged releases recovery only on a change; a missing
    // project leaves it unset.
    if (const auto p = project())
        m_hadOriginal = p->originalFileName.has_value();
    connect(&m_projects, &ProjectStore::changed, this, &KavroProjectModel::storeChanged);
    connect(&m_coordinator, &KavroShellCoordinator::changed, this, &KavroProjectModel::changed);
}

std::optional<KavroProject> KavroProjectModel::project() const
{
    return m_projects.project(m_projectID);
}

KavroProjectModel::Face KavroProjectModel::face() const
{
    // The checks run in priority order: a missing project beats everything, and a saved original
    // beats a pending one. A project with an original and a pending save therefore shows the
    // editor.
    const std::optional<KavroProject> p = project();
    if (!p)
        return Face::unavailable;
    if (p->originalFileName)
        return Face::editor;
    // A pending original can be known to the store, from a record on disk, or only here, from a
    // take just handed over.
    if (m_projects.hasPendingOriginal(m_projectID) || m_pendingSourceURL)
        return Face::saveOriginal;
    // The choice face stays until continueToCamera sets m_recordingSetup, or until the project's
    // stage is already recording.
    if (!m_recordingSetup && p->stage != KavroProject::Stage::recording)
        return Face::choice;
    return Face::capture;
}

bool KavroProjectModel::importBusy() const
{
    if (m_videoImportRequest)
        return true;
    // Without an account the store's imports cannot be matched to this project, so only this
    // page's own request counts.
    const std::optional<QString>& account = m_projects.accountID();
    return account && m_projects.videoImports().contains(ProjectStore::AttachmentKey{*account, m_projectID});
}

KavroProjectModel::CameraBar KavroProjectModel::cameraBar() const
{
    CameraBar bar;
    // Any import or recording attachment in the store blocks the camera, not only ones for this
    // project.
    if (importBusy() || !m_projects.recordingAttachments().isEmpty() || !m_projects.videoImports().isEmpty()) {
        bar.kind = CameraBar::Kind::importCaption;
        bar.caption = QString::fromUtf8(importCaption);
        return bar;
    }
    if (m_coordinator.recording() || m_coordinator.cameraIsBusy().value_or(false)) {
        bar.kind = CameraBar::Kind::recordingCaption;
        bar.caption = QString::fromUtf8(recordingCaption);
        return bar;
    }
    bar.kind = CameraBar::Kind::continueButton;
    // With a teleprompter selected whose script has not arrived, the button shows but is disabled,
    // with the waiting caption under it.
    const bool waiting = m_coordinator.selectedPrompterID().has_value() && !m_coordinator.remotePromptReady();
    bar.buttonEnabled = !waiting;
    if (waiting)
        bar.caption = QString::fromUtf8(waitingCaption);
    return bar;
}

bool KavroProjectModel::backHidden() const
{
    switch (face()) {
    case Face::saveOriginal:
        return m_collecting;
    case Face::choice:
        return importBusy();
    case Face::capture:
        return m_captureBackHidden;
    default:
        return false;
    }
}

void KavroProjectModel::setCaptureBackHidden(bool hidden)
{
    // Repeated calls from every capture refresh would otherwise emit changed and refresh again
    // endlessly.
    if (hidden == m_captureBackHidden)
        return;
    m_captureBackHidden = hidden;
    emit changed();
}

QString KavroProjectModel::savePanelText() const
{
    return QString::fromUtf8(m_collecting ? addingText : retainedText);
}

void KavroProjectModel::setShowingVideoImport(bool on)
{
    if (on == m_showingVideoImport)
        return;
    m_showingVideoImport = on;
    emit changed();
}

void KavroProjectModel::dismissError()
{
    if (!m_error)
        return;
    m_error.reset();
    emit changed();
}

void KavroProjectModel::appeared()
{
    const std::optional<KavroProject> p = project();
    if (p && p->originalFileName)
        releaseCameraRecovery();
}

void KavroProjectModel::storeChanged()
{
    // The has-original handler: a change to "has an original" releases recovery;
    // the value seen when the page was created does not.
    const std::optional<KavroProject> p = project();
    // Project gone gives nullopt. Example: nullopt→true and false→true release; true→true and
    // false→false do not.
    const std::optional<bool> hasOriginal = p ? std::optional<bool>(p->originalFileName.has_value()) : std::nullopt;
    const bool turnedTrue = hasOriginal.value_or(false) && hasOriginal != m_hadOriginal;
    m_hadOriginal = hasOriginal;
    if (turnedTrue)
        releaseCameraRecovery();
    emit changed();
}

void KavroProjectModel::continueToCamera()
{
    m_recordingSetup = true;
    emit changed();
}

void KavroProjectModel::importActivityChanged(const QUuid& requestID, bool active)
{
    if (active)
        m_videoImportRequest = requestID;
    else if (m_videoImportRequest == requestID)
        m_videoImportRequest.reset();
    emit changed();
}

void KavroProjectModel::originalRecorded(const KavroCollectedOriginal& original)
{
    // The collecting state and changed go out before the save starts, so the view switches to the
    // saving face first.
    m_pendingSourceURL = original.sourceURL;
    m_pendingCollectedOriginal = original;
    m_collecting = true;
    emit changed();
    runSave(SaveKind::attach);
}

void KavroProjectModel::retrySavingOriginal()
{
    m_collecting = true;
    emit changed();
    // Each retry shows progress at once; the branch below decides what there is to save.
    if (m_projects.hasPendingOriginal(m_projectID)) {
        // The record on disk wins over the original held in memory.
        runSave(SaveKind::retryRecord);
    } else if (m_pendingCollectedOriginal) {
        runSave(SaveKind::attach);
    } else {
        // Nothing to save anywhere: releaseCameraRecovery returns on its own unless the store
        // reports a saved original, then the page leaves collecting.
        releaseCameraRecovery();
        m_pendingSourceURL.reset();
        m_pendingCollectedOriginal.reset();
        m_collecting = false;
        emit changed();
    }
}

QCoro::Task<void> KavroProjectModel::runSave(SaveKind kind)
{
    // The model may be destroyed while a save is awaited; self detects that, and the store and
    // identifier are copied to locals first.
    QPointer<KavroProjectModel> self(this);
    ProjectStore* store = &m_projects;
    const QUuid projectID = m_projectID;
    std::optional<QString> failure;
    try {
        // When the in-memory attach fails with pendingRecordingExists, the record on disk belongs
        // to another capture and is retried unchanged. Any other store error is rethrown to the
        // outer handlers.
        if (kind == SaveKind::retryRecord && m_pendingCollectedOriginal) {
            // The record on disk wins, but the original still held here lets
            // the store resume it from this source when the record's own source
            // is gone. A record of another capture is resumed as it stands.
            bool otherCapture = false;
            try {
                QCoro::Task<void> attach = store->attachCollectedOriginal(*m_pendingCollectedOriginal, projectID);
                co_await attach;
            } catch (const ProjectStore::StoreError& error) {
                if (error.kind() != ProjectStore::StoreError::Kind::pendingRecordingExists)
                    throw;
                otherCapture = true;
            }
            if (otherCapture) {
                QCoro::Task<void> retry = store->retryPendingOriginal(projectID);
                co_await retry;
            }
        } else if (kind == SaveKind::retryRecord) {
            QCoro::Task<void> retry = store->retryPendingOriginal(projectID);
            co_await retry;
        } else {
            // This path runs only from originalRecorded or a retry that found an in-memory
            // original, so the optional is set here.
            QCoro::Task<void> attach = store->attachCollectedOriginal(*m_pendingCollectedOriginal, projectID);
            co_await attach;
        }
    } catch (const Error& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        // Whatever else fails, the save ends with an error shown rather than
        // leaving the page "collecting" for good.
        failure = QString::fromUtf8(unexpectedSaveFailure);
    }
    // After destruction no member may be touched, so the outcome is dropped.
    if (!self)
        co_return;
    if (failure) {
        // The pending original is kept on failure, so a later retry can attach it again.
        m_error = failure;
        m_collecting = false;
        emit changed();
        co_return;
    }
    saveSucceeded();
}

void KavroProjectModel::saveSucceeded()
{
    releaseCameraRecovery();
    m_pendingSourceURL.reset();
    m_pendingCollectedOriginal.reset();
    m_collecting = false;
    emit changed();
}

void KavroProjectModel::releaseCameraRecovery()
{
    // The camera's recovery of a take may only go once the project's original
    // is saved: a retry that found nothing to save must not release it for a
    // project that still has no original.
    if (!m_projects.hasSavedOriginal(m_projectID))
        return;
    // A failed release does not undo the save: it becomes the banner message, not the save error,
    // and a later success clears it.
    try {
        m_router.clearCameraRecovery(m_projectID);
        m_collectionMessage.reset();
    } catch (const Error& error) {
        m_collectionMessage = QString::fromUtf8(releaseFailurePrefix) + error.message();
    } catch (const std::exception& error) {
        m_collectionMessage = QString::fromUtf8(releaseFailurePrefix) + QString::fromUtf8(error.what());
    } catch (...) {
        m_collectionMessage = QString::fromUtf8(releaseFailurePrefix) + QString::fromUtf8(unexpectedReleaseFailure);
    }
    emit changed();
}

double KavroProjectModel::maximumPreviewHeight(double availableHeight)
{
    // Example: 800 available gives 625; 300 gives 125, which is raised to the 240 floor.
    return std::max(availableHeight - 175.0, 240.0);
}

} // namespace kavro
