#pragma once

#include "account/VrelV2DeviceCredential.h"
#include "base/CancellationToken.h"
#include "base/Json.h"
#include "base/SerialQueue.h"
#include "base/Waiter.h"
#include "platform/NetworkInterfaceSource.h"
#include "model/PlayableOriginal.h"
#include "platform/NetworkPathMonitor.h"
#include "preview/KavroPreviewSendGate.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "protocol/VrelV2H264PreviewFrame.h"
#include "protocol/VrelV2PeerMessage.h"
#include "usblink/CamLinkFrame.h"
#include "usblink/KavroUSBNetworkSocket.h"
#include "usblink/Usbmux.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Clock;
class KavroWiredLinkRole;
class VrelV2Account;

// The verified camera device on the USB link.
struct KavroWiredPeer {
    QString id;
    QString name;

    friend bool operator==(const KavroWiredPeer&, const KavroWiredPeer&) = default;
};

// The USB camera link to a same-account iPhone or iPad in the Camera role.
// Its companion application listens on `cameraPort` of the phone, reached
// through usbmuxd or, when the phone shares its connection over the cable,
// at the phone's router address on that USB network.
//
// Main thread only. Every connection attempt has its own `generation`;
// every completion, timer and retry carries the generation it was made
// under and does nothing once that is no longer current. Blocking daemon
// exchanges and socket reads run on `ioQueue`, socket writes on
// `writeQueue`, a received original's file work on a queue of its own and
// a sent one's reads on workers; their results come back by queued calls.
class KavroWiredCameraLink final : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 cameraPort = 52381;
    static constexpr qint64 readLimit = 1'048'576;
    static constexpr auto previewCapability = "kavro-h264-preview-v1";
    static constexpr auto ioQueueName = "kavro.usbmux.camera";
    static constexpr auto writeQueueName = "kavro.usbmux.camera.write";
    // Each received original's own queue for its staging file.
    static constexpr auto stagingQueueName = "kavro.usbmux.camera.original";

    // This computer's (and the peer's) greeting on a new connection.
    struct Hello {
        QString credential;
        QByteArray nonce; // 32 random bytes, new for every connection
        QString name;
        std::optional<QList<QString>> capabilities;

        static Hello fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        friend bool operator==(const Hello&, const Hello&) = default;
    };

    // The signature over the account-proof transcript (raw r || s).
    struct Proof {
        QByteArray signature;

        static Proof fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
    };

    // The announcement of an original sent over the link, the first frame of
    // a transfer; the file's bytes follow in chunk frames, then `FileDone`.
    struct FileMeta {
        QUuid transferID; // chosen by the receiving controller
        QUuid captureID;
        qint64 bytes = 0;
        QString sha256; // 64 lowercase hexadecimal characters
        QString suffix; // "mp4" or "mov"

        static FileMeta fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        friend bool operator==(const FileMeta&, const FileMeta&) = default;
    };

    struct FileDone {
        QUuid transferID;

        static FileDone fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        friend bool operator==(const FileDone&, const FileDone&) = default;
    };

    // The receiver's answer once it stored and checked the file.
    struct FileAck {
        QUuid transferID;
        bool ok = false;
        std::optional<QString> detail; // the reason, when not ok

        static FileAck fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        friend bool operator==(const FileAck&, const FileAck&) = default;
    };

    // The staging file of an original being received: written, flushed and
    // closed on the transfer's own write queue, never on the main thread.
    class StagingFile;

    // The original being received.
    struct Incoming {
        FileMeta meta;
        QString url;       // the staging file's path
        qint64 bytes = 0;  // written to the staging file
        qint64 queued = 0; // handed to `writes` (ahead of `bytes` while they wait)
        int writing = 0;   // chunks handed to `writes` and not written yet
        std::shared_ptr<StagingFile> file;
        // One per transfer: its chunk writes, then the flush, in order.
        std::shared_ptr<SerialQueue> writes;
    };

    // Sentences of the transfer.
    static QString verificationFailedDetail(); // "Original verification failed."
    static QString unverifiedRecipientDetail(); // "The USB recipient could not verify the original."

    // Limits of what the peer sends.
    static constexpr qsizetype helloLimit = 16'384;
    static constexpr qsizetype proofLimit = 512;
    static constexpr qsizetype nameLimit = 200;
    static constexpr qsizetype capabilityCountLimit = 16;
    static constexpr qsizetype capabilityLimit = 100;
    static constexpr qsizetype controlLimit = 65'536;
    static constexpr qsizetype fileMetaLimit = 4'096;
    static constexpr qsizetype fileChunkLimit = 1'048'576;
    // Received chunks waiting for their write: at this many the link reads
    // no further until one is written, so a slow disk bounds what is held.
    static constexpr int queuedChunkLimit = 4;
    // The largest original announced: 250 GiB.
    static constexpr qint64 originalLimit = 268'435'456'000;

    struct Options {
        // How long a new connection has to authenticate, and the pause
        // before the next scan after a failed attempt or a disconnect.
        std::chrono::milliseconds verificationLimit { 10'000 };
        std::chrono::milliseconds retryDelay { 2'000 };
        // The companion application's port on the device.
        quint16 devicePort = cameraPort;
        // The daemon's socket.
        UsbmuxOptions usbmux;
        // True inside a sandbox that cannot reach the daemon: only the USB
        // network route is used. Default: isSandboxed().
        std::function<bool()> sandboxed;
        // This computer's name in the Hello. Default: computerName().
        std::function<QString()> computerName;
        // Default: the Linux sources.
        std::shared_ptr<const NetworkInterfaceSource> interfaceSource;
        std::shared_ptr<NetworkPathSource> pathSource;
        // How long a sent original waits for the receiver's acknowledgement,
        // and how often it looks.
        std::chrono::milliseconds acknowledgementLimit { 600'000 };
        std::chrono::milliseconds acknowledgementPoll { 100 };
        // The playable-movie check with size and digest, on both ends.
        // Default: validatePlayableOriginal.
        std::function<QCoro::Task<MeasuredOriginal>(QString)> validateOriginal;
    };

    KavroWiredCameraLink(VrelV2Account& account, KavroWiredLinkRole& role, const Clock& clock, Options options,
        QObject* parent = nullptr);
    KavroWiredCameraLink(VrelV2Account& account, KavroWiredLinkRole& role, const Clock& clock,
        QObject* parent = nullptr);
    ~KavroWiredCameraLink() override;

    // The status before the first start.
    static QString initialStatus();

    // ---- published state (changed() after each change) ----------------------
    const std::optional<KavroWiredPeer>& peer() const { return m_peer; }
    const QString& status() const { return m_status; }
    // Originals received over USB: transfer identity -> file path.
    const QHash<QUuid, QString>& received() const { return m_received; }
    const std::optional<VrelLinkFileProgress>& originalTransferProgress() const { return m_originalTransferProgress; }
    bool usesUSBNetwork() const { return m_usesUSBNetwork; }

    // ---- unpublished state ------------------------------------------------------
    double lastOriginalProgressAt() const { return m_lastOriginalProgressAt; }
    bool isRunning() const { return m_running; }
    QUuid generation() const { return m_generation; }
    const std::optional<QString>& accountID() const { return m_accountID; }
    bool isAuthenticated() const { return m_authenticated; }
    bool isScanning() const { return m_scanning; }
    // The usbmux route's socket; -1 when none.
    int fd() const;
    // The USB network route's connection, if any.
    const KavroUSBNetworkSocket* connection() const { return m_connection.get(); }
    bool hasPathMonitor() const { return m_pathMonitor != nullptr; }
    const QList<NetworkPathInterface>& interfaces() const { return m_interfaces; }
    const std::optional<QString>& usbNetworkInterface() const { return m_usbNetworkInterface; }
    bool hasPendingRetry() const { return m_retryTimer.isActive(); }
    const std::optional<Hello>& hello() const { return m_hello; }
    const std::optional<Hello>& remoteHello() const { return m_remoteHello; }
    const std::optional<VrelV2DeviceCredential>& remoteCredential() const { return m_remoteCredential; }
    qsizetype pendingCount() const { return m_pending.size(); }
    // Transfers the controller expects: transfer identity -> capture identity.
    const QHash<QUuid, QUuid>& expected() const { return m_expected; }
    const QSet<QUuid>& outgoingOriginals() const { return m_outgoingOriginals; }
    // Acknowledgements received for a transfer a send is streaming or
    // waiting for, not yet taken by it. One for any other transfer is
    // dropped on arrival, so a peer cannot grow the table without bound.
    const QHash<QUuid, FileAck>& fileAcks() const { return m_fileAcks; }
    const std::optional<Incoming>& incoming() const { return m_incoming; }
    // Reading waits for the incoming original's writes to catch up.
    bool isReceivingPaused() const;
    bool h264PreviewInFlight() const { return m_h264PreviewInFlight; }
    const Options& options() const { return m_options; }

    // ---- callbacks installed by the camera router ---------------------------------
    std::function<QCoro::Task<void>(VrelV2PeerMessage, QString)> onPacket;
    std::function<void(const QUuid&, const QByteArray&, const QString&)> onPreview;
    std::function<void(const QUuid&, const VrelV2H264PreviewFrame&, const QString&)> onH264Preview;

    // When set, takes every complete received frame in place of the
    // dispatcher (tests of the transport alone); throwing ends the
    // connection as a protocol violation does.
    std::function<void(const CamLinkFrame::Message&)> frameInterceptor;

    // ---- lifecycle ------------------------------------------------------------------
    // Starts the link for the signed-in account in the Control role, restarts
    // it for another account, stops it for another role, and otherwise keeps
    // it as it is. Never throws: a credential failure is published as status.
    QCoro::Task<void> start();
    // Stops everything and forgets the connection; `status` stays.
    void stop();

    void handlePathUpdate(const NetworkPathMonitor* monitor, const QList<NetworkPathInterface>& interfaces);
    // Looks for a camera once, if the link is running and idle under
    // `generation`.
    void scan(const QUuid& generation);
    // Feeds received bytes to the parser and every complete frame to
    // handleFrame; the first failure ends the connection.
    void handleBytes(const QByteArray& bytes);
    void beginVerification();
    void verificationTimeout(const QUuid& generation);
    void sendHello();
    // The one way a connection ends. Does nothing for a stale generation.
    void disconnect(const QUuid& generation);
    void scheduleRetry(const QUuid& generation);
    // True inside a Flatpak sandbox ("/.flatpak-info" exists).
    static bool isSandboxed();

    // ---- route attempts and receive loops ------------------------------------------
    // The usbmux attempt: blocking, on `ioQueue`. The first device that
    // accepts a connection to `port` gives the descriptor; -1 when none.
    static int connectUsbmux(const UsbmuxOptions& options, quint16 port);
    void finishUsbmuxAttempt(int fd, const QUuid& generation);
    void connectUSBNetwork(const QUuid& generation);
    void adoptConnection(std::unique_ptr<KavroUSBNetworkSocket> connection);
    void handleConnectionState(const KavroUSBNetworkSocket* connection, const QUuid& generation,
        KavroUSBNetworkSocket::State state);
    void handleReceive(const KavroUSBNetworkSocket* connection, const QUuid& generation,
        const KavroUSBNetworkSocket::Receive& receive);

    // ---- originals ----------------------------------------------------------------------
    // The controller's side: the camera's original for `transferID` is
    // accepted only for `captureID`. Stopping the link forgets it.
    void expectOriginal(const QUuid& transferID, const QUuid& captureID);
    // Where verified originals of the link's account are kept:
    // "KavroVrel/Wired/<account digest>" in the application data (not
    // created here).
    QString originalsDirectory() const;
    // Publishes the incoming original's progress when forced, or when 0.25 s
    // of uptime passed since the last publication.
    void publishIncomingProgress(const Incoming& incoming, VrelLinkFileProgress::Stage stage, bool force);
    // Checks a received original and moves it to its final name, or deletes
    // it; acknowledges either way. Never throws.
    QCoro::Task<void> verifyIncoming(Incoming incoming, QUuid generation, std::optional<QString> accountID);
    // Flushes and closes the staging file behind its last chunk's write,
    // then verifies it. Never throws: a failure ends the connection.
    QCoro::Task<void> finishIncoming(Incoming incoming, QUuid generation, std::optional<QString> accountID);

    // The camera's side: sends the original `receipt` names for the
    // controller's `transferID`, and returns once the controller acknowledged
    // it as stored and verified. `captureID` is the capture the controller
    // asked for; the receipt must be its own and name a file inside the
    // account's camera or captures folder. Fails with identity before
    // anything is sent when the receipt does not match the file, disconnected
    // when the connection or account changes, timeout without an
    // acknowledgement, KavroCameraError::message for a negative one, and
    // CancellationError once `cancellation` is cancelled. Previews pause for
    // the whole call.
    QCoro::Task<void> sendOriginal(VrelV2OriginalReceipt receipt, QUuid transferID, QUuid captureID,
        CancellationToken cancellation = {});
    // The suffix an original at `path` is announced with: "mp4" for an
    // extension mp4 in any case, "mov" for every other one or none.
    static QString originalSuffix(const QString& path);

    // ---- sending ----------------------------------------------------------------------
    // Writes one whole frame on the current connection; throws
    // VrelV2PeerFailure::disconnected without one, or when the write fails.
    QCoro::Task<void> sendAwait(CamLinkFrameType type, QByteArray data);
    // Queues `message` as a control frame and returns at once. Throws
    // unverifiedPeer before authentication, oversized for an invalid message
    // or one whose JSON is over `controlLimit`. The write is dropped when the
    // connection changed before it could be made.
    void send(const VrelV2PeerMessage& message);
    // Sends `message` and returns its reply. Fails with disconnected (not
    // authenticated, or the connection ends), timeout, rejected (a reply
    // that is not "ok"), or what send throws.
    QCoro::Task<VrelV2PeerMessage> request(VrelV2PeerMessage message, double timeoutSeconds);
    bool supportsH264Preview() const;
    // One JPEG preview frame when allowed now; silently dropped otherwise.
    void sendPreview(const QUuid& projectID, const QByteArray& jpeg);
    // True when accepted: `completion` then runs exactly once with the
    // outcome. False when refused: `completion` never runs.
    bool sendH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
        std::function<void(bool)> completion);

signals:
    void changed();

private:
    friend class KavroWiredCameraLinkTestAccess;
    class Descriptor;

    void setPeer(std::optional<KavroWiredPeer> peer);
    void setStatus(const QString& status);
    void setOriginalTransferProgress(std::optional<VrelLinkFileProgress> progress);
    void setUsesUSBNetwork(bool uses);
    void followAccount();
    void followRole();
    void closeDescriptor();
    void cancelConnection();
    void clearIncoming();
    void removeStagingLeftovers();
    void failPending();
    void renewHelloNonce();
    void handleFrame(const CamLinkFrame::Message& frame);
    void handlePeerHello(const QByteArray& payload);
    void handlePeerProof(const QByteArray& payload);
    void handleControl(const QByteArray& payload);
    void handleOriginalFrame(const CamLinkFrame::Message& frame);
    void receiveFileMeta(const QByteArray& payload);
    void receiveFileChunk(const QByteArray& payload);
    void receiveFileDone(const QByteArray& payload);
    QCoro::Task<void> writeIncomingChunk(std::shared_ptr<StagingFile> file, std::shared_ptr<SerialQueue> writes,
        QByteArray chunk);
    // Hands the parser's frames to the dispatcher until none is left, the
    // connection ends or reading pauses.
    void dispatchFrames();
    // After a write: the frames left in the parser, then the read loop.
    void resumeReceiving();
    // Ends `generation`'s connection on `error`, as a protocol violation does.
    void failConnection(const QUuid& generation, const std::exception& error);
    // Answers on `generation`'s connection only; dropped once that is gone.
    void acknowledge(const QUuid& generation, const QUuid& transferID, bool ok);
    // Writes on `generation`'s connection only; errors are dropped.
    void sendLater(const QUuid& generation, CamLinkFrameType type, QByteArray data);
    bool previewsBlocked() const;
    void scheduleRead(const std::shared_ptr<Descriptor>& descriptor, const QUuid& generation);
    void handleRead(const std::shared_ptr<Descriptor>& descriptor, const QUuid& generation,
        const std::optional<QByteArray>& bytes);
    void receiveNext(const QUuid& generation);

    VrelV2Account& m_account;
    KavroWiredLinkRole& m_role;
    const Clock& m_clock;
    Options m_options;

    std::optional<KavroWiredPeer> m_peer;
    QString m_status;
    QHash<QUuid, QString> m_received;
    std::optional<VrelLinkFileProgress> m_originalTransferProgress;
    double m_lastOriginalProgressAt = 0;
    bool m_usesUSBNetwork = false;
    bool m_h264PreviewInFlight = false;
    QSet<QUuid> m_outgoingOriginals;
    QHash<QUuid, QUuid> m_expected;
    QHash<QUuid, FileAck> m_fileAcks;
    // Transfer identity -> running sends that announced it and take its answer.
    QHash<QUuid, int> m_awaitedAcks;
    std::optional<Incoming> m_incoming;
    std::optional<Hello> m_hello;
    std::optional<Hello> m_remoteHello;
    std::optional<VrelV2DeviceCredential> m_remoteCredential;
    QHash<QUuid, std::shared_ptr<Waiter<VrelV2PeerMessage>>> m_pending;
    KavroPreviewSendGate m_previewGate;
    CamLinkFrame::Parser m_parser;
    // The read loop's next step, held while reading is paused.
    std::function<void()> m_afterWrites;
    // Set while the frame loop runs: a chunk's write that completes at once
    // calls resumeReceiving from inside a frame's handling, and the loop on
    // the stack goes on with the next frame instead of a second one nested
    // in it.
    bool m_dispatching = false;
    bool m_running = false;
    QUuid m_generation;
    std::optional<QString> m_accountID;
    bool m_authenticated = false;
    std::unique_ptr<KavroUSBNetworkSocket> m_connection;
    std::shared_ptr<Descriptor> m_descriptor;
    std::unique_ptr<NetworkPathMonitor> m_pathMonitor;
    QList<NetworkPathInterface> m_interfaces;
    bool m_scanning = false;
    QTimer m_retryTimer;
    QUuid m_retryGeneration;
    std::optional<QString> m_usbNetworkInterface;
    // Starts whose credential fetch a later start overtook do nothing.
    quint64 m_startTicket = 0;

    // Declared last: destroyed first, after the destructor has woken their
    // blocked work, so nothing they run outlives what it uses.
    std::unique_ptr<SerialQueue> m_writeQueue;
    std::unique_ptr<SerialQueue> m_ioQueue;

public:
    // ---- USB network routes ------------------------------------------------------------
    // A USB Ethernet interface whose IPv4 router is the phone.
    struct USBNetworkRoute {
        QString interfaceName;
        // Dotted decimal, as the interface's routes give it.
        QString router;

        friend bool operator==(const USBNetworkRoute&, const USBNetworkRoute&) = default;
    };

    // A plain TCP connection from a socket bound to `interfaceName`
    // (SO_BINDTODEVICE, SO_REUSEADDR), so it cannot leave that interface.
    struct USBNetworkConnection {
        QString interfaceName;
        QString host;
        quint16 port = cameraPort;

        friend bool operator==(const USBNetworkConnection&, const USBNetworkConnection&) = default;
    };

    // The USB network routes, in interface order; empty when none qualifies.
    // Nothing is cached.
    static QList<USBNetworkRoute> usbNetworkRoutes(const NetworkInterfaceSource& source);
    // The route of one interface: Ethernet, below a USB device, up with IPv4
    // and an IPv4 router.
    static std::optional<USBNetworkRoute> usbNetworkRoute(
        const NetworkInterfaceEntry& service, const NetworkInterfaceSource& source);
    static bool isUSBInterface(const NetworkInterfaceSource& source, const QString& interfaceName);
    // The first route whose interface the network path lists as available
    // (wireless and loopback interfaces never count), as connection
    // parameters; nothing without routes or available interfaces.
    static std::optional<USBNetworkConnection> chooseUSBNetworkRoute(
        const QList<USBNetworkRoute>& routes, const QList<NetworkPathInterface>& interfaces);
};

} // namespace kavro
