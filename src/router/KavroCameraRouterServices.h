#pragma once

// What the camera router uses of other objects, each as the smallest
// interface it needs. KavroCameraRouterAdapters.h implements them over the
// application's objects; tests use the fakes of testing/RouterFakes.h.
// Everything is called on the main thread unless a member says otherwise.
// Features of the router that need more of a collaborator add it here.

#include "account/VrelV2AccountRecords.h"
#include "base/CancellationToken.h"
#include "coordination/KavroWatchCameraRoute.h"
#include "model/KavroDeviceRole.h"
#include "model/KavroRecordingOrientation.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "protocol/KavroSonySettingSnapshot.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelLinkPeer.h"
#include "protocol/VrelLinkReceivedFile.h"
#include "protocol/VrelV2H264PreviewFrame.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class KavroH264PreviewSender;
class KavroLinkPreviewRelay;

// The signed-in account.
class KavroRouterAccount {
public:
    virtual ~KavroRouterAccount() = default;
    virtual std::optional<VrelV2AccountSession> session() const = 0;
    virtual bool isDeletingAccount() const = 0;
};

// The link coordinator: this device's role, its peers, and the camera hooks
// and questions only the router installs (each installation replaces the
// previous one).
class KavroRouterCoordinator {
public:
    struct CameraHooks {
        std::function<QCoro::Task<void>(VrelV2PeerMessage, QString)> onCameraMessage;
        std::function<void(const QUuid&, const QByteArray&, const QString&)> onCameraPreview;
        std::function<void(const QUuid&, const VrelV2H264PreviewFrame&, const QString&)> onCameraH264Preview;
        std::function<void(const QUuid&, const QString&)> onCameraH264KeyframeNeeded;
        std::function<void(const QString&)> onCameraPeerDisconnected;
        std::function<void(const QString&)> onCameraPeerConnected;
    };
    struct CameraQuestions {
        std::function<bool()> cameraIsBusy;
        std::function<std::optional<QUuid>()> cameraActiveProjectID;
        std::function<std::optional<KavroWatchCameraRoute>()> watchCameraRoute;
    };

    virtual ~KavroRouterCoordinator() = default;
    virtual KavroDeviceRole role() const = 0;
    // Connected, account-verified peers with session support.
    virtual QList<VrelLinkPeer> sessionPeers() const = 0;
    // Those of them in the Camera role.
    virtual QList<VrelLinkPeer> cameraPeers() const = 0;
    virtual void installCameraHooks(CameraHooks hooks) = 0;
    virtual void installCameraQuestions(CameraQuestions questions) = 0;
    // Sends `message` to `peerID` over the nearby link and returns its "ok"
    // reply; fails as KavroLinkCoordinator::sendRequest does.
    virtual QCoro::Task<VrelV2PeerMessage> sendRequest(VrelV2PeerMessage message, QString peerID,
                                                       double timeoutSeconds) = 0;
};

// The nearby link engine: its peers and its one active original-file
// transfer. `changed` on every published change.
class KavroRouterLinkEngine : public QObject {
    Q_OBJECT
public:
    // What the router uses of the session through which a peer is verified.
    struct VerifiedSession {
        bool supportsSessionControl = false;
        bool supportsH264Preview = false;
        std::shared_ptr<KavroLinkPreviewRelay> previewRelay;
    };

