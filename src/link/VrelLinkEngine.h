#pragma once

#include "base/ConnectionAdmission.h"
#include "base/Ecdsa.h"
#include "link/VrelLinkDiscovery.h"
#include "link/VrelLinkFileStorage.h"
#include "link/VrelLinkFileTransfer.h"
#include "link/VrelLinkSession.h"
#include "link/VrelLinkTest.h"
#include "base/Date.h"
#include "protocol/VrelLinkFileProgress.h"
#include "protocol/VrelLinkMessage.h"
#include "protocol/VrelLinkReceivedFile.h"
#include "protocol/VrelLinkPeer.h"
#include "protocol/VrelLinkResult.h"
#include "protocol/VrelLinkRole.h"
#include "protocol/VrelV2H264PreviewFrame.h"
#include "protocol/VrelV2LinkAccountProviding.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;

namespace kavro {

class Clock;
class SettingsStore;

// Reconnection back-off per peer: after the n-th failure in a row the peer is
// not dialed for min(2^n, 30) s; after the fifth, not automatically at all.
struct KavroNearbyRetry {
    struct Failure {
        int count = 0;
        double nextAttempt = 0; // uptime seconds
        bool operator==(const Failure&) const = default;
    };
    QHash<QString, Failure> failures;

    static constexpr int maximumCount = 5;
    static constexpr double maximumWaitSeconds = 30;

