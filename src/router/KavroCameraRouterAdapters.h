/*
 * Adapts the application's own objects to the camera router's collaborator interfaces, with one
 * final class for each object: the account, the link coordinator, the nearby link engine, the USB
 * camera link, the camera service and the low-bandwidth preview. Each adapter takes its object in
 * the constructor and keeps only a plain reference to it, so that object must outlive the adapter,
 * and the adapter neither owns nor copies it. The nearby-engine and USB-link adapters are QObjects
 * and accept an optional parent. The other adapters are plain classes built from their object
 * alone.
 */
#pragma once

// The router's collaborators over the application's own objects.

#include "router/KavroCameraRouterServices.h"

namespace kavro {

class KavroCameraService;
class KavroLinkCoordinator;
class KavroWiredCameraLink;
class MacLowBandwidthPreview;
class VrelLinkEngine;
class VrelV2Account;

// Gives the router the account's current session, if there is one, and whether the account is
// being deleted; both are read-only queries.
class KavroRouterAccountAdapter final : public KavroRouterAccount {
public:
    explicit KavroRouterAccountAdapter(VrelV2Account& account)
        : m_account(account)
    {
    }
    std::optional<VrelV2AccountSession> session() const override;
    bool isDeletingAccount() const override;

private:
    VrelV2Account& m_account;
};

// Gives the router this device's role and its session and camera peers, lets it install its camera
// hooks and questions, and sends its requests with a timeout in seconds.
class KavroRouterCoordinatorAdapter final : public KavroRouterCoordinator {
public:
    explicit KavroRouterCoordinatorAdapter(KavroLinkCoordinator& coordinator)
        : m_coordinator(coordinator)
    {
    }
    KavroDeviceRole role() const override;
    QList<VrelLinkPeer> sessionPeers() const override;
    QList<VrelLinkPeer> cameraPeers() const override;
    void installCameraHooks(CameraHooks hooks) override;
    void installCameraQuestions(CameraQuestions questions) override;
    // The coroutine takes the message and the peer ID by value, so they live in its frame across
    // every suspension and the caller's copies may go before the reply arrives.
    QCoro::Task<VrelV2PeerMessage> sendRequest(VrelV2PeerMessage message, QString peerID,
                                               double timeoutSeconds) override;

private:
    KavroLinkCoordinator& m_coordinator;
};

// The nearby link engine itself (the coordinator's facade has no transfers).
class KavroRouterLinkEngineAdapter final : public KavroRouterLinkEngine {
    Q_OBJECT
public:
    explicit KavroRouterLinkEngineAdapter(VrelLinkEngine& engine, QObject* parent = nullptr);
    QList<VrelLinkPeer> peers() const override;
    std::optional<VrelLinkFileProgress> fileProgress() const override;
    std::optional<VerifiedSession> verifiedSession(const QString& peerID) const override;
    void sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID) override;
    // sendProjectPreview carries a JPEG frame. sendH264Preview and makeH264PreviewSender carry
    // H.264, and sendH264Preview also takes a completion that receives a bool.
    bool sendProjectPreview(const QByteArray& jpeg, const QUuid& projectID, const QString& peerID) override;
    bool sendH264Preview(const VrelV2H264PreviewFrame& frame, const QUuid& projectID, const QString& peerID,
                         std::function<void(bool)> completion) override;
    std::shared_ptr<KavroH264PreviewSender> makeH264PreviewSender(const QUuid& projectID,
                                                                  const QString& peerID) override;
    // The receipt, peer and transfer ID are taken by value so the coroutine keeps its own copies
    // across suspension; the queries that follow look up a sent original by the same transfer ID.
    QCoro::Task<void> sendOriginal(VrelV2OriginalReceipt receipt, VrelLinkPeer peer, QUuid transferID) override;
    std::optional<VerifiedSentOriginal> verifiedSentOriginal(const QUuid& transferID) const override;
    bool sentOriginalDidNotMatch(const QUuid& transferID) const override;
    std::optional<QString> sentOriginalDeclined(const QUuid& transferID) const override;
    std::optional<QString> fileTransferError() const override;
    void expectOriginal(const QUuid& transferID, const QString& peerID) override;
    void forgetExpectedOriginal(const QUuid& transferID) override;
    QList<VrelLinkReceivedFile> receivedFiles() const override;

private:
    VrelLinkEngine& m_engine;
};