    using QObject::QObject;
    virtual QList<VrelLinkPeer> peers() const = 0;
    virtual std::optional<VrelLinkFileProgress> fileProgress() const = 0;
    // The session through which `peerID` is verified right now, if any.
    virtual std::optional<VerifiedSession> verifiedSession(const QString& peerID) const = 0;
    // A peer message to a verified peer with session control. Throws
    // VrelV2PeerFailure (unverifiedPeer, oversized).
    virtual void sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID) = 0;
    // A project's JPEG preview to a verified peer; false when nothing was sent.
    virtual bool sendProjectPreview(const QByteArray& jpeg, const QUuid& projectID, const QString& peerID) = 0;
    // True when the frame was taken: `completion` then runs exactly once with
    // the outcome. False when refused: `completion` never runs.
    virtual bool sendH264Preview(const VrelV2H264PreviewFrame& frame, const QUuid& projectID, const QString& peerID,
                                 std::function<void(bool)> completion) = 0;
    // A sender of this computer's H.264 preview for a peer verified with
    // session control and H.264 preview; none otherwise.
    virtual std::shared_ptr<KavroH264PreviewSender> makeH264PreviewSender(const QUuid& projectID,
                                                                          const QString& peerID) = 0;

    // ---- original files ----
    // An original this device sent, as the receiving peer confirmed it.
    struct VerifiedSentOriginal {
        QString peerID;
        qint64 bytes = 0;
        QString sha256;
    };
    // Offers the original of `receipt` (its local file, whose size and
    // digest the receipt already gives) to `peer` as transfer `transferID`
    // and returns once the offer left or the send could not start; the
    // outcome shows in verifiedSentOriginal and fileTransferError.
    virtual QCoro::Task<void> sendOriginal(VrelV2OriginalReceipt receipt, VrelLinkPeer peer, QUuid transferID) = 0;
    // The receiver's confirmation of transfer `transferID`, read afresh.
    virtual std::optional<VerifiedSentOriginal> verifiedSentOriginal(const QUuid& transferID) const = 0;
    // True when transfer `transferID` stopped because the file's bytes did
    // not have the receipt's digest: the file is not the take's original any
    // more. The receiver dropped what it got and the session stayed.
    virtual bool sentOriginalDidNotMatch(const QUuid& transferID) const = 0;
    // The receiver's reason when it declined transfer `transferID` before a
    // byte went out (it no longer waited for it, or was busy): no
    // confirmation will come.
    virtual std::optional<QString> sentOriginalDeclined(const QUuid& transferID) const = 0;
    virtual std::optional<QString> fileTransferError() const = 0;
    // The transfer `transferID` from `peerID` is accepted without asking.
    // Throws VrelV2PeerFailure::unverifiedPeer() without a verified session.
    virtual void expectOriginal(const QUuid& transferID, const QString& peerID) = 0;
    virtual void forgetExpectedOriginal(const QUuid& transferID) = 0;
    // Verified incoming originals, oldest first.
    virtual QList<VrelLinkReceivedFile> receivedFiles() const = 0;
signals:
    void changed();
};

// The USB camera link. `changed` on every published change.
class KavroRouterWiredLink : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // Commands of the USB peer (not its replies), with its device identifier.
        std::function<QCoro::Task<void>(VrelV2PeerMessage, QString)> onPacket;
        std::function<void(const QUuid&, const QByteArray&, const QString&)> onPreview;
        std::function<void(const QUuid&, const VrelV2H264PreviewFrame&, const QString&)> onH264Preview;
    };

    using QObject::QObject;
    // Starts, or restarts, looking for a same-account USB device.
    virtual QCoro::Task<void> start() = 0;
    // The original being received over USB.
    virtual std::optional<VrelLinkFileProgress> originalTransferProgress() const = 0;
    // Replaces the hooks installed before.
    virtual void installHooks(Hooks hooks) = 0;
    // Sends `message` to the USB peer and returns its "ok" reply; fails as
    // KavroWiredCameraLink::request does.
    virtual QCoro::Task<VrelV2PeerMessage> request(VrelV2PeerMessage message, double timeoutSeconds) = 0;
    // The USB peer's device identifier once the link is authenticated.
    virtual std::optional<QString> authenticatedPeerID() const = 0;
    // A control message to the USB peer. Throws VrelV2PeerFailure
    // (unverifiedPeer before authentication, oversized).
    virtual void send(const VrelV2PeerMessage& message) = 0;
    // One JPEG preview frame when allowed now; silently dropped otherwise.
    virtual void sendPreview(const QUuid& projectID, const QByteArray& jpeg) = 0;
    // True when taken: `completion` then runs exactly once with the outcome.
    // False when refused: `completion` never runs.
    virtual bool sendH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
                                 std::function<void(bool)> completion) = 0;
    // The USB peer takes an H.264 preview.
    virtual bool supportsH264Preview() const = 0;

    // ---- originals ----
    // The camera's side: sends the original `receipt` names as transfer
    // `transferID` and returns once the controller acknowledged it verified;
    // fails as KavroWiredCameraLink::sendOriginal does.
    virtual QCoro::Task<void> sendOriginal(VrelV2OriginalReceipt receipt, QUuid transferID, QUuid captureID,
                                           CancellationToken cancellation) = 0;
    // The controller's side: transfer `transferID` is accepted for `captureID` only.
    virtual void expectOriginal(const QUuid& transferID, const QUuid& captureID) = 0;
    // The verified original received as `transferID`, if any.
    virtual std::optional<QString> receivedOriginal(const QUuid& transferID) const = 0;
signals:
    void changed();
};

