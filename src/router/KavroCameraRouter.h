#pragma once

// The one object through which this computer uses a camera on another device
// (the controller side) and serves as a camera for another device (the
// camera side). It lives for the whole run and is connected by activate();
// the per-account reload follows the signed-in account into its own folder
// and restores the control lease, the capture-ownership archive and any
// outstanding remote capture.
//
// Main thread only, except where a member says otherwise. The operations are
// spread over files by concern (KavroCameraRouter<Concern>.cpp); they share
// the state below. A feature added later declares its members in a section
// of its own here and puts its bodies in a file of its own.

#include "base/CancellationToken.h"
#include "base/SerialQueue.h"
#include "model/KavroCollectedOriginal.h"
#include "model/KavroOriginalCollectionProgress.h"
#include "model/PlayableOriginal.h"
#include "model/KavroRecordingOrientation.h"
#include "preview/KavroCameraPreviewFrames.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "preview/KavroH264Decompressor.h"
#include "preview/KavroPreviewRateMeter.h"
#include "protocol/KavroSonySettingSnapshot.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControls.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "protocol/VrelV2PeerMessage.h"
#include "router/KavroCameraCaptureArchive.h"
#include "router/KavroCameraCommand.h"
#include "router/KavroCameraRouterLease.h"
#include "router/KavroCameraRouterServices.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Clock;
class KavroH264PreviewDecoder;
class KavroH264PreviewReceiver;
class KavroH264PreviewSender;

// The objects the router works with; each must outlive it.
struct KavroCameraRouterCollaborators {
    KavroRouterAccount& account;
    KavroRouterCoordinator& coordinator;
    KavroRouterLinkEngine& linkEngine;
    KavroRouterCameraService& service;
    KavroRouterWiredLink& wire;
    KavroRouterLocalPreview& localPreview;
    const Clock& clock;
};

struct KavroCameraRouterOptions {
    // The application-support path of a relative path ("KavroVrel/…");
    // the user's own application-support folder when empty.
    std::function<QString(const QString& relativePath)> applicationSupportPath;
    // The decoder of the selected camera's H.264 preview; libavcodec when empty.
    KavroH264DecompressorFactory decompressors;
    // The controller's check of a collected original (playable, its size and
    // SHA-256); validatePlayableOriginal when empty.
    std::function<QCoro::Task<MeasuredOriginal>(QString path)> validateOriginal;
    // The pause between two looks of the camera side's hand-over wait. The
    // wait's limit is counted on the clock's uptime, so tests move the clock
    // and shorten only this.
    std::chrono::milliseconds handOverPoll{100};
};

class KavroCameraRouter final : public QObject {
    Q_OBJECT
public:
    using Lease = KavroCameraRouterLease;

    // The controller this computer's preview goes to while it serves as a camera.
    struct PreviewSubscription {
        QString controllerID;
        QUuid projectID;
        bool wired = false;
        friend bool operator==(const PreviewSubscription&, const PreviewSubscription&) = default;
    };

    static constexpr auto kLeaseFileName = "lease.json";
    static constexpr auto kCaptureArchiveFileName = "capture-owners.json";
    static constexpr auto kRemoteCaptureFileName = "remote-capture.json";
    static constexpr auto kRetainedTakesFolderName = "Retained Takes";
    // The release proofs of retained take records.
    static constexpr auto kRetiredProof = "retired";
    static constexpr auto kNotDispatchedProof = "not-dispatched";
    // The longest router record read back; anything larger is refused unread.
    // The lease keeps only what replay needs (kLeaseRequestsPerKind), far
    // below its limit.
    static constexpr qint64 kMaximumLeaseBytes = 64 * 1024 * 1024;
    // How many of the newest requests of each kind the lease keeps for
    // replay, besides those about the capture the camera holds now.
    static constexpr qsizetype kLeaseRequestsPerKind = 16;
    static constexpr qint64 kMaximumArchiveBytes = 16 * 1024 * 1024;
    static constexpr qint64 kMaximumCaptureRecordBytes = 256 * 1024;

    static constexpr auto kArchiveLoadFailureText =
        "Camera ownership could not be verified. Retained originals need review; recording is blocked.";
    static constexpr auto kCameraDisconnectedText =
        "Camera disconnected. Its original and capture identity are retained.";
    static constexpr auto kNoVerifiedOwnershipText =
        "This retained capture has no verified controller/project ownership. Its original remains on the camera "
        "device for review.";
    static constexpr auto kOtherOwnerText =
        "Only this recording's original control device and project can retrieve its original.";

    // Takes its initial values, observes both transports' file progress and
    // aligns the preview pipeline with a fresh generation. Nothing is
    // installed on other objects before activate().
    KavroCameraRouter(KavroCameraRouterCollaborators collaborators, KavroCameraRouterOptions options = {},
                      QObject* parent = nullptr);
    ~KavroCameraRouter() override;

