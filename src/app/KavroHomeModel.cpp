/*
 * Turns the project store and the two capture sources into the home screen's state, re-emitting
 * each source's changed signal as its own so one listener sees every change. The picker flag and
 * the single pending deletion change only through their setters, which emit changed. Starting and
 * deleting projects report failures through the store's error instead of throwing. A deletion
 * takes two steps: requestDeletion records the ID, then confirmDeletion or cancelDeletion ends it,
 * and the busy check runs again at confirmation.
 */
#include "app/KavroHomeModel.h"

#include "projects/ProjectStore.h"

namespace kavro {

KavroHomeModel::KavroHomeModel(ProjectStore& projects, KavroShellCameraService& camera,
                               KavroShellCameraRouter& cameraRouter, OpenAction open, QObject* parent)
    : QObject(parent)
    , m_projects(projects)
    , m_camera(camera)
    , m_cameraRouter(cameraRouter)
    , m_open(std::move(open))
{
    connect(&m_projects, &ProjectStore::changed, this, &KavroHomeModel::changed);
    connect(&m_camera, &KavroShellCameraService::changed, this, &KavroHomeModel::changed);
    connect(&m_cameraRouter, &KavroShellCameraRouter::changed, this, &KavroHomeModel::changed);
}

// The two fields are chosen on different keys: an exported project without an original gets the
// checkmark symbol but the text "Continue setup".
KavroHomeModel::ProjectState KavroHomeModel::projectState(const KavroProject& project)
{
    using Stage = KavroProject::Stage;
    const bool hasOriginal = project.originalFileName.has_value();
    ProjectState state;
    // The symbol looks at the stage first, the text at the original first.
    if (project.stage == Stage::exported)
        state.symbol = QStringLiteral("checkmark.circle.fill");
    else
        state.symbol = hasOriginal ? QStringLiteral("scissors") : QStringLiteral("video.badge.plus");
    if (hasOriginal)
        state.text = project.stage == Stage::exported ? QStringLiteral("Exported · open review")
                                                      : QStringLiteral("Continue editing");
    else
        state.text = project.stage == Stage::recording ? QStringLiteral("Recover recording")
                                                       : QStringLiteral("Continue setup");
    return state;
}

void KavroHomeModel::setSelectingScript(bool on)
{
    // An unchanged value returns early, so a repeat call, such as the picker's finished handler
    // after startProject has already cleared the flag, emits nothing.
    if (on == m_selectingScript)
        return;
    m_selectingScript = on;
    emit changed();
}

void KavroHomeModel::requestDeletion(const QUuid& projectID)
{
    // Replaces any pending ID, and emits even when the ID is the same one.
    m_deleting = projectID;
    emit changed();
}

void KavroHomeModel::cancelDeletion()
{
    // With nothing pending nothing is emitted, so a cancel after the deletion has already ended
    // stays silent.
    if (!m_deleting)
        return;
    m_deleting.reset();
    emit changed();
}

bool KavroHomeModel::isProjectBusy(const QUuid& projectID) const
{
    // An absent answer never matches.
    for (const KavroCaptureProjectSource* side : {static_cast<const KavroCaptureProjectSource*>(&m_camera),
                                                  static_cast<const KavroCaptureProjectSource*>(&m_cameraRouter)}) {
        const std::optional<QUuid> project = side->captureProjectID();
        if (project && *project == projectID)
            return true;
    }
    return false;
}

void KavroHomeModel::startProject(const KavroScript& script)
{
    QUuid projectID;
    // On a thrown Error the store records the message and the selection stays on, so the picker
    // remains open.
    try {
        projectID = m_projects.createProject(script.title, script.original);
    } catch (const Error& error) {
        m_projects.setError(error.message());
        return;
    }
    // The selection ends before the open action runs; with an empty action the call only ends the
    // selection.
    setSelectingScript(false);
    if (m_open)
        m_open(projectID);
}

void KavroHomeModel::deleteProject(const QUuid& projectID)
{
    try {
        m_projects.deleteProject(projectID);
    } catch (const Error& error) {
        m_projects.setError(error.message());
    }
}

void KavroHomeModel::confirmDeletion()
{
    if (m_deleting) {
        // Busy is checked again here, since a capture can begin between the request and the
        // confirmation.
        if (isProjectBusy(*m_deleting))
            m_projects.setError(QString::fromUtf8(busyDeletionText));
        else
            deleteProject(*m_deleting);
    }
    // Cleared and announced whether or not a deletion was pending.
    m_deleting.reset();
    emit changed();
}

} // namespace kavro
