#pragma once

#include "app/KavroShellServices.h"
#include "model/KavroCollectedOriginal.h"
#include "projects/KavroProject.h"

#include <QCoro/QCoroTask>
#include <QtCore/QObject>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

class ProjectStore;

// The state of one project's page: which of its five faces shows, the save of
// a just-recorded original into the project with its retry, and the release of
// the camera's recovery record once the project holds its saved original.
class KavroProjectModel : public QObject {
    Q_OBJECT
public:
    enum class Face { unavailable, editor, saveOriginal, choice, capture };

    // What the bar under the choice face shows.
    struct CameraBar {
        enum class Kind { importCaption, recordingCaption, continueButton } kind = Kind::continueButton;
        QString caption;         // the caption text (for continueButton: the waiting caption, or empty)
        bool buttonEnabled = true;
    };

    KavroProjectModel(ProjectStore& projects, KavroShellCoordinator& coordinator, KavroShellCameraRouter& router,
                      QUuid projectID, QObject* parent = nullptr);

    const QUuid& projectID() const { return m_projectID; }
    std::optional<KavroProject> project() const;

    Face face() const;
    CameraBar cameraBar() const;
    bool importBusy() const;
    // The navigation back action is hidden while a save runs (save face), an
    // import is busy (choice face) or the capture screen holds a take (capture face).
    bool backHidden() const;
    // What the capture screen says about leaving it: a take under way keeps the page.
    void setCaptureBackHidden(bool hidden);

    bool recordingSetup() const { return m_recordingSetup; }
    bool showingVideoImport() const { return m_showingVideoImport; }
    void setShowingVideoImport(bool on);
    const std::optional<QUuid>& videoImportRequest() const { return m_videoImportRequest; }
    bool collecting() const { return m_collecting; }
    const std::optional<QString>& error() const { return m_error; }
    void dismissError();
    const std::optional<QString>& pendingSourceURL() const { return m_pendingSourceURL; }
    const std::optional<QString>& collectionMessage() const { return m_collectionMessage; }

    // The save panel's second line.
    QString savePanelText() const;

    // The page was shown (restarted for a new project identifier).
    void appeared();
    void continueToCamera();
    void importActivityChanged(const QUuid& requestID, bool active);
    // The capture screen hands over the verified original of the kept take.
    void originalRecorded(const KavroCollectedOriginal& original);
    void retrySavingOriginal();
    void releaseCameraRecovery();

    // The largest preview the capture screen may use for an available height.
    static double maximumPreviewHeight(double availableHeight);

    static constexpr const char* importCaption = "Finish choosing or importing your video before opening the camera.";
    static constexpr const char* recordingCaption = "Finish or recover the active recording before opening another camera.";
    static constexpr const char* waitingCaption = "Waiting for the teleprompter to receive the complete script…";
    static constexpr const char* addingText =
        "Adding your original to this project. Keep Kavro Vrel open until it is saved.";
    static constexpr const char* retainedText =
        "The camera original is retained. Retry saving it to this project before editing.";
    static constexpr const char* releaseFailurePrefix = "Your original is saved. Camera recovery could not be cleared: ";
    static constexpr const char* unexpectedSaveFailure = "Your original could not be saved to this project.";
    static constexpr const char* unexpectedReleaseFailure = "an unexpected error occurred.";

signals:
    void changed();

private:
    enum class SaveKind { attach, retryRecord };
    QCoro::Task<void> runSave(SaveKind kind);
    void saveSucceeded();
    void storeChanged();

    ProjectStore& m_projects;
    KavroShellCoordinator& m_coordinator;
    KavroShellCameraRouter& m_router;
    QUuid m_projectID;

    bool m_recordingSetup = false;
    bool m_showingVideoImport = false;
    std::optional<QUuid> m_videoImportRequest;
    bool m_collecting = false;
    std::optional<QString> m_error;
    std::optional<QString> m_pendingSourceURL;
    std::optional<KavroCollectedOriginal> m_pendingCollectedOriginal;
    std::optional<QString> m_collectionMessage;
    std::optional<bool> m_hadOriginal;
    bool m_captureBackHidden = false;
};

} // namespace kavro