    // ---- Lifecycle (KavroCameraRouter.cpp) ----
    // The reload, the hooks on the coordinator, the USB link and the camera
    // service (replacing earlier ones), the lease restored, the camera
    // service refreshed, then the USB link started. May run many times.
    // Throws what the USB link's start throws.
    QCoro::Task<void> activate();
    // A new preview generation and an empty preview pipeline; the received
    // picture, its size and description stay.
    void resetPreview();
    void cameraPeerConnected(const QString& peerID);
    void cameraPeerDisconnected(const QString& peerID);
    // The selected project while a remote capture is outstanding.
    std::optional<QUuid> remoteCaptureProjectID() const;
    // "usb:<device>" or "peer:<device>" of the camera holding the outstanding capture.
    std::optional<QString> remoteCaptureCameraID() const;
    // The camera session a Watch may drive now, or none.
    std::optional<KavroWatchCameraRoute> currentWatchCameraRoute() const;
    void setStatus(const QString& status);
    // The settings panel shows a remote quality change's failure here too.
    void setError(const QString& error);

    // ---- Account folder, records and questions (KavroCameraRouterAccount.cpp) ----
    // The signed-in account's router folder (resolved on every call).
    QString accountFolder() const;
    QString leaseURL() const;
    QString captureArchiveURL() const;
    // Follows the signed-in account: on a change, drops the camera-side
    // records and the controller's capture and reads the new account's
    // files; always reloads the camera service's state and installs the
    // coordinator's questions. Never throws; reports only through
    // archiveLoadFailure().
    void reloadForAccount();
    // Prunes the lease to what replay needs and writes it ("null" without
    // one) atomically on the lease's writer thread; saves reach the disk in
    // the order they were asked for. Throws the file error.
    QCoro::Task<void> writeLease();
    // writeLease for the rare paths that cannot wait as a task (activation,
    // a never-dispatched proof): blocks until the write is done.
    void saveLease();
    // Writes the archive once it is usable for the signed-in account. Throws
    // VrelV2PeerFailure::identity() (nothing written) or the file error.
    void saveCaptureArchive();
    bool cameraIsBusy() const;
    std::optional<QUuid> cameraActiveProjectID() const;
    // A stop, finalize or state query about an owned capture that was proved
    // never dispatched may be answered without the lease.
    bool isOwnedUndispatchedQuery(const QUuid& captureID, const VrelV2PeerMessage& request,
                                  const QString& controllerID, const QString& accountID) const;
    // Throws KavroCameraError::message unless the capture is owned by this
    // controller and the request's project.
    void checkOriginalRetrieval(const QUuid& captureID, const VrelV2PeerMessage& request,
                                const QString& controllerID, const QString& accountID) const;
    static QStringList orientationNames(const QList<KavroRecordingOrientation>& orientations);
    // The account-verified peer of the link engine with this identifier
    // (also connected, when asked).
    std::optional<VrelLinkPeer> verifiedLinkPeer(const QString& deviceID, bool connected) const;

    // ---- Controller capture record (KavroCameraRouterCaptureRecord.cpp) ----
    QString remoteCaptureURL() const;
    QString retainedTakeURL(const QUuid& captureID) const;
    // Writes "remote-capture.json" from the router's fields. Throws.
    void saveRemoteCapture(const QUuid& captureID);
    // Copies the record on disk into the capture's retained take record with
    // its release proof. Throws the file error, or VrelV2PeerFailure::
    // identity() when the record is not this capture, project and camera.
    void retainRemoteTake(const QUuid& captureID, const QString& releaseProof);
    // A retained take record proves this capture of this project released.
    bool retainedReleaseProof(const QUuid& projectID, const QUuid& captureID) const;
    // Loads the stopped-take fields from a record the caller matched.
    void restoreRemoteCapture(const QMap<QString, QString>& record, const QUuid& captureID, const QString& cameraID);
    // Forgets the outstanding remote capture of a project that saved its
    // original and releases the camera service's pending capture of it.
    void clearCameraRecovery(const QUuid& projectID);

    // ---- Request channel (KavroCameraRouterRequests.cpp) ----
    // How long each kind of request may wait for its reply, in seconds.
    static constexpr double kClaimCameraTimeout = 20;
    static constexpr double kCameraCapabilitiesTimeout = 20;
    static constexpr double kCameraPreviewTimeout = 20;
    static constexpr double kCameraControlTimeout = 20;
    static constexpr double kCameraFormatTimeout = 20;
    static constexpr double kCameraOrientationTimeout = 20;
    static constexpr double kCameraStartTimeout = 30;
    static constexpr double kCameraRetakeTimeout = 30;
    static constexpr double kCameraStopTimeout = 600;
    static constexpr double kCameraFinalizeTimeout = 600;
    static constexpr double kOriginalRequestTimeout = 3600;

