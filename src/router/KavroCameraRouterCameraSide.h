#pragma once

// The camera side of the camera router: this computer serving as a camera
// for a controller of the same account. It admits, runs and answers the
// controller's commands (over the nearby link or USB) under the control lease
// and the capture-ownership archive of the shared core, hands over originals
// and sends this computer's preview to the subscribed controller.
// KavroCameraRouter owns it with the controller side and routes the hooks to
// it. The operations are spread over files by concern
// (KavroCameraRouter<Concern>.cpp).
//
// Main thread only, except where a member says otherwise.

#include "base/CancellationToken.h"
#include "model/KavroRecordingOrientation.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "protocol/VrelV2PeerMessage.h"
#include "router/KavroCameraCommand.h"
#include "router/KavroCameraRouterCore.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

namespace kavro {

class KavroH264PreviewSender;

class KavroCameraRouterCameraSide : public virtual KavroCameraRouterCore {
public:
    // The controller this computer's preview goes to while it serves as a camera.
    struct PreviewSubscription {
        QString controllerID;
        QUuid projectID;
        bool wired = false;
        friend bool operator==(const PreviewSubscription&, const PreviewSubscription&) = default;
    };

    static constexpr auto kNoVerifiedOwnershipText =
        "This retained capture has no verified controller/project ownership. Its original remains on the camera "
        "device for review.";
    static constexpr auto kOtherOwnerText =
        "Only this recording's original control device and project can retrieve its original.";

    // ---- Ownership (KavroCameraRouterCameraSide.cpp) ----
    // A stop, finalize or state query about an owned capture that was proved
    // never dispatched may be answered without the lease.
    bool isOwnedUndispatchedQuery(const QUuid& captureID, const VrelV2PeerMessage& request,
                                  const QString& controllerID, const QString& accountID) const;
    // Throws KavroCameraError::message unless the capture is owned by this
    // controller and the request's project.
    void checkOriginalRetrieval(const QUuid& captureID, const VrelV2PeerMessage& request,
                                const QString& controllerID, const QString& accountID) const;
    static QStringList orientationNames(const QList<KavroRecordingOrientation>& orientations);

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

    // Stops this computer's outgoing H.264 preview stream.
    void stopFastPreviewSender();

    const std::optional<PreviewSubscription>& previewSubscription() const { return m_previewSubscription; }
    const QString& subscribedPreviewCodec() const { return m_subscribedPreviewCodec; }
    bool dispatching() const { return m_dispatching; }

protected:
    KavroCameraRouterCameraSide();
    ~KavroCameraRouterCameraSide();
    // Stops serving this computer's preview to its subscriber.
    void stopServingPreview();

    // ---- Camera side: execution (KavroCameraRouterCommands.cpp) ----
    // The sender is who it says: a verified nearby session with session
    // control, or the USB link's authenticated peer.
    bool senderIsVerified(const QString& peerID, bool wired) const;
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

    // ---- Entries the hooks lead to (KavroCameraRouterCommands.cpp,
    // KavroCameraRouterPreviewPublishing.cpp) ----
    QCoro::Task<void> handleCoordinatorCameraMessage(VrelV2PeerMessage message, QString peerID);
    QCoro::Task<void> handleWiredCameraPacket(VrelV2PeerMessage message, QString peerID);
    void sendLocalPreview(const QByteArray& jpeg);
    void sendPreviewInfo(const KavroCameraPreviewInfo& info);
    void sendLocalH264Preview(const VrelV2H264PreviewFrame& frame);

    std::shared_ptr<KavroH264PreviewSender> m_fastPreviewSender;
    std::optional<PreviewSubscription> m_previewSubscription;
    QString m_subscribedPreviewCodec = QStringLiteral("jpeg");
    bool m_dispatching = false;
    // Copied into each admitted command; cancelled when the router goes, so
    // a hand-over still running in a link ends.
    CancellationToken m_commandCancellation;
    // The preview tap's completion, which outlives the router.
    KavroRouterCameraService::TransportCompletion m_localTransportCompletion;

private:
    friend class KavroCameraRouterTestAccess;
    friend class KavroCameraRouter;
};

} // namespace kavro
