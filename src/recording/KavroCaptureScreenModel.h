#pragma once

// The capture screen's state and actions, on the main thread. The model
// outlives its widget: a running action holds the model, so leaving the
// screen never cancels a take; the widget follows `changed()`.

#include "base/CancellationToken.h"
#include "recording/KavroCaptureScreenPorts.h"
#include "recording/KavroCaptureScreenState.h"
#include "recording/KavroRecordingSleeper.h"

#include <QtCore/QObject>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class ProjectStore;
class SettingsStore;

class KavroCaptureScreenModel : public QObject, public std::enable_shared_from_this<KavroCaptureScreenModel> {
    Q_OBJECT
public:
    using RecordedAction = std::function<void(const KavroCollectedOriginal&)>;
    struct Collaborators {
        KavroCaptureCameraPort* camera = nullptr;
        KavroCaptureRouterPort* router = nullptr;
        KavroCapturePrompterPort* prompter = nullptr;
        ProjectStore* projects = nullptr;
        SettingsStore* settings = nullptr;
        KavroRecordingSleeper* sleeper = nullptr;
        // Whatever the collaborators need kept alive as long as the model.
        std::shared_ptr<void> keepAlive;
    };

    static std::shared_ptr<KavroCaptureScreenModel> create(QUuid projectID, QString script, RecordedAction onRecorded,
                                                           Collaborators collaborators);
    ~KavroCaptureScreenModel() override;

    const QUuid& projectID() const { return m_projectID; }
    const QString& selected() const { return m_selected; }
    std::optional<QString> message() const { return m_message; }
    KavroRecordingOrientation desiredOrientation() const { return m_desiredOrientation; }
    bool working() const { return m_working; }
    bool preparingCamera() const { return m_preparingCamera; }
    bool applyingOrientation() const { return m_applyingOrientation; }
    bool orientationReady() const { return m_orientationReady; }
    std::optional<KavroRecordingActionState> actionIntent() const { return m_actionIntent; }

    KavroCaptureSnapshot snapshot() const;
    KavroCaptureDerived derived() const { return deriveCaptureScreen(snapshot()); }
    const Collaborators& collaborators() const { return m_collaborators; }

    QString selectionDefaultsKey() const;
    bool isCameraAvailable(const QString& id) const;
    bool isCameraReady() const;
    // The error line: the screen's message, else the service's, else the router's.
    std::optional<QString> errorLine() const;
    QString statusLine() const;
    // "Starting recording…" or "Waiting for the camera…" while the screen
    // waits; nothing otherwise (the progress block's last rules).
    std::optional<QString> waitingLine() const;
    // The remote camera's orientation, or the one to record in when it reports none.
    KavroRecordingOrientation previewOrientation() const;
    // Width over height of the camera overlay's frame.
    double previewAspectRatio() const;

    // The appearance task; the widget starts it each time it is shown.
    QCoro::Task<void> prepare();
    // The user picked a camera.
    void setSelected(const QString& id);
    QCoro::Task<void> selectCamera(QString id, bool persist);
    QCoro::Task<void> applyOrientation(KavroRecordingOrientation orientation, bool persist);
    void startOrientationChange(KavroRecordingOrientation orientation);
    void retryOrientation();

    // Launchers: each does nothing when its guard fails.
    void recordAction();
    void startOver();
    void next();
    void chooseSonyCandidate(const SonyCameraMovie& movie);

    // The Sony live view runs while the screen is shown and restarts when
    // the service's source changes.
    void startSonyPreviewLoop();
    void stopSonyPreviewLoop();
    void screenHidden();

signals:
    void changed();
    // The remote camera's received preview changed (what the router's
    // remote view reports of it, and so previewAspectRatio); at the
    // preview's frame rate, without changed().
    void previewChanged();

private:
    KavroCaptureScreenModel(QUuid projectID, QString script, RecordedAction onRecorded, Collaborators collaborators);
    void observedChanged();
    void finishAction();
    void setMessage(std::optional<QString> message);
    bool remote() const { return isRemoteCameraSelection(m_selected); }
    void startTakeAction(KavroRecordingActionState intent);

    static QCoro::Task<void> runRecordAction(std::shared_ptr<KavroCaptureScreenModel> self, bool stop);
    static QCoro::Task<void> runStartOver(std::shared_ptr<KavroCaptureScreenModel> self, QUuid captureID);
    static QCoro::Task<void> runNext(std::shared_ptr<KavroCaptureScreenModel> self, QUuid captureID);
    static QCoro::Task<void> runSonyChoice(std::shared_ptr<KavroCaptureScreenModel> self, SonyCameraMovie movie);
    static QCoro::Task<void> runSelection(std::shared_ptr<KavroCaptureScreenModel> self, QString id);
    static QCoro::Task<void> runOrientation(std::shared_ptr<KavroCaptureScreenModel> self,
                                            KavroRecordingOrientation orientation);
    static QCoro::Task<void> sonyPreviewLoop(KavroCaptureCameraPort* camera, KavroRecordingSleeper* sleeper,
                                             CancellationToken token);
    void failRecordAction(const std::exception_ptr& failure);

    QUuid m_projectID;
    QString m_script;
    RecordedAction m_onRecorded;
    Collaborators m_collaborators;

    QString m_selected = QStringLiteral("local");
    bool m_working = false;
    std::optional<KavroRecordingActionState> m_actionIntent;
    bool m_confirmedRemoteRecording = false;
    bool m_preparingCamera = true;
    bool m_applyingOrientation = false;
    bool m_orientationReady = false;
    KavroRecordingOrientation m_desiredOrientation = KavroRecordingOrientation::portrait;
    std::optional<QString> m_message;

    std::optional<KavroOriginalCollectionProgress::Phase> m_lastPhase;
    std::optional<bool> m_sonySource;
    std::optional<CancellationToken> m_sonyLoop;
};

} // namespace kavro