    using RequestConfiguration = std::function<void(VrelV2PeerMessage&)>;
    // Sends one request about the selected camera and project (over USB when
    // the camera is wired, else over the nearby link) and returns its "ok"
    // reply. Throws VrelV2PeerFailure::unverifiedPeer() without a project,
    // camera or session (nothing sent), the route's failure unchanged, or
    // VrelV2PeerFailure::identity() when the reply does not answer exactly
    // this request for the account, camera and project selected now.
    // Changes no field.
    QCoro::Task<VrelV2PeerMessage> sendCameraRequest(VrelV2PeerMessage::Kind kind, std::optional<QUuid> captureID,
                                                     RequestConfiguration configure, double timeoutSeconds);

    // ---- Remote preview intake (KavroCameraRouterPreviewIntake.cpp) ----
    // The one-line descriptions of the received preview (%1 × %2 pixels).
    static constexpr auto kFullHDPreviewText = "Full HD preview \u00B7 %1 \u00D7 %2";
    static constexpr auto kLimitedPreviewText = "Preview source limited to %1 \u00D7 %2.";
    static constexpr auto kFullHDH264PreviewText = "Full HD hardware H.264 preview \u00B7 %1 \u00D7 %2";
    static constexpr auto kLimitedH264PreviewText = "H.264 preview source limited to %1 \u00D7 %2.";
    // The shortest spacing of two key-frame requests, in seconds.
    static constexpr double kKeyframeRequestInterval = 0.35;
    // The widest and tallest H.264 preview frame that is decoded.
    static constexpr qint32 kMaximumH264PreviewSide = 1920;

    // Registers the receiver of the selected network camera's H.264 preview
    // on its link session when the camera sends H.264 over the nearby link
    // and the session supports it; otherwise only drops the old one.
    void startFastPreview();
    // Camera side: stops this computer's outgoing H.264 preview stream.
    void stopFastPreviewSender();

    // ---- Remote camera state (KavroCameraRouterRemoteState.cpp) ----
    static constexpr auto kDefaultRemoteName = "Remote camera";
    // What a camera calls its own camera when it has no device name for it.
    static constexpr auto kCameraOwnSourceName = "This device";
    // Mirrors the camera state a reply carries; every field is written.
    void applyRemoteState(const VrelV2PeerMessage& reply);
    // Lets go of the selected camera's preview: asks the camera to stop
    // sending it (its answer ignored) and clears the received preview. The
    // selection stays. Never throws.
    QCoro::Task<void> leaveRemoteCamera();
    // The user-facing sentence of any failure: an Error's message, else its what().
    static QString failureText(const std::exception& failure);
    // The receipt the controller may hold for a stopped take of `captureID`
    // on `cameraID`: that capture and camera, at least one byte and a
    // SHA-256 of 64 lower-case hexadecimal digits.
    static bool acceptsReceipt(const VrelV2OriginalReceipt& receipt, const QString& cameraID, const QUuid& captureID);

    // ---- Camera side: answers (KavroCameraRouterReplies.cpp) ----
    static constexpr auto kRetainedNotDispatchedText =
        "The camera retained proof that this recording was never dispatched. Start a new recording identity.";
    // Ends a command whose execution succeeded: the account checked against
    // the admitted one, the "ok" reply stored in the lease, the lease saved
    // (awaited, off the main thread), the account checked again, then the
    // reply sent on the command's route and the service's status shown;
    // `dispatching` is released. Any failure of these steps goes to
    // failCameraCommand. `alreadyNotDispatched`: the command is about a
    // capture recorded as never dispatched.
    QCoro::Task<void> finishCameraCommand(KavroCameraCommand command, bool alreadyNotDispatched = false);
    // The "ok" reply to `request`, with the camera's state for the kinds that
    // report it and `receipt` in its sent form.
    VrelV2PeerMessage makeCameraReply(const VrelV2PeerMessage& request,
                                      const std::optional<VrelV2OriginalReceipt>& receipt,
                                      bool alreadyNotDispatched) const;
    // Answers a failed or refused command. A fresh cameraStart that provably
    // never reached the camera is recorded as such in the ownership archive
    // and answered "ok" with `recording` false (stored in the lease and saved
    // first); every other failure is answered "error" and stored nowhere.
    // Failures of its own saves and sends are swallowed. Shows the whole
    // failure text in error(); leaves `dispatching` alone. Never throws.
    void failCameraCommand(const KavroCameraCommand& command, const std::exception& failure);
    // The failure reply: "ok" with `recording` false when `notDispatched`,
    // else "error"; `text` cut to whole characters within 500 UTF-8 bytes.
    static VrelV2PeerMessage makeFailureReply(const VrelV2PeerMessage& request, bool notDispatched,
                                              const QString& text);
    // Marks the command's capture never dispatched in the ownership archive
    // (recording its owner first when it has none) and saves the archive.
    // False, whatever failed, unless the mark is on disk.
    bool recordNotDispatched(const KavroCameraCommand& command);
    // Awaits one camera-service step of a command, then finishes it, or
    // releases `dispatching` and fails it. Nothing happens once the router is gone.
    QCoro::Task<void> completeAwaitedCommand(KavroCameraCommand command, QCoro::Task<void> step);
    // Hands an answer to the route its command came on: the USB link, which
    // must be authenticated with `peer` as its peer, or the nearby link's
    // session with `peer`. Throws the route's refusal (VrelV2PeerFailure).
    void sendReply(const VrelV2PeerMessage& reply, const QString& peer, bool wired);

