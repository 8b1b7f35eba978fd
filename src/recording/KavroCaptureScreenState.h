#pragma once

// What the capture screen shows and allows, as one pure function of a
// snapshot of the objects it observes and of its own flags. The screen's model
// takes a new snapshot on every change of any of them and derives everything
// again, so no derived value is ever stored and none can go stale.

#include "model/KavroOriginalCollectionProgress.h"
#include "model/KavroRecordingOrientation.h"
#include "recording/KavroRecordingActionState.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

struct KavroCaptureSnapshot {
    QUuid projectID;
    QString selected = QStringLiteral("local");

    // The recording camera service.
    bool serviceReady = true;      // its phase is ready
    bool serviceRecording = false; // its phase is recording
    bool serviceFinishing = false; // its phase is finishing
    // The project of the pending capture, else the prepared project.
    std::optional<QUuid> serviceOwner;
    std::optional<QUuid> pendingCaptureID;
    bool serviceCaptureStopped = false;
    bool serviceSonySource = false;
    bool serviceHasControls = false;
    std::optional<KavroOriginalCollectionProgress> serviceProgress;

    // The camera router.
    std::optional<QUuid> remoteCaptureID;
    std::optional<QUuid> remoteCaptureProjectID;
    bool remoteTakeStopped = false;
    bool routerBusy = false;
    QString remoteSource;
    bool remoteHasControls = false;
    std::optional<KavroOriginalCollectionProgress> routerProgress;

    // The project store: the saving progress kept for this account and
    // project, and whether an original or an import is being attached.
    std::optional<KavroOriginalCollectionProgress> storeProgress;
    bool storeAttaching = false;
    std::optional<QString> accountID;

    // The teleprompter and the chosen camera's readiness.
    bool remotePrompterChosen = false;
    bool remotePromptReady = false;
    bool cameraReady = false;

    // The screen's own flags.
    bool working = false;
    bool preparingCamera = true;
    bool applyingOrientation = false;
    bool orientationReady = false;
    bool confirmedRemoteRecording = false;
    std::optional<KavroRecordingActionState> actionIntent;
};

struct KavroCaptureDerived {
    bool remoteSelection = false;
    bool activeCapture = false;
    bool anotherProject = false;
    bool sonySelection = false;
    bool takeStopped = false;
    std::optional<QUuid> captureID;
    std::optional<KavroOriginalCollectionProgress> collectionProgress;
    KavroRecordingActionState actionState = KavroRecordingActionState::ready;
    bool cameraControlsEnabled = false;
    bool recordActionEnabled = false;
    bool takeActionsEnabled = false;
    // The orientation controls and the camera picker.
    bool orientationEnabled = false;
    bool pickerEnabled = false;
    bool backHidden = false;
};

bool isRemoteCameraSelection(const QString& selected);

// The action state from the collection state C, the announced intent I, an
// active capture A, a take known to record R and a stopped take S.
KavroRecordingActionState captureActionState(std::optional<KavroRecordingActionState> collection,
                                             std::optional<KavroRecordingActionState> intent, bool active,
                                             bool recording, bool stopped);

KavroCaptureDerived deriveCaptureScreen(const KavroCaptureSnapshot& snapshot);

// The settings key of the camera last chosen for a project:
// "KavroVrel.cameraSelection." + account (or the signed-out name) + "." +
// the upper-case project identity. The account is used as given.
QString captureSelectionDefaultsKey(const std::optional<QString>& accountID, const QUuid& projectID);

} // namespace kavro