    void recordFailure(const QString& peerID, double now);
    // No entry, or fewer than five failures and the wait is over.
    bool mayDial(const QString& peerID, double now) const;
};

// The nearby device link: advertises this device, finds the signed-in
// account's other devices, holds one TLS-PSK session per connected peer,
// admits a peer only after the room proof, the account proof and the hello,
// and carries framed messages and previews. One per process, on the main
// thread; its state is published through accessors and changed().
class VrelLinkEngine : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The storage base folder; by default "KavroVrel/Link" in application data.
        std::optional<QString> storageFolder;
        // Where the listener accepts connections.
        QHostAddress listenAddress = QHostAddress::Any;
        // The watchdog's period; zero leaves the watchdog to the caller.
        int watchdogIntervalMs = 200;
        // Stop on the desktop's sleep announcement (logind over the system bus).
        bool observeSystemSleep = true;
        // A TCP connect is abandoned after this many milliseconds.
        int connectTimeoutMs = 10'000;
    };

    VrelLinkEngine(SettingsStore& settings, VrelV2LinkAccountProviding& account, VrelLinkDiscovery& discovery,
                   const Clock& clock, EcPublicKey deviceTrustRoot, Options options, QObject* parent = nullptr);
    ~VrelLinkEngine() override;

    // ---- published state ----------------------------------------------------------
    const QString& deviceName() const { return m_deviceName; }
    VrelLinkRole role() const { return m_role; }
    // The role advertised since the last start (meaningful while running).
    VrelLinkRole runningRole() const { return m_runningRole; }
    VrelLinkMode mode() const { return m_mode; }
    bool isRunning() const { return m_isRunning; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& errorMessage() const { return m_errorMessage; }
    const QString& listenerStatus() const { return m_listenerStatus; }
    const QString& discoveryStatus() const { return m_discoveryStatus; }
    const QList<VrelLinkPeer>& peers() const { return m_peers; }
    // The measurement history, newest first, at most 100 (read at construction).
    const QList<VrelLinkResult>& results() const { return m_results; }
    // The running measurement's progress, refreshed by the watchdog.
    const std::optional<VrelLinkTestProgress>& activeTest() const { return m_activeTest; }
    bool preparingAccount() const { return m_preparingAccount; }
    const QString& localDeviceID() const { return m_localDeviceID; }
    const QString& platformName() const { return m_platformName; }
    // The original-file transfer's published state.
    const std::optional<VrelLinkFileOffer>& incomingFileOffer() const { return m_incomingFileOffer; }
    const std::optional<VrelLinkFileProgress>& fileProgress() const { return m_fileProgress; }
    const QList<VrelLinkReceivedFile>& receivedFiles() const { return m_receivedFiles; }
    const std::optional<QString>& fileTransferError() const { return m_fileTransferError; }
    const std::optional<QString>& fileTransferStatus() const { return m_fileTransferStatus; }
    // Originals this device sent that the receiver verified, by transfer.
    struct VerifiedSentOriginal {
        QString peerID;
        qint64 bytes = 0;
        QString sha256;
        bool operator==(const VerifiedSentOriginal&) const = default;
    };
    const QHash<QUuid, VerifiedSentOriginal>& verifiedSentOriginals() const { return m_verifiedSentOriginals; }
    // Sends this device stopped because the bytes it sent did not hash to
    // the digest it offered (a known digest the file no longer has), by
    // transfer. The receiver was told to drop the copy and the session ended.
    const QSet<QUuid>& unofferedSentOriginals() const { return m_unofferedSentOriginals; }
    // Sends the receiver declined before a byte went out, by transfer, with
    // the receiver's reason. Nothing will confirm them.
    const QHash<QUuid, QString>& declinedSentOriginals() const { return m_declinedSentOriginals; }
    // The receiving folder of the prepared account (signed out: of no account).
    QString receivingStorageRoot() const { return m_fileStorage->root(); }

    // Take effect at the next start.
    void setDeviceName(const QString& name);
    void setRole(VrelLinkRole role);
    void setMode(VrelLinkMode mode);

    // The listener's port while running (0 otherwise).
    quint16 listeningPort() const;
    const KavroNearbyRetry& nearbyRetry() const { return m_nearbyRetry; }
    int sessionCount() const { return int(m_sessions.size()); }
    // Sessions holding one of the eight slots (past TLS, or dialed by this side).
    int slotCount() const;

    // ---- lifecycle ----------------------------------------------------------------
    // Fetches the device credential and the pairing secret, then starts.
    void prepareAccount();
    void stop();
    // The desktop is about to sleep.
    void handleSystemSleep();
    // The user's Refresh: prepares the account when stopped, else browses and dials afresh.
    void refreshDiscovery();
    // Holds previews back on every session while a transfer or test exists.
    void updatePreviewSuspension();
    // The 0.2 s watchdog's tick (the timer runs it; tests call it directly).
    void watchdogTick();

    // ---- peers -------------------------------------------------------------------------
    // The session through which `peerID` is verified right now, if any.
    const VrelLinkSession* verifiedSession(const QString& peerID) const;
    // Sends a peer message to a verified peer with session control. Throws
    // VrelV2PeerFailure (unverifiedPeer, oversized) or the encoder's error.
    void sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID);
    // A project's JPEG preview to a verified peer with session control; false
    // (nothing sent) while the previous one is still being written, during a
    // transfer or test, or for bytes that are no plausible JPEG.
    bool sendProjectPreview(const QByteArray& jpeg, const QUuid& projectID, const QString& peerID);
    // An H.264 preview frame through the sender the engine keeps for the
    // session's current project; `completion` gets the transport's outcome on
    // the main thread. False when it cannot be handed to the relay.
    bool sendH264Preview(const VrelV2H264PreviewFrame& frame, const QUuid& projectID, const QString& peerID,
                         std::function<void(bool)> completion);
    // ---- original files -------------------------------------------------------------
    // Checks and hashes the file (unless `known` gives its size and digest:
    // see VrelLinkFileSource::prepare), offers it to the peer and, once
    // accepted, streams it; returns when the offer is written or the send
    // could not start. The outcome shows in fileTransferError,
    // fileTransferStatus, verifiedSentOriginals and unofferedSentOriginals.
    QCoro::Task<void> sendOriginal(QString path, VrelLinkPeer peer, std::optional<QUuid> transferID = std::nullopt,
                                   std::optional<VrelLinkFileSource::Known> known = std::nullopt);
    // The transfer `transferID` from `peerID` is accepted without asking for
    // the next ten minutes. Throws VrelV2PeerFailure (unverifiedPeer).
    void expectOriginal(const QUuid& transferID, const QString& peerID);
    // The transfer `transferID` is no longer accepted without asking. This
    // device asked for it and gave it up: its offer, waiting now or coming
    // later, is stopped with a cancel (the session ends) rather than left
    // for someone to accept.
    void forgetExpectedOriginal(const QUuid& transferID);
    bool isAbandonedOriginal(const QUuid& transferID) const;
    bool expectsOriginal(const QUuid& transferID) const { return m_expectedOriginals.contains(transferID); }
    // Accepts the published incoming offer: reserves storage and answers.
    void acceptIncomingOffer();
    // Ends the active transfer with `reason`; with `notify`, tells the peer
    // ("fileCancel") and ends the session.
    void stopFileTransfer(const QString& reason, bool notify);
    // The transfer's limits at uptime `now` (the watchdog calls it).
    void checkFileTransferTimeouts(double now);

    // ---- link measurements ---------------------------------------------------------
    // Ends the running measurement (if any) with `outcome`, records it at the
    // front of the history and rewrites the history file. `observedPath` is
    // the ended session's path when the session is already gone.
    void finishTest(const QString& outcome, bool verified, std::optional<QString> observedPath = std::nullopt);
    // Publishes the running measurement's progress in activeTest (none: nil).
    void publishTestProgress();
    // The measurement's limits at uptime `now` (the watchdog calls it).
    void checkTestTimeouts(double now);

    // A sender the caller owns, for a peer verified with session control and H.264 preview.
    std::shared_ptr<KavroH264PreviewSender> makeH264PreviewSender(const QUuid& projectID, const QString& peerID);
    // The coordinator tells of every change of the signed-in account.
    void accountIdentityChanged(const std::optional<QString>& accountID, const std::optional<QString>& deviceID);

    // Installed by the coordinator; each is called on the main thread when set.
    std::function<void(const VrelV2PeerMessage&, const QString&)> onSessionMessage;
    std::function<void(const QUuid&, const QByteArray&, const QString&)> onSessionPreview;
    std::function<void(const QUuid&, const VrelV2H264PreviewFrame&, const QString&)> onSessionH264Preview;
    std::function<void(const QUuid&, const QString&)> onSessionH264KeyframeNeeded;
    std::function<void(const QString&)> onSessionPeerDisconnected;
    std::function<void(const QString&)> onSessionPeerConnected;
    // Session messages this device sent to the peer may not have arrived: the
    // session that carried them lost the duplicate decision (the peer stays
    // connected through the session kept). Called before the kept session's
    // `onSessionPeerConnected`.
    std::function<void(const QString&)> onSessionMessagesLost;

    // Sessions past TLS (and this side's dials) take one of the eight slots;
    // inbound connections not yet verified have a cap and a limit of their
    // own, so connections that never start TLS cannot keep real peers out.
    // Past a cap (at most eight of one source, 64 in all), a connection of
    // the newcomer's source, or of all, makes way: one that has gone
    // longest without advancing, first of the source holding the most
    // (base/ConnectionAdmission.h); the newcomer is refused only when every
    // one of them is advancing. Connections reopened as soon as they are
    // dropped then churn among themselves while a peer finishes its
    // handshake, however many addresses they come from.
    static constexpr int maximumSessions = 8;
    static constexpr int maximumPendingConnections = 64;
    static constexpr int maximumPendingPerSource = 8;
    static constexpr double pendingLimitSeconds = 4;
    static constexpr int maximumResults = 100;
    // Rows of discovered devices; more only in place of vanished ones.
    static constexpr int maximumPeerRows = 64;
    static constexpr double handshakeLimitSeconds = 12;
    static constexpr double transferLimitSeconds = 86'400;
    static constexpr double checkingLimitSeconds = 1'800;
    static constexpr double idleBeforeAcceptanceSeconds = 120;
    static constexpr double idleAfterAcceptanceSeconds = 60;
    static constexpr double keepAliveSeconds = 5;
    // A session whose path dies without a word ends within about 15 s: the
    // kernel probes a quiet connection after 5 s, every 2 s, and gives up
    // once probes or written bytes stay unanswered for 15 s.
    static constexpr int livenessIdleSeconds = 5;
    static constexpr int livenessIntervalSeconds = 2;
    static constexpr int livenessProbes = 3;
    static constexpr int livenessTimeoutMs = 15'000;
    // While this device streams an original the kernel also counts the time
    // a live receiver keeps its window shut (it stopped reading: a slow disk,
    // a long flush) against that limit. A stall is the transfer's to end,
    // after idleAfterAcceptanceSeconds and with its own words, so the
    // sending session's limit is longer until the transfer is over; a dead
    // path then ends it within this.
    static constexpr int transferLivenessTimeoutMs = 65'000;
    static constexpr double expectedOriginalSeconds = 600;
    // The one upload size a peer may measure with, its idle and total limits.
    static constexpr qint64 testUploadBytes = 134'217'728;
    static constexpr double testIdleLimitSeconds = 8;
    static constexpr double testLimitSeconds = 25;
    static constexpr double testStartSpacingSeconds = 1;