    // ---- Camera side: commands (KavroCameraRouterCommands.cpp) ----
    static constexpr auto kAccountOperationText =
        "Wait for the account operation to finish before starting a recording.";
    static constexpr auto kRestoreOwnershipText = "Restore this account's camera ownership before recording.";
    static constexpr auto kUncertainRetransmissionText =
        "This command is retained with uncertain state. Use Stop / Recover; REC is not repeated.";
    static constexpr auto kFinishingAnotherActionText = "The camera is finishing another acknowledged action.";
    static constexpr auto kTakeoverWhileBusyText = "Stop and recover the current camera recording before takeover.";
    static constexpr auto kClaimFirstText = "Claim this camera from the same-account controller first.";
    static constexpr auto kStartWithoutOrientationText =
        "Confirm Portrait or Landscape on the controller before starting.";
    static constexpr auto kRetiredTakeText = "This take was retained by Start Over. Record a new take before Next.";
    static constexpr auto kStartOverWhileRecordingText = "Stop the current take before Start Over.";
    static constexpr auto kActiveCaptureText = "The camera has an active or uncertain capture.";
    static constexpr auto kSwitchLensText = "Select a camera lens from its reported Camera menu.";
    // How long a hand-over over the nearby link waits for the controller's
    // verification, counted from the return of the link's send.
    static constexpr double kHandOverWaitSeconds = 3600.0;
    // How long cameraStart, cameraStop, cameraFinalize and cameraRetake wait
    // for a running command (on the clock's uptime), and the step they wait in.
    static constexpr double kDispatchWaitSeconds = 15.0;
    static constexpr std::chrono::milliseconds kDispatchWaitStep{20};

    // Admits, runs and answers one command of a controller: sender, account,
    // ownership archive, replay, dispatch wait, busy, claim and lease,
    // write-ahead, then the kind's execution. Never throws; every command but
    // the controller's own preview notice gets exactly one answer.
    QCoro::Task<void> handleCameraCommand(VrelV2PeerMessage message, QString peerID, bool wired);
    // A cameraStart of a capture this camera has never seen (no owner record,
    // not the service's pending capture, no stored receipt).
    bool isFreshStart(const VrelV2PeerMessage& request);

    // ---- Camera side: this computer's preview (KavroCameraRouterPreviewPublishing.cpp) ----
    // Ends the transport of a local H.264 frame through the preview tap's
    // completion. Any thread.
    static void completeLocalH264PreviewTransport(const KavroRouterCameraService::TransportCompletion& tap,
                                                  const VrelV2H264PreviewFrame& frame, bool delivered);

    // ---- Camera selection and claim (KavroCameraRouterSelection.cpp) ----
    static constexpr auto kWaitBeforeSelectingText =
        "Wait for the current camera setting to be acknowledged before selecting another source.";
    static constexpr auto kRecoverBeforeSelectingText =
        "Recover the current recording in its owning project before selecting another camera.";
    static constexpr auto kJpegPreviewNoticeText = "This camera source uses a JPEG preview.";
    static constexpr auto kConnectedSuffix = " connected.";
    // Makes `peer` (over USB when `wired`) the recording camera of
    // `project`: leaves the camera chosen before, takes up an outstanding
    // capture of this camera from disk, claims the camera, mirrors its state
    // and switches its preview on. Never throws: refusals and failures go to
    // error(), success to status().
    QCoro::Task<void> selectCamera(QString peer, QUuid project, bool wired);

