/*
 * Derives everything the capture screen shows from one snapshot. Remote selections read the
 * router's fields and local ones the service's, and captureActionState then ranks collection,
 * intent and take flags. Nothing here keeps state.
 */
#include "recording/KavroCaptureScreenState.h"

#include "platform/AccountKey.h"

namespace kavro {

// Only the "peer:" and "usb:" prefixes mark a remote camera; "local" and any other text mean this
// computer.
bool isRemoteCameraSelection(const QString& selected)
{
    return selected.startsWith(QStringLiteral("peer:")) || selected.startsWith(QStringLiteral("usb:"));
}

KavroRecordingActionState captureActionState(std::optional<KavroRecordingActionState> collection,
                                             std::optional<KavroRecordingActionState> intent, bool active,
                                             bool recording, bool stopped)
{
    using S = KavroRecordingActionState;
    // The ranking is a collecting phase first, then a failed collection, then an announced intent,
    // then the take's own flags.
    if (collection && isCollecting(*collection))
        return *collection;
    if (collection == S::recover) {
        // A failed collection shows recover until the user asks again.
        if (intent == S::starting || intent == S::retaking || intent == S::stopping || intent == S::preparingTransfer)
            return *intent;
        return active ? S::recover : S::ready;
    }
    // Only start, retake and collecting intents override here; a stopping intent without a failed
    // collection falls through to the take's flags.
    if (intent && (*intent == S::starting || *intent == S::retaking || isCollecting(*intent)))
        return *intent;
    if (stopped && active)
        return S::stopped;
    if (recording)
        return S::recording;
    return active ? S::recover : S::ready;
}

KavroCaptureDerived deriveCaptureScreen(const KavroCaptureSnapshot& s)
{
    KavroCaptureDerived d;
    d.remoteSelection = isRemoteCameraSelection(s.selected);
    // A remote selection is active while the router reports a capture, and a local one whenever
    // the service is not ready.
    d.activeCapture = d.remoteSelection ? s.remoteCaptureID.has_value() : !s.serviceReady;
    // An owner that is absent counts as another project: a capture nobody
    // can place must not be recorded over from here.
    const bool serviceElsewhere = !s.serviceReady && s.serviceOwner != s.projectID;
    const bool routerElsewhere = s.remoteCaptureID && s.remoteCaptureProjectID != s.projectID;
    d.anotherProject = serviceElsewhere || routerElsewhere;
    d.sonySelection = d.remoteSelection ? s.remoteSource == QStringLiteral("sony") : s.serviceSonySource;
    d.takeStopped = d.remoteSelection ? s.remoteTakeStopped : s.serviceCaptureStopped;
    d.captureID = d.remoteSelection ? s.remoteCaptureID : s.pendingCaptureID;

    // The store's progress needs a known account and ignores the capture ID; otherwise the
    // selected side's own progress must match the account, the project and the current capture.
    if (s.accountID && s.storeProgress && s.storeProgress->matches(s.accountID, s.projectID, std::nullopt)) {
        d.collectionProgress = s.storeProgress;
    } else {
        const auto& own = d.remoteSelection ? s.routerProgress : s.serviceProgress;
        if (own && own->matches(s.accountID, s.projectID, d.captureID))
            d.collectionProgress = own;
    }

    std::optional<KavroRecordingActionState> collection;
    if (d.collectionProgress)
        collection = recordingActionState(d.collectionProgress->phase);
    else if (!d.remoteSelection && s.serviceFinishing)
        collection = KavroRecordingActionState::finalizing;
    // A remote take counts as recording only once the screen has confirmed it, not merely because
    // the router has a capture.
    const bool recording =
        d.remoteSelection ? s.confirmedRemoteRecording && s.remoteCaptureID.has_value() : s.serviceRecording;
    const bool stopped = !d.anotherProject && d.takeStopped;
    d.actionState = captureActionState(collection, s.actionIntent, d.activeCapture, recording, stopped);

    const bool busyScreen = s.preparingCamera || s.working || s.applyingOrientation;
    const bool hasControls = d.remoteSelection ? s.remoteHasControls : s.serviceHasControls;
    d.cameraControlsEnabled = !d.anotherProject && !d.takeStopped && !busyScreen && !s.routerBusy && hasControls;

    d.recordActionEnabled = [&] {
        if (d.takeStopped || d.anotherProject || s.storeAttaching || busyScreen || s.routerBusy)
            return false;
        if (blocksRecordAction(d.actionState))
            return false;
        // A new take needs a ready camera and orientation, and a ready prompt when a remote
        // teleprompter is chosen; an active capture skips these checks.
        if (!d.activeCapture) {
            if (!s.cameraReady || !s.orientationReady)
                return false;
            if (s.remotePrompterChosen)
                return s.remotePromptReady;
        }
        return true;
    }();

    d.takeActionsEnabled = !d.anotherProject && d.takeStopped && d.captureID && !s.working && !s.routerBusy
        && !s.preparingCamera && !s.applyingOrientation;
    d.orientationEnabled = !d.activeCapture && !busyScreen && !s.routerBusy && !d.anotherProject;
    d.pickerEnabled = d.orientationEnabled;
    // Back is hidden during an active capture or busy work, but never when another project holds
    // the capture.
    d.backHidden = !d.anotherProject && (d.activeCapture || s.working || s.routerBusy);
    return d;
}

QString captureSelectionDefaultsKey(const std::optional<QString>& accountID, const QUuid& projectID)
{
    // For example, account "a1" gives "KavroVrel.cameraSelection.a1." followed by the project ID
    // in upper case without braces.
    return QStringLiteral("KavroVrel.cameraSelection.") + accountID.value_or(QString::fromUtf16(kSignedOutName))
        + QLatin1Char('.') + projectID.toString(QUuid::WithoutBraces).toUpper();
}

} // namespace kavro