// This computer's recording camera service.
class KavroRouterCameraService {
public:
    virtual ~KavroRouterCameraService() = default;
    // REC, source changes and settings work are refused while true.
    virtual bool isBusy() const = 0;
    // The pending capture's project, when there is a pending capture that names one.
    virtual std::optional<QUuid> pendingProjectID() const = 0;
    // The pending capture, else the one being prepared.
    virtual std::optional<QUuid> pendingCaptureID() const = 0;
    virtual std::optional<QUuid> preparingProjectID() const = 0;
    // Reloads the per-account state when the signed-in account is not the one loaded.
    virtual void reloadState() = 0;
    // The reload, then the local camera brought in line with the account; never fails.
    virtual QCoro::Task<void> refresh() = 0;
    // Lets go of the pending capture of a project that saved its original.
    // Throws VrelV2PeerFailure or the file error.
    virtual void releaseSavedCapture(const QUuid& projectID) = 0;
    // The capture of the saved pending record (not one being prepared).
    virtual std::optional<QUuid> savedCaptureID() const = 0;

    // Receivers of this computer's camera previews (replacing earlier ones).
    virtual void setOnPreview(std::function<void(const QByteArray&)> hook) = 0;
    virtual void setOnH264Preview(std::function<void(const VrelV2H264PreviewFrame&)> hook) = 0;
    virtual void setOnPreviewInfo(std::function<void(const KavroCameraPreviewInfo&)> hook) = 0;
    // Ends the transport of a local H.264 preview frame handed to the
    // receiver, so the encoder may send its next one. The function holds
    // only the local capture's preview tap, which lives as long as the
    // service, so it may run on any thread and after the router is gone.
    using TransportCompletion = std::function<void(const VrelV2H264PreviewFrame& frame, bool delivered)>;
    virtual TransportCompletion localPreviewTransportCompletion() const = 0;

    // The camera side's operations; each refusal is a KavroCameraError with
    // its sentence, `notDispatched` when REC certainly never left.
    virtual QCoro::Task<void> startRecording(QUuid projectID, QUuid captureID) = 0;
    virtual QCoro::Task<VrelV2OriginalReceipt> finishOriginal(QUuid projectID) = 0;
    virtual QCoro::Task<void> stopOrRecover(QUuid projectID, std::optional<QUuid> captureID) = 0;
    // Moves the stopped take aside; returns at once or throws.
    virtual void startOver(const QUuid& projectID, const QUuid& captureID) = 0;
    // The receipt kept for a capture of the signed-in account, if any.
    virtual std::optional<VrelV2OriginalReceipt> storedReceipt(const QUuid& captureID) = 0;
    // The controls the change leaves are not needed here.
    virtual QCoro::Task<void> applyControl(VrelV2CaptureControlCommand command) = 0;
    virtual QCoro::Task<void> applySonySetting(quint16 code, QByteArray value) = 0;
    virtual QCoro::Task<void> selectFormat(QString formatID) = 0;
    virtual QCoro::Task<void> selectOrientation(KavroRecordingOrientation orientation) = 0;
    // This computer's preview feed for a remote controller ("h264" or "jpeg").
    virtual void setRemotePreview(bool enabled, const QString& codec) = 0;
    virtual void requestPreviewKeyframe() = 0;

    // The state a reply reports, read afresh on every call.
    virtual std::optional<VrelV2CameraCapabilities> capabilities() const = 0;
    virtual std::optional<VrelV2CaptureControls> captureControls() const = 0;
    virtual QList<KavroSonySettingSnapshot> sonySettings() const = 0;
    virtual QString deviceLabel() const = 0;
    // True while the Sony camera is the recording source ("sony"), else the
    // local camera ("local").
    virtual bool sourceIsSony() const = 0;
    virtual KavroRecordingOrientation orientation() const = 0;
    virtual std::optional<KavroCameraPreviewInfo> previewInfo() const = 0;
    virtual QString status() const = 0;
    // A pending capture exists and has a stop time.
    virtual bool isCaptureStopped() const = 0;
    // The Sony object selected for the pending capture.
    virtual std::optional<QString> pendingSonyObjectID() const = 0;
};

// The local capture's low-bandwidth preview that peers watch.
class KavroRouterLocalPreview {
public:
    virtual ~KavroRouterLocalPreview() = default;
    // `codec` "h264" is the H.264 path, any other text the JPEG path.
    virtual void setEnabled(bool enabled, const QString& codec) = 0;
};

} // namespace kavro