    // ---- Remote REC, STOP and Start Over (KavroCameraRouterRecording.cpp) ----
    static constexpr auto kUpdateForTakeReviewText =
        "Update the camera device to this version of Kavro Vrel to use Stop, Start Over and Next.";
    static constexpr auto kRecoverAndSignInText =
        "Recover the current remote capture and sign in before starting again.";
    static constexpr auto kConfirmOrientationText =
        "Update the camera device to this version of Kavro Vrel and confirm recording orientation before starting.";
    static constexpr auto kStartNotDispatchedText =
        "The camera confirmed recording was not dispatched. Adjust its setup and try again.";
    static constexpr auto kRecordingOnPrefix = "Recording on ";
    static constexpr auto kStopNotDispatchedText = "This capture was never dispatched.";
    static constexpr auto kStoppedStatusText = "Recording stopped. Choose Next or Start Over.";
    static constexpr auto kStopBeforeStartOverText = "Stop this take and update its camera device before Start Over.";
    static constexpr auto kStartOverStatusText = "Previous take retained. Ready for a new recording.";

    // REC: writes the capture to disk, then sends cameraStart with the
    // orientation. Throws KavroCameraError (notDispatched only with the
    // camera's proof or before anything was written), the file error, or
    // the request's failure (the capture then stays, uncertain).
    QCoro::Task<void> startRemoteRecording(QUuid captureID);
    // STOP (also "Stop / Recover"): finalizes the take, or stops it on a
    // camera without take review, and keeps the camera's receipt on disk.
    QCoro::Task<void> stopRemoteRecording(QUuid projectID);
    // Start Over: retires the stopped take on the camera's confirmation.
    QCoro::Task<void> startOverRemote(QUuid projectID);
    // The camera's proof that REC never started this capture: an "ok" reply
    // for it, not recording, neither finalized nor retired, and without a
    // receipt of its original.
    static bool isNotDispatchedReply(const VrelV2PeerMessage& reply, const QUuid& captureID, const QUuid& projectID,
                                     const QString& controllerID);
    // Moves the collection progress of `operationID` to `phase` while it is
    // this account's; bytes replaced only when given, detail always.
    void setCollectionPhase(KavroOriginalCollectionProgress::Phase phase, const QUuid& operationID,
                            std::optional<qint64> receivedBytes, std::optional<QString> detail);
    // Sets the request's orientation to the camera orientation of this
    // moment ("landscape", else "portrait").
    RequestConfiguration fillRecordingOrientation() const;

    // ---- Remote original collection (KavroCameraRouterCollection.cpp) ----
    static constexpr auto kCollectNotDispatchedText =
        "The camera confirmed this REC was never dispatched. You can start a new recording.";
    static constexpr auto kNetworkOriginalVerifiedText = "Original received and verified.";
    static constexpr auto kWiredOriginalVerifiedText = "USB original verified.";
    // Next for a stopped remote take: asks the camera for the take's
    // original, waits until it arrived here, checks it again against the
    // receipt (size, SHA-256, playable) and returns it for the project.
    // Throws VrelV2PeerFailure::identity() (nothing changed) unless the take
    // is stopped, of this capture and project, signed in, not busy and with
    // a selected camera; otherwise the collection's failure, after which the
    // take stays for another Next (except after the camera's proof that REC
    // never left, KavroCameraError::notDispatched, which gives it up).
    QCoro::Task<KavroCollectedOriginal> collectRemoteOriginal(QUuid projectID, QUuid captureID);

    // ---- Remote camera settings, format and orientation (KavroCameraRouterSettings.cpp) ----
    static constexpr auto kStopBeforeFormatText = "Stop and collect this recording before changing format.";
    static constexpr auto kStopBeforeOrientationText =
        "Stop and collect the current original before changing recording orientation.";
    static constexpr auto kOrientationNotAcknowledgedText =
        "The camera device must run this version of Kavro Vrel to acknowledge the selected recording orientation.";

