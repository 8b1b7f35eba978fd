/*
 * Declares the home screen's model, which keeps references to the store and both capture sources,
 * so those must outlive it.
 */
#pragma once

#include "app/KavroShellServices.h"
#include "model/KavroScript.h"
#include "projects/KavroProject.h"

#include <QtCore/QObject>
#include <QtCore/QUuid>

#include <functional>
#include <optional>

namespace kavro {

class ProjectStore;

// The home screen's state: the script picker, the pending deletion, and which
// projects are busy with the camera's current capture.
class KavroHomeModel : public QObject {
    Q_OBJECT
public:
    using OpenAction = std::function<void(const QUuid&)>;

    KavroHomeModel(ProjectStore& projects, KavroShellCameraService& camera, KavroShellCameraRouter& cameraRouter,
                   OpenAction open, QObject* parent = nullptr);

    struct ProjectState {
        QString symbol;
        QString text;
    };
    // Depends on the project alone, so the view can compute it for each card without the model's
    // state.
    static ProjectState projectState(const KavroProject& project);

    bool selectingScript() const { return m_selectingScript; }
    void setSelectingScript(bool on);
    const std::optional<QUuid>& deleting() const { return m_deleting; }
    void requestDeletion(const QUuid& projectID);
    void cancelDeletion();

    bool isProjectBusy(const QUuid& projectID) const;
    // An empty OpenAction makes this a no-op.
    void openProject(const QUuid& projectID) const
    {
        if (m_open)
            m_open(projectID);
    }
    void startProject(const KavroScript& script);
    void confirmDeletion();

    ProjectStore& projects() const { return m_projects; }

    // Text the store's error receives when a deletion is confirmed for a project held by a
    // capture.
    static constexpr const char* busyDeletionText = "Finish or recover this recording before deleting its project.";

signals:
    void changed();

private:
    void deleteProject(const QUuid& projectID);

    ProjectStore& m_projects;
    KavroShellCameraService& m_camera;
    KavroShellCameraRouter& m_cameraRouter;
    OpenAction m_open;
    bool m_selectingScript = false;
    // At most one project awaits confirmation; empty means no confirmation is wanted.
    std::optional<QUuid> m_deleting;
};

} // namespace kavro