// Sends and requests over the USB link name no peer; authenticatedPeerID reports who is on the
// other end, if anyone.
class KavroRouterWiredLinkAdapter final : public KavroRouterWiredLink {
    Q_OBJECT
public:
    explicit KavroRouterWiredLinkAdapter(KavroWiredCameraLink& link, QObject* parent = nullptr);
    QCoro::Task<void> start() override;
    std::optional<VrelLinkFileProgress> originalTransferProgress() const override;
    void installHooks(Hooks hooks) override;
    // The message is taken by value so the coroutine frame keeps it until the reply or the
    // timeout.
    QCoro::Task<VrelV2PeerMessage> request(VrelV2PeerMessage message, double timeoutSeconds) override;
    std::optional<QString> authenticatedPeerID() const override;
    void send(const VrelV2PeerMessage& message) override;
    void sendPreview(const QUuid& projectID, const QByteArray& jpeg) override;
    bool sendH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
                         std::function<void(bool)> completion) override;
    bool supportsH264Preview() const override;
    // Every argument, the cancellation token included, is taken by value so the coroutine keeps
    // its own copies while the transfer runs.
    QCoro::Task<void> sendOriginal(VrelV2OriginalReceipt receipt, QUuid transferID, QUuid captureID,
                                   CancellationToken cancellation) override;
    void expectOriginal(const QUuid& transferID, const QUuid& captureID) override;
    std::optional<QString> receivedOriginal(const QUuid& transferID) const override;

private:
    KavroWiredCameraLink& m_link;
};

// The widest adapter: the camera service's busy state and its pending, preparing and saved IDs,
// recording and original steps as coroutines, capture controls and Sony settings, preview hooks,
// and descriptive state for the router's answers.
class KavroRouterCameraServiceAdapter final : public KavroRouterCameraService {
public:
    explicit KavroRouterCameraServiceAdapter(KavroCameraService& service)
        : m_service(service)
    {
    }
    bool isBusy() const override;
    std::optional<QUuid> pendingProjectID() const override;
    std::optional<QUuid> pendingCaptureID() const override;
    std::optional<QUuid> preparingProjectID() const override;
    void reloadState() override;
    QCoro::Task<void> refresh() override;
    void releaseSavedCapture(const QUuid& projectID) override;
    std::optional<QUuid> savedCaptureID() const override;
    void setOnPreview(std::function<void(const QByteArray&)> hook) override;
    void setOnH264Preview(std::function<void(const VrelV2H264PreviewFrame&)> hook) override;
    void setOnPreviewInfo(std::function<void(const KavroCameraPreviewInfo&)> hook) override;
    // The camera side copies this once, when it is constructed.
    TransportCompletion localPreviewTransportCompletion() const override;
    QCoro::Task<void> startRecording(QUuid projectID, QUuid captureID) override;
    QCoro::Task<VrelV2OriginalReceipt> finishOriginal(QUuid projectID) override;
    QCoro::Task<void> stopOrRecover(QUuid projectID, std::optional<QUuid> captureID) override;
    void startOver(const QUuid& projectID, const QUuid& captureID) override;
    std::optional<VrelV2OriginalReceipt> storedReceipt(const QUuid& captureID) override;
    QCoro::Task<void> applyControl(VrelV2CaptureControlCommand command) override;
    QCoro::Task<void> applySonySetting(quint16 code, QByteArray value) override;
    QCoro::Task<void> selectFormat(QString formatID) override;
    QCoro::Task<void> selectOrientation(KavroRecordingOrientation orientation) override;
    void setRemotePreview(bool enabled, const QString& codec) override;
    void requestPreviewKeyframe() override;
    std::optional<VrelV2CameraCapabilities> capabilities() const override;
    std::optional<VrelV2CaptureControls> captureControls() const override;
    QList<KavroSonySettingSnapshot> sonySettings() const override;
    QString deviceLabel() const override;
    bool sourceIsSony() const override;
    KavroRecordingOrientation orientation() const override;
    std::optional<KavroCameraPreviewInfo> previewInfo() const override;
    QString status() const override;
    bool isCaptureStopped() const override;
    std::optional<QString> pendingSonyObjectID() const override;

private:
    KavroCameraService& m_service;
};

// Turns the low-bandwidth preview on or off for a codec name; the camera side switches it off with
// "h264" when it stops serving preview.
class KavroRouterLocalPreviewAdapter final : public KavroRouterLocalPreview {
public:
    explicit KavroRouterLocalPreviewAdapter(MacLowBandwidthPreview& preview)
        : m_preview(preview)
    {
    }
    void setEnabled(bool enabled, const QString& codec) override;

private:
    MacLowBandwidthPreview& m_preview;
};

} // namespace kavro
