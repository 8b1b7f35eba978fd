#pragma once

// The controller side of the camera router: this computer using a camera on
// another device. It selects and claims the camera, takes in its preview,
// mirrors its state, drives REC, STOP, Start Over and Next, changes its
// settings, and keeps the capture in flight on disk. Built over the shared
// core; KavroCameraRouter owns it with the camera side and routes the hooks
// to it. The operations are spread over files by concern
// (KavroCameraRouter<Concern>.cpp).
//
// Main thread only, except where a member says otherwise.

#include "model/KavroCollectedOriginal.h"
#include "model/KavroOriginalCollectionProgress.h"
#include "model/KavroRecordingOrientation.h"
#include "preview/KavroCameraPreviewFrames.h"
#include "preview/KavroPreviewRateMeter.h"
#include "protocol/KavroSonySettingSnapshot.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControls.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "protocol/VrelV2PeerMessage.h"
#include "router/KavroCameraRouterCore.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPointer>

namespace kavro {

class KavroH264PreviewDecoder;
class KavroH264PreviewReceiver;

class KavroCameraRouterController : public virtual KavroCameraRouterCore {
public:
    static constexpr auto kRemoteCaptureFileName = "remote-capture.json";
    static constexpr auto kRetainedTakesFolderName = "Retained Takes";
    // The release proofs of retained take records.
    static constexpr auto kRetiredProof = "retired";
    static constexpr auto kNotDispatchedProof = "not-dispatched";
    static constexpr qint64 kMaximumCaptureRecordBytes = 256 * 1024;
    static constexpr auto kCameraDisconnectedText =
        "Camera disconnected. Its original and capture identity are retained.";

    // ---- Lifecycle (KavroCameraRouterController.cpp) ----
    // A new preview generation and an empty preview pipeline; the received
    // picture, its size and description stay.
    void resetPreview();
    void cameraPeerConnected(const QString& peerID);
    // The selected project while a remote capture is outstanding.
    std::optional<QUuid> remoteCaptureProjectID() const;
    // "usb:<device>" or "peer:<device>" of the camera holding the outstanding capture.
    std::optional<QString> remoteCaptureCameraID() const;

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
    // The receipt the controller may hold for a stopped take of `captureID`
    // on `cameraID`: that capture and camera, at least one byte and a
    // SHA-256 of 64 lower-case hexadecimal digits.
    static bool acceptsReceipt(const VrelV2OriginalReceipt& receipt, const QString& cameraID, const QUuid& captureID);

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
    const std::optional<QString>& selectedPeer() const { return m_selectedPeer; }
    const std::optional<QUuid>& selectedProject() const { return m_selectedProject; }
    bool selectedWired() const { return m_selectedWired; }
    bool watchRouteActive() const { return m_watchRouteActive; }

protected:
    // Takes its initial values and aligns the preview pipeline with a fresh
    // generation; attach() connects it to the router object.
    KavroCameraRouterController();
    ~KavroCameraRouterController();
    // Observes both transports' file progress and the decoder's results,
    // with the router object as the context; run once by the router.
    void attach();
    // The camera's preview notice while this computer controls it; true when taken.
    bool takeControllerPreviewNotice(const VrelV2PeerMessage& request, const QString& peerID) override;

    // One operation's hold on `busy`, taken on construction; released once,
    // by release() or when it goes (an exception of any kind included),
    // and never after the router is gone.
    class BusyHold {
    public:
        explicit BusyHold(KavroCameraRouterController& side);
        ~BusyHold() { release(); }
        BusyHold(const BusyHold&) = delete;
        BusyHold& operator=(const BusyHold&) = delete;
        // Lets go and publishes.
        void release();

    private:
        QPointer<QObject> m_router;
        KavroCameraRouterController* m_side;
        bool m_held = true;
    };
    // Merges a transport's file progress into the collection progress when it
    // belongs to the collection and arrived on the selected camera's route.
    void applyTransferProgress(const std::optional<VrelLinkFileProgress>& file, bool wired);
    void observeLinkFileProgress();
    void observeWiredTransferProgress();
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
    // Publishes a decoded frame into the frame store; any thread.
    void observePreviewMetadata(const KavroDecodedPreviewSample& sample, const QUuid& generation);

    // ---- Entries the hooks lead to (KavroCameraRouterPreviewIntake.cpp,
    // KavroCameraRouterSelection.cpp) ----
    void receiveRemotePreview(const QUuid& projectID, const QByteArray& jpeg, const QString& peerID);
    void receiveRemoteH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame, const QString& peerID);
    void remoteKeyframeNeeded(const QUuid& projectID, const QString& peerID);
    void updatePreviewDetail(const KavroCameraPreviewFrames::Metadata& metadata);
    void requestKeyframe();
    // Asks the selected camera for a key frame; its answer and failure are ignored.
    QCoro::Task<void> sendKeyframeRequest();
    // A frame of the selected camera that may be decoded; any thread.
    static bool isDecodableH264Preview(const VrelV2H264PreviewFrame& frame);
    // The selected camera over the nearby link, for the selected project, again.
    void selectCameraAgain();

    std::optional<QByteArray> m_remotePreview;
    std::shared_ptr<KavroCameraPreviewFrames> m_previewFrames;
    std::optional<double> m_measuredPreviewFPS;
    std::optional<int> m_receivedPreviewWidth;
    std::optional<int> m_receivedPreviewHeight;
    std::optional<QString> m_previewDetail;
    KavroPreviewRateMeter m_previewRateMeter;
    // Destroyed first (see the router's destructor): its callbacks reach this side.
    std::unique_ptr<KavroH264PreviewDecoder> m_h264Decoder;
    QUuid m_previewGeneration;
    std::shared_ptr<KavroH264PreviewReceiver> m_fastPreviewReceiver;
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
    std::optional<QString> m_selectedPeer;
    std::optional<QUuid> m_selectedProject;
    bool m_selectedWired = false;
    bool m_watchRouteActive = false;

private:
    friend class KavroCameraRouterTestAccess;
    friend class KavroCameraRouter;
};

} // namespace kavro