signals:
    void changed();

private slots:
    void onPrepareForSleep(bool sleeping);

private:
    friend class VrelLinkEngineProbe;
    using SessionPtr = std::shared_ptr<VrelLinkSession>;

    // lifecycle
    QCoro::Task<void> runAccountPreparation(QUuid token);
    void failPreparation(const QString& sentence);
    void start();
    void setStatus(QString* field, const QString& text);
    void publish();

    // discovery
    // Publishes this device's service with its TXT record.
    void advertise();
    void handleAdvertisementState(VrelLinkAdvertisement* source, VrelLinkAdvertisement::State state,
                                  const QString& description);
    void startBrowser();
    void pauseDiscoveryForMedia();
    void handleBrowserState(VrelLinkBrowser* source, VrelLinkBrowser::State state, const QString& description);
    void applyBrowseResults(VrelLinkBrowser* source, const QList<VrelLinkBrowseResult>& results);
    void upsertDiscoveredPeer(const QString& id, const VrelLinkEndpoint& endpoint, const QMap<QString, QString>& txt);
    void dialAvailablePeers();
    void dial(const QString& peerID);

    // the listener and what it admits
    // Opens the listener on the options' address; false when it cannot listen.
    bool listen();
    void acceptInbound(qintptr descriptor);
    // Before a connection from `source` joins those still in TLS: past a
    // cap, one of its source or of all ends (base/ConnectionAdmission.h).
    // False when the newcomer is refused instead.
    bool makeRoomForInbound(const QString& source);
    // A connection still in TLS, as the admission rule sees it.
    struct InboundPlace {
        SessionPtr session;
        HeldConnection connection;
    };
    // Inbound connections still in TLS (of `onlyOf` alone when given), each
    // measured now; the step each client owes is followed as it is measured.
    std::vector<InboundPlace> pendingInbound(const QString* onlyOf);
    static std::optional<std::size_t> givingWayOf(const std::vector<InboundPlace>& places, const QString& source);
    // Whether a newcomer from a source holding nothing would be taken in.
    bool hasRoomForInbound();

    SessionPtr makeSession(VrelLinkTlsSocket* socket, bool outbound, std::optional<QString> expectedPeerID);
    void installSession(const SessionPtr& session);
    VrelLinkPeer* peerRow(const QString& id);

    // connections
    void wireSocket(const SessionPtr& session);
    void handleEncrypted(const std::weak_ptr<VrelLinkSession>& weak);
    void handleSocketError(const std::weak_ptr<VrelLinkSession>& weak);
    void handleSocketDisconnected(const std::weak_ptr<VrelLinkSession>& weak);
    void startFramePump(const SessionPtr& session);
    // The pump's frame (kind and payload) into the receive loop; `completion`
    // gets false when reading ends, true (after any block write) to read on.
    void receiveFrame(QByteArray body, const std::weak_ptr<VrelLinkSession>& weak,
                      std::function<void(bool)> completion);
    // Drains the buffered frames; unless a block is being written, answers the pump.
    void resumeReceiving(const SessionPtr& session);
    void describePath(const SessionPtr& session);
    void setObservedPath(const SessionPtr& session, const QString& text);
    bool isRegistered(const VrelLinkSession* session) const;
    SessionPtr registered(const std::weak_ptr<VrelLinkSession>& weak) const;

    // frames
    void sendFrame(quint8 kind, QByteArrayView payload, const SessionPtr& session,
                   std::function<void()> completion = {});
    // Sends a frame already encoded (or sealed in place).
    void sendWholeFrame(QByteArray frame, const SessionPtr& session, std::function<void()> completion);
    void sendLinkMessage(const VrelLinkMessage& message, const SessionPtr& session);
    // Feeds received bytes to the session's receive loop; false when the session must stop reading.
    bool receiveBytes(const SessionPtr& session, QByteArrayView bytes);
    bool drainReceiveBuffer(const SessionPtr& session);

    // handshake
    void handleLinkMessage(const VrelLinkMessage& message, const SessionPtr& session);
    void handleChallenge(const VrelLinkMessage& message, const SessionPtr& session);
    void handleProof(const VrelLinkMessage& message, const SessionPtr& session);
    void handleHello(const VrelLinkMessage& message, const SessionPtr& session);
    SessionPtr sessionForPeer(const QString& peerID, const VrelLinkSession* excluding) const;
    void markPeerConnected(const VrelLinkMessage& hello, const VrelLinkSession& session);
    SessionPtr verifiedSessionPtr(const QString& peerID) const;
    bool identityMatches() const;
    qint64 wallSeconds() const;

    // original files
    using TransferPtr = std::shared_ptr<VrelLinkFileTransfer>;
    void handleFileMessage(const VrelLinkMessage& message, const SessionPtr& session);
    void handleFileOffer(const VrelLinkMessage& message, const SessionPtr& session);
    // A kind-3 frame (kind byte included): checked here, written on a worker.
    bool receiveOriginalData(QByteArray body, const SessionPtr& session);
    QCoro::Task<void> writeOriginalBlock(TransferPtr transfer, SessionPtr session, QByteArray body, qint64 offset);
    void publishFileProgress();
    void finishFileTransfer(const TransferPtr& transfer);
    void sendNextFileChunk(const TransferPtr& transfer, const SessionPtr& session);
    QCoro::Task<void> runFileChunkStep(TransferPtr transfer, SessionPtr session);
    QCoro::Task<void> reserveReceivingStorage(TransferPtr transfer, std::weak_ptr<VrelLinkSession> weak,
                                              VrelLinkFileOffer offer);
    QCoro::Task<void> finishIncomingOriginal(TransferPtr transfer, SessionPtr session);
    void publishReceivedFile(const VrelLinkReceivedFile& file);
    QCoro::Task<void> loadReceivedFiles(std::shared_ptr<VrelLinkFileStorage> storage);
    // The session carrying the transfer ended with `reason`.
    void endFileTransferWithSession(const VrelLinkSession& session, const QString& reason);
    bool isCurrentOnSession(const TransferPtr& transfer, const VrelLinkSession* session) const;

    // link measurements
    using TestPtr = std::shared_ptr<VrelLinkTest>;
    void handleMeasurementMessage(const VrelLinkMessage& message, const SessionPtr& session);
    void handleTestStart(const VrelLinkMessage& message, const SessionPtr& session);
    void handleTestEnd(const VrelLinkMessage& message, const SessionPtr& session);
    // A kind-2 frame's payload; false when the session was ended for it.
    bool receiveTestData(QByteArrayView payload, const SessionPtr& session);
    // A new path text of `session` joins the running measurement's observations.
    void observeTestPath(const VrelLinkSession& session, const QString& pathText);
    void saveResults();

    // ends
    void disconnectSession(const SessionPtr& session, const QString& reason);
    void markPeerDisconnected(const QString& peerID, const QString& reason);

    SettingsStore& m_settings;
    VrelV2LinkAccountProviding& m_account;
    VrelLinkDiscovery& m_discovery;
    const Clock& m_clock;
    const EcPublicKey m_deviceTrustRoot;
    const Options m_options;

    QString m_deviceName;
    VrelLinkRole m_role = VrelLinkRole::vrel;
    // The shared secret the session keys come from; private to the engine.
    QString m_roomCode;
    VrelLinkMode m_mode = VrelLinkMode::localNetwork;
    bool m_isRunning = false;
    QString m_status;
    std::optional<QString> m_errorMessage;
    QString m_listenerStatus;
    QString m_discoveryStatus;
    QList<VrelLinkPeer> m_peers;
    QList<VrelLinkResult> m_results;
    bool m_preparingAccount = false;

    QString m_localDeviceID;
    const QString m_platformName = QStringLiteral("Mac");
    QString m_storageBaseRoot;
    std::unique_ptr<QTcpServer> m_listener;
    std::unique_ptr<VrelLinkAdvertisement> m_advertisement;
    std::unique_ptr<VrelLinkBrowser> m_browser;
    QHash<QString, VrelLinkEndpoint> m_endpoints;
    std::map<QUuid, SessionPtr> m_sessions;
    VrelLinkMode m_runningMode = VrelLinkMode::localNetwork;
    QString m_runningRoom;
    QByteArray m_preSharedKey;
    QByteArray m_preSharedKeyIdentity;
    QByteArray m_roomKey;
    KavroNearbyRetry m_nearbyRetry;
    std::optional<QString> m_accountCredential;
    std::optional<QString> m_accountID;
    QUuid m_accountStartToken = QUuid::createUuid();
    QString m_runningName;
    VrelLinkRole m_runningRole = VrelLinkRole::vrel;
    std::unique_ptr<QTimer> m_timer;

    TestPtr m_test;
    std::optional<VrelLinkTestProgress> m_activeTest;
    // Per session token, the uptime second of the last accepted measurement start.
    QHash<QUuid, double> m_lastReceiveStart;

    std::shared_ptr<VrelLinkFileStorage> m_fileStorage;
    TransferPtr m_fileTransfer;
    std::optional<VrelLinkFileOffer> m_incomingFileOffer;
    std::optional<VrelLinkFileProgress> m_fileProgress;
    QList<VrelLinkReceivedFile> m_receivedFiles;
    std::optional<QString> m_fileTransferError;
    std::optional<QString> m_fileTransferStatus;
    QHash<QUuid, VerifiedSentOriginal> m_verifiedSentOriginals;
    QSet<QUuid> m_unofferedSentOriginals;
    QHash<QUuid, QString> m_declinedSentOriginals;
    struct ExpectedOriginal {
        QString peerID;
        Date expires;
    };
    QHash<QUuid, ExpectedOriginal> m_expectedOriginals;
    // Transfers given up by the one who asked for them, until they expire.
    QHash<QUuid, Date> m_abandonedOriginals;
};

} // namespace kavro