    // Changes one capture control of the selected camera and returns the
    // camera's new controls. Throws KavroCameraError::message (nothing sent)
    // when the recording state or the camera's controls do not allow it, the
    // request's failure, or VrelV2PeerFailure::identity() when the reply does
    // not report valid controls of the expected device (mirror unchanged).
    QCoro::Task<VrelV2CaptureControls> applyRemoteSetting(VrelV2CaptureControlCommand command);
    // applyRemoteSetting with its failure shown in error(). Never throws.
    QCoro::Task<void> applyRemoteControls(VrelV2CaptureControlCommand command);
    // Sets a Sony camera's property by its code; the reply is mirrored, a
    // failure shown in error(). Never throws.
    QCoro::Task<void> sendRemoteControl(quint16 code, QByteArray value);
    // Sets the request's Sony property code and value.
    static RequestConfiguration fillSonyControl(quint16 code, QByteArray value);
    // Changes the capture format; the reply must report it selected.
    QCoro::Task<void> setRemoteFormat(QString formatID);
    // Changes the recording orientation; the reply must report it.
    QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation orientation);

    // ---- The received preview (each change emits previewChanged()) ----
    const std::optional<QByteArray>& remotePreview() const { return m_remotePreview; }
    const std::optional<double>& measuredPreviewFPS() const { return m_measuredPreviewFPS; }
    const std::optional<int>& receivedPreviewWidth() const { return m_receivedPreviewWidth; }
    const std::optional<int>& receivedPreviewHeight() const { return m_receivedPreviewHeight; }
    const std::optional<QString>& previewDetail() const { return m_previewDetail; }

    // ---- Published state (each change emits changed()) ----
    const std::optional<VrelV2CaptureControls>& remoteControls() const { return m_remoteControls; }
    const std::optional<VrelV2CameraCapabilities>& remoteCapabilities() const { return m_remoteCapabilities; }
    const QList<KavroSonySettingSnapshot>& remoteSonySettings() const { return m_remoteSonySettings; }
    const QString& remoteSource() const { return m_remoteSource; }
    const std::optional<KavroRecordingOrientation>& remoteOrientation() const { return m_remoteOrientation; }
    const QList<KavroRecordingOrientation>& supportedRemoteOrientations() const
    {
        return m_supportedRemoteOrientations;
    }
    const QString& remoteName() const { return m_remoteName; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& error() const { return m_error; }
    // An operation of the controller side holds the router (selection, REC,
    // STOP, Start Over, Next, a format or orientation change).
    bool busy() const { return m_busyHolds > 0; }
    bool controlsApplying() const { return m_controlsApplying; }
    const std::optional<QUuid>& remoteCaptureID() const { return m_remoteCaptureID; }
    bool remoteTakeStopped() const { return m_remoteTakeStopped; }
    bool remoteSupportsTakeReview() const { return m_remoteSupportsTakeReview; }
    const std::optional<KavroOriginalCollectionProgress>& originalCollectionProgress() const
    {
        return m_originalCollectionProgress;
    }

    // ---- Further state ----
    const std::shared_ptr<KavroCameraPreviewFrames>& previewFrames() const { return m_previewFrames; }
    const KavroPreviewRateMeter& previewRateMeter() const { return m_previewRateMeter; }
    const QUuid& previewGeneration() const { return m_previewGeneration; }
    const std::shared_ptr<KavroH264PreviewReceiver>& fastPreviewReceiver() const { return m_fastPreviewReceiver; }
    const QString& negotiatedRemoteCodec() const { return m_negotiatedRemoteCodec; }
    double lastKeyframeRequestAt() const { return m_lastKeyframeRequestAt; }
    const std::optional<double>& lastPreviewFrameAt() const { return m_lastPreviewFrameAt; }
    const std::optional<VrelV2OriginalReceipt>& remoteStoppedReceipt() const { return m_remoteStoppedReceipt; }
    const std::optional<QString>& remoteStoppedObjectID() const { return m_remoteStoppedObjectID; }
    const std::optional<QString>& activeAccountID() const { return m_activeAccountID; }
    const std::optional<QString>& selectedPeer() const { return m_selectedPeer; }
    const std::optional<QUuid>& selectedProject() const { return m_selectedProject; }
    bool selectedWired() const { return m_selectedWired; }
    bool watchRouteActive() const { return m_watchRouteActive; }
    const std::optional<PreviewSubscription>& previewSubscription() const { return m_previewSubscription; }
    const QString& subscribedPreviewCodec() const { return m_subscribedPreviewCodec; }
    bool dispatching() const { return m_dispatching; }
    const std::optional<Lease>& lease() const { return m_lease; }
    const std::optional<KavroCameraCaptureArchive>& captureArchive() const { return m_captureArchive; }
    const std::optional<QString>& archiveLoadFailure() const { return m_archiveLoadFailure; }
    KavroRouterCameraService& service() const { return m_service; }
    KavroRouterWiredLink& wire() const { return m_wire; }

signals:
    // The state of either side changed; never for a preview frame alone.
    void changed();
    // The received preview changed: a picture or decoded frame arrived, its
    // size, rate or description changed, or it was cleared. Fires at the
    // preview's frame rate; only what shows the preview listens.
    void previewChanged();

private:
    friend class KavroCameraRouterTestAccess;

    void publish() { emit changed(); }
    void publishPreview() { emit previewChanged(); }

    // One operation's hold on `busy`, taken on construction; released once,
    // by release() or when it goes (an exception of any kind included),
    // and never after the router is gone.
    class BusyHold {
    public:
        explicit BusyHold(KavroCameraRouter& router);
        ~BusyHold() { release(); }
        BusyHold(const BusyHold&) = delete;
        BusyHold& operator=(const BusyHold&) = delete;
        // Lets go and publishes.
        void release();

    private:
        QPointer<KavroCameraRouter> m_router;
        bool m_held = true;
    };
    std::optional<QString> signedInAccountID() const;
    // Merges a transport's file progress into the collection progress when it
    // belongs to the collection and arrived on the selected camera's route.
    void applyTransferProgress(const std::optional<VrelLinkFileProgress>& file, bool wired);
    void observeLinkFileProgress();
    void observeWiredTransferProgress();
    void installHooks();
    void restoreLeaseAtActivation();
    // Stops serving this computer's preview to its subscriber.
    void stopServingPreview();
    void installCoordinatorQuestions();
    void restoreRemoteCaptureRecord();
    std::optional<QMap<QString, QString>> readCaptureRecord(const QString& path) const;
    // Takes up the capture of "remote-capture.json" when it is of this
    // camera, project and route.
    void restoreCaptureOfCamera(const QString& peer, const QUuid& project, bool wired);
    bool routeCarriesH264Preview(const QString& peer, bool wired) const;
    // Sends a format or orientation change with `busy` raised while it
    // waits and mirrors the reply only when `confirms` accepts it (else
    // VrelV2PeerFailure::identity()).
    QCoro::Task<void> sendConfirmedChange(VrelV2PeerMessage::Kind kind, RequestConfiguration configure,
                                          double timeoutSeconds,
                                          std::function<bool(const VrelV2PeerMessage&)> confirms);
    // Ends a STOP that failed after it began: its progress failed.
    void failStop(const QUuid& operationID, const QString& text);
    // The collection run of Next: returns the path of the verified original.
    QCoro::Task<QString> requestRemoteOriginal(QUuid projectID);
    // Throws VrelV2PeerFailure::identity() unless the published progress is
    // still the run's and account, project, capture and camera are the run's.
    void requireCollectionIdentity(const QUuid& operationID, const QString& accountID, const QUuid& projectID,
                                   const QUuid& captureID, const QString& peerID) const;
    void writeCaptureRecord(const QString& path, const QMap<QString, QString>& record) const;
    // Writes one router file atomically, mode 0600, in its folder and the
    // folder above made 0700. Throws the file error.
    static void writeRouterFile(const QString& path, const QByteArray& bytes);
    // Prunes the lease and returns the write of its state now, for the writer thread.
    std::function<void()> leaseWrite();
    // Publishes a decoded frame into the frame store; any thread.
    void observePreviewMetadata(const KavroDecodedPreviewSample& sample, const QUuid& generation);

    // ---- Camera side: execution (KavroCameraRouterCommands.cpp) ----
    // The sender is who it says: a verified nearby session with session
    // control, or the USB link's authenticated peer.
    bool senderIsVerified(const QString& peerID, bool wired) const;
    // The camera's preview notice while this computer controls it; true when taken.
    bool takeControllerPreviewNotice(const VrelV2PeerMessage& request, const QString& peerID);
    // Runs an admitted command (`dispatching` held) to its answer.
    QCoro::Task<void> executeCameraCommand(KavroCameraCommand command);
    QCoro::Task<void> executeCameraStart(KavroCameraCommand command);
    QCoro::Task<void> executeCameraStop(KavroCameraCommand command);
    QCoro::Task<void> executeCameraFinalize(KavroCameraCommand command);
    QCoro::Task<void> executeCameraRetake(KavroCameraCommand command);
    QCoro::Task<void> executeCameraState(KavroCameraCommand command);
    // Sends the stored original on the command's route, waits for the
    // controller's verification, releases the saved capture, then answers.
    QCoro::Task<void> executeOriginalRequest(KavroCameraCommand command);
    // The nearby link's hand-over wait: returns once the controller
    // confirmed transfer `transferID` with the receipt's size and digest;
    // throws identity, timeout, the link's transfer error, unverifiedPeer
    // after an account change, or CancellationError.
    QCoro::Task<void> awaitHandOverVerification(KavroCameraCommand command, VrelV2OriginalReceipt receipt);
    QCoro::Task<void> executeCameraPreview(KavroCameraCommand command);
    // Releases `dispatching` and answers the failure.
    void refuseExecuting(const KavroCameraCommand& command, const std::exception& failure);
    // An owned capture that never reached the camera service (no pending
    // record, none being started, no receipt, not retired): REC never ran.
    bool captureNeverStarted(const QUuid& captureID);
    // The capture a stop or finalize names, once it is one this
    // controller may retrieve; otherwise the command is refused here.
    std::optional<QUuid> retrievableCapture(const KavroCameraCommand& command);

    // ---- Entries the hooks lead to (the camera side's command and preview
    // files, KavroCameraRouterPreviewIntake.cpp, KavroCameraRouterSelection.cpp) ----
    QCoro::Task<void> handleCoordinatorCameraMessage(VrelV2PeerMessage message, QString peerID);
    QCoro::Task<void> handleWiredCameraPacket(VrelV2PeerMessage message, QString peerID);
    void receiveRemotePreview(const QUuid& projectID, const QByteArray& jpeg, const QString& peerID);
    void receiveRemoteH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame, const QString& peerID);
    void remoteKeyframeNeeded(const QUuid& projectID, const QString& peerID);
    void sendLocalPreview(const QByteArray& jpeg);
    void sendPreviewInfo(const KavroCameraPreviewInfo& info);
    void sendLocalH264Preview(const VrelV2H264PreviewFrame& frame);
    void updatePreviewDetail(const KavroCameraPreviewFrames::Metadata& metadata);
    void requestKeyframe();
    // Asks the selected camera for a key frame; its answer and failure are ignored.
    QCoro::Task<void> sendKeyframeRequest();
    // A frame of the selected camera that may be decoded; any thread.
    static bool isDecodableH264Preview(const VrelV2H264PreviewFrame& frame);
    // The selected camera over the nearby link, for the selected project, again.
    void selectCameraAgain();

    KavroRouterAccount& m_account;
    KavroRouterCoordinator& m_coordinator;
    KavroRouterLinkEngine& m_linkEngine;
    KavroRouterLocalPreview& m_localPreview;
    const Clock& m_clock;
    KavroCameraRouterOptions m_options;

    std::optional<QByteArray> m_remotePreview;
    std::shared_ptr<KavroCameraPreviewFrames> m_previewFrames;
    std::optional<double> m_measuredPreviewFPS;
    std::optional<int> m_receivedPreviewWidth;
    std::optional<int> m_receivedPreviewHeight;
    std::optional<QString> m_previewDetail;
    KavroPreviewRateMeter m_previewRateMeter;
    // Destroyed first (see the destructor): its callbacks reach the router.
    std::unique_ptr<KavroH264PreviewDecoder> m_h264Decoder;
    QUuid m_previewGeneration;
    std::shared_ptr<KavroH264PreviewReceiver> m_fastPreviewReceiver;
    std::shared_ptr<KavroH264PreviewSender> m_fastPreviewSender;
    QString m_negotiatedRemoteCodec = QStringLiteral("jpeg");
    double m_lastKeyframeRequestAt = 0;
    std::optional<double> m_lastPreviewFrameAt;
    std::optional<VrelV2CaptureControls> m_remoteControls;
    std::optional<VrelV2CameraCapabilities> m_remoteCapabilities;
    QList<KavroSonySettingSnapshot> m_remoteSonySettings;
    QString m_remoteSource = QStringLiteral("local");
    std::optional<KavroRecordingOrientation> m_remoteOrientation;
    QList<KavroRecordingOrientation> m_supportedRemoteOrientations;
    QString m_remoteName = QStringLiteral("Remote camera");
    QString m_status;
    std::optional<QString> m_error;
    // How many operations hold `busy` now: each releases only its own hold,
    // so one ending never reopens the router while another still runs.
    int m_busyHolds = 0;
    bool m_controlsApplying = false;
    std::optional<QUuid> m_remoteCaptureID;
    bool m_remoteTakeStopped = false;
    bool m_remoteSupportsTakeReview = false;
    std::optional<VrelV2OriginalReceipt> m_remoteStoppedReceipt;
    std::optional<QString> m_remoteStoppedObjectID;
    std::optional<KavroOriginalCollectionProgress> m_originalCollectionProgress;
    QMetaObject::Connection m_collectionProgressSubscription;
    QMetaObject::Connection m_wiredCollectionProgressSubscription;
    std::optional<QString> m_activeAccountID;
    std::optional<QString> m_selectedPeer;
    std::optional<QUuid> m_selectedProject;
    bool m_selectedWired = false;
    bool m_watchRouteActive = false;
    std::optional<PreviewSubscription> m_previewSubscription;
    QString m_subscribedPreviewCodec = QStringLiteral("jpeg");
    bool m_dispatching = false;
    std::optional<Lease> m_lease;
    // The lease's requests of this run, oldest first (pruning keeps the newest).
    QList<QUuid> m_leaseOrder;
    // Encodes and writes the lease off the main thread, one save at a time.
    std::unique_ptr<SerialQueue> m_leaseWriter;
    std::optional<KavroCameraCaptureArchive> m_captureArchive;
    std::optional<QString> m_archiveLoadFailure;
    KavroRouterCameraService& m_service;
    KavroRouterWiredLink& m_wire;
    // Copied into each admitted command; cancelled when the router goes, so
    // a hand-over still running in a link ends.
    CancellationToken m_commandCancellation;
    // The preview tap's completion, which outlives the router.
    KavroRouterCameraService::TransportCompletion m_localTransportCompletion;
};

} // namespace kavro
