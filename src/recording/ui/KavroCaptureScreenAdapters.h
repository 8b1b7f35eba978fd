/*
 * Declares three adapters that implement the capture screen's ports over concrete objects. One
 * wraps the camera service, one wraps the camera router, and one wraps the link coordinator
 * together with the control pad and the USB link. Each adapter holds references, so the screen
 * sees live state through the overridden port methods.
 */
#pragma once

// The capture screen's ports over the real service, router, link
// coordinator, control pad and USB link. Each object must outlive its adapter.

#include "recording/KavroCaptureScreenPorts.h"

#include <functional>

namespace kavro {

// Forward declarations are enough because the adapters store only references.
class KavroCameraService;
class KavroCameraRouter;
class KavroLinkCoordinator;
class KavroPrompterControlPadController;
class KavroWiredCameraLink;

class KavroCameraServiceCapturePort final : public KavroCaptureCameraPort {
    Q_OBJECT
public:
    explicit KavroCameraServiceCapturePort(KavroCameraService& service, QObject* parent = nullptr);
    // Gives access to the wrapped service for callers that need more than the port offers.
    KavroCameraService& service() const { return m_service; }

    // Fills only the local camera fields of the shared snapshot.
    void fill(KavroCaptureSnapshot& snapshot) const override;
    bool isBusy() const override;
    bool localReady() const override;
    bool noSystemCamera() const override;
    bool sonyConnected() const override;
    bool sonyReady() const override;
    QList<SonyCameraMovie> sonyCandidates() const override;
    QString status() const override;
    std::optional<QString> error() const override;
    KavroRecordingOrientation orientation() const override;
    QCoro::Task<void> selectSource(bool sony) override;
    QCoro::Task<void> pausePreview() override;
    QCoro::Task<void> selectOrientation(KavroRecordingOrientation orientation) override;
    QCoro::Task<void> startRecording(QUuid projectID, QUuid captureID) override;
    QCoro::Task<void> stopOrRecover(QUuid projectID, std::optional<QUuid> captureID) override;
    // The only command here that returns no task.
    void startOver(const QUuid& projectID, const QUuid& captureID) override;
    QCoro::Task<KavroCollectedOriginal> useTake(QUuid projectID, QUuid captureID) override;
    QCoro::Task<void> chooseSonyOriginal(SonyCameraMovie movie, QUuid projectID) override;
    QCoro::Task<void> refreshSonyPreview() override;
    bool hasRetainedCapture(const QUuid& projectID, const QUuid& captureID) const override;
    std::optional<VrelV2CaptureControls> controls() const override;
    std::optional<VrelV2CameraCapabilities> capabilities() const override;
    QCoro::Task<VrelV2CaptureControls> applyControl(VrelV2CaptureControlCommand command) override;
    QCoro::Task<void> selectFormat(QString formatID) override;

private:
    KavroCameraService& m_service;
};

class KavroCameraRouterCapturePort final : public KavroCaptureRouterPort {
    Q_OBJECT
public:
    explicit KavroCameraRouterCapturePort(KavroCameraRouter& router, QObject* parent = nullptr);
    // Gives access to the wrapped router beyond the port's methods.
    KavroCameraRouter& router() const { return m_router; }

    // Fills only the remote fields of the shared snapshot.
    void fill(KavroCaptureSnapshot& snapshot) const override;
    std::optional<QString> remoteCaptureCameraID() const override;
    QString status() const override;
    std::optional<QString> error() const override;
    bool retainedReleaseProof(const QUuid& projectID, const QUuid& captureID) const override;
    QCoro::Task<void> activate() override;
    QCoro::Task<void> leaveRemoteCamera() override;
    QCoro::Task<void> selectCamera(QString peer, QUuid projectID, bool wired) override;
    QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation orientation) override;
    QCoro::Task<void> startRemoteRecording(QUuid captureID) override;
    QCoro::Task<void> stopRemoteRecording(QUuid projectID) override;
    QCoro::Task<void> startOverRemote(QUuid projectID) override;
    QCoro::Task<KavroCollectedOriginal> collectRemoteOriginal(QUuid projectID, QUuid captureID) override;
    // A single value with the remote camera's name, orientations, preview figures, controls and
    // capabilities.
    RemoteView remoteView() const override;
    QCoro::Task<VrelV2CaptureControls> applyRemoteSetting(VrelV2CaptureControlCommand command) override;
    QCoro::Task<void> setRemoteFormat(QString formatID) override;

private:
    KavroCameraRouter& m_router;
};

class KavroLinkCoordinatorCapturePort final : public KavroCapturePrompterPort {
    Q_OBJECT
public:
    using AccountSource = std::function<std::optional<QString>()>;
    // The pad and the wired link are used alongside the coordinator: the pad for showing and
    // hiding, the link for the cable peer.
    KavroLinkCoordinatorCapturePort(KavroLinkCoordinator& coordinator, KavroPrompterControlPadController& pad,
                                    KavroWiredCameraLink& wired, AccountSource account, QObject* parent = nullptr);

    std::optional<QString> accountID() const override;
    std::optional<QString> selectedPrompterID() const override;
    bool remotePromptReady() const override;
    QList<KavroCapturePeer> sessionPeers() const override;
    std::optional<KavroCapturePeer> wiredPeer() const override;
    void setRecording(bool recording) override;
    // Starting playback also clears any pending seek wait before the state is pushed.
    void setPlaying(bool playing) override;
    void restartPrompter() override;
    void preparePrompter(const QUuid& projectID, const QString& script) override;
    void showPad(const QUuid& projectID) override;
    void hidePad(const QUuid& projectID) override;

private:
    KavroLinkCoordinator& m_coordinator;
    KavroPrompterControlPadController& m_pad;
    KavroWiredCameraLink& m_wired;
    AccountSource m_account;
};

} // namespace kavro
