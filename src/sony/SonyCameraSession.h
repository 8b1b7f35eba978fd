#pragma once

#include "sony/SonyCameraMovie.h"
#include "sony/SonyCameraSetting.h"
#include "sony/SonyConnectionPhase.h"
#include "sony/SonyDiscoveredCamera.h"
#include "sony/SonyOriginalTransferProgress.h"
#include "sony/SonyOriginalTransferResult.h"
#include "sony/SonyPTPDatasets.h"
#include "sony/SonyPTPResponse.h"
#include "sony/SonyPTPTransport.h"
#include "sony/SonySessionConfiguration.h"

#include "platform/UsbPtpDevice.h"

#include "base/CancellationToken.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <optional>

namespace kavro {

class Clock;
class SettingsStore;
class SonySleeper;
class SonyCameraSessionTestAccess;

// The one object through which the application drives a Sony a7 IV, over
// PTP/IP or USB. It lives on the main thread; views read its state through
// the accessors and follow `changed()`.
//
// Two guards make the asynchronous operations safe on one thread:
//  - The generation (a random UUID) names the current connection attempt.
//    Every connection attempt, discovery and disconnect replaces it. An
//    operation captures it before its first await and calls checkCurrent()
//    after every await: an overtaken operation stores nothing and leaves the
//    busy state to the operation that replaced it.
//  - The wire flag lets one operation at a time send PTP commands (the
//    transport refuses a second transaction). Listing, import and the stop
//    check take it by beginWireOperation() (waiting in 25 ms steps); the state
//    poll and the live-view fetch take it only when it is free
//    (tryAcquireWire()); user-level commands (REC, setting changes) set
//    `isBusy` first, then wait for the wire, and release both through
//    endWireOperation(). Whoever takes the wire clears it, and only while its
//    generation is still current. A wait for the wire is bounded
//    (wireWaitLimit()): a flag nobody hands back fails the session instead of
//    blocking every later operation.
//
// The operations of the session are spread over several files
// (SonyCameraSession*.cpp), one per concern; they share the state below.
class SonyCameraSession : public QObject {
    Q_OBJECT

public:
    // PTP codes the session itself uses.
    static constexpr quint16 responseOK = 0x2001;
    static constexpr quint16 responseDeviceBusy = 0x2019;
    static constexpr quint16 operationCloseSession = 0x1003;
    static constexpr quint16 operationControlDevice = 0x9207;
    static constexpr quint16 operationAllPropertyInfo = 0x9209;
    static constexpr quint16 propertyRecordingState = 0xD21D;
    static constexpr quint16 propertyShutterSpeed = 0xD20D;
    static constexpr quint16 controlMovieRecord = 0xD2C8;
    static constexpr quint16 eventMovieOperationResult = 0xC224;
    static constexpr quint32 movieOperationFailedResult = 2;
    static constexpr quint16 dataTypeUInt8 = 0x0002;
    static constexpr quint16 operationGetObject = 0x1009;
    static constexpr quint16 operationSetProperty = 0x9205;
    static constexpr quint16 controlLiveView = 0xD313;
    static constexpr quint16 propertyLiveViewStatus = 0xD221;
    static constexpr quint32 liveViewObjectHandle = 0xFFFFC002;

    // The pause between two looks at the wire flag.
    static constexpr double wireWaitInterval = 0.025;
    // The pause between two read-backs of a REC command's recording state.
    static constexpr double recordingConfirmationInterval = 0.150;
    // Where this computer's PTP/IP initiator identity is kept.
    static inline const QString initiatorGUIDKey = QStringLiteral("vrel.sony.native.initiator-guid.v1");
    static inline const QString initialStatusText = QStringLiteral("Choose a Sony camera to connect.");
    static inline const QString disconnectedStatusText =
        QStringLiteral("Disconnected. Any active recording remains on the camera.");
    static inline const QString initialPreviewStatus = QStringLiteral("Preview has not started.");
    static inline const QString otherErrorText = QStringLiteral("The camera operation could not be completed.");

    // `settings` (the user-defaults store) must outlive the session; so must
    // `clock` and `sleeper`, which time every pause of the session.
    SonyCameraSession(SonySessionConfiguration configuration, SettingsStore& settings, const Clock& clock,
                      SonySleeper& sleeper, QObject* parent = nullptr);
    // With the system clock and timer-driven pauses.
    SonyCameraSession(SonySessionConfiguration configuration, SettingsStore& settings, QObject* parent = nullptr);
    // Stops the state poll and the import; nothing is sent to the camera.
    ~SonyCameraSession() override;

    // ---- Published state (each change emits changed()) ----
    const QList<SonyDiscoveredCamera>& cameras() const { return m_cameras; }
    const std::optional<SonyDiscoveredCamera>& selectedCamera() const { return m_selectedCamera; }
    SonyConnectionPhase phase() const { return m_phase; }
    SonyMovieRecordingState recordingState() const { return m_recordingState; }
    // A user-level operation (discovery, connection, REC, setting change) runs.
    bool isBusy() const { return m_isBusy; }
    const std::optional<QString>& lastError() const { return m_lastError; }
    const QString& statusText() const { return m_statusText; }
    // REC (start, or stop of a running recording) may be offered now.
    bool canRecord() const { return m_canRecord; }
    // The camera was seen recording or waiting to record, and no stopped
    // state has been confirmed since.
    bool needsRecordingConfirmation() const { return m_needsRecordingConfirmation; }
    const QList<SonyCameraMovie>& movies() const { return m_movies; }
    bool isLoadingMovies() const { return m_isLoadingMovies; }
    const std::optional<SonyOriginalTransferProgress>& originalTransferProgress() const
    {
        return m_originalTransferProgress;
    }
    const std::optional<QString>& originalTransferError() const { return m_originalTransferError; }
    // The connected camera allows listing and transferring originals now.
    bool supportsWirelessImport() const { return m_supportsWirelessImport; }
    const std::optional<QByteArray>& previewJPEG() const { return m_previewJPEG; }
    const QString& previewStatus() const { return m_previewStatus; }
    // The enabled camera properties, ascending by code.
    const QList<SonyCameraSetting>& cameraSettings() const { return m_cameraSettings; }
    bool isUSBConnection() const { return m_isUSBConnection; }
    // "sony-network:<camera id>" or "sony-usb:<device id>".
    const std::optional<QString>& sourceDeviceID() const { return m_sourceDeviceID; }

    // ---- Further state ----
    bool previewEnabled() const { return m_previewEnabled; }
    const SonySessionConfiguration& configuration() const { return m_configuration; }
    QUuid initiatorGUID() const { return m_initiatorGUID; }
    QUuid generation() const { return m_generation; }
    bool hasTransport() const { return m_transport != nullptr; }
    bool isPolling() const { return m_pollingTask.has_value(); }
    bool wireBusy() const { return m_wireBusy; }
    const std::optional<SonyOriginalTransferFigures>& lastOriginalTransfer() const { return m_lastOriginalTransfer; }
    const QSet<quint16>& controls() const { return m_controls; }
    const QSet<quint16>& supportedOperations() const { return m_supportedOperations; }
    const QSet<quint16>& supportedEvents() const { return m_supportedEvents; }
    const QHash<quint16, SonyPTPProperty>& properties() const { return m_properties; }
    std::optional<quint32> activeMovieTransaction() const { return m_activeMovieTransaction; }
    bool movieOperationFailed() const { return m_movieOperationFailed; }
    bool startAwaitingConfirmation() const { return m_startAwaitingConfirmation; }

    // ---- Core operations ----

    // Throws CancellationError when `cancellation` is cancelled, and
    // staleSession when `generation` is no longer current or the phase is
    // `failed`.
    void checkCurrent(const QUuid& generation, const CancellationToken& cancellation = CancellationToken()) const;
    // Waits (25 ms steps) until neither the wire nor a user-level operation is
    // busy, then takes the wire. For listing, import and the stop check: it
    // needs a connected camera in transfer mode (wirelessImportUnavailable).
    // Still busy after wireWaitLimit(): the session fails (wireUnavailable).
    QCoro::Task<void> beginWireOperation(QUuid generation, CancellationToken cancellation = CancellationToken());
    // Releases the wire and the user-level busy state after a REC command;
    // does nothing for an ended generation.
    void endWireOperation(const QUuid& generation);
    // Proves with freshly read properties that the camera is not recording:
    // busy when not connected or a user-level operation runs;
    // unconfirmedRecording for any state but `notRecording`.
    QCoro::Task<void> requireStoppedCamera(CancellationToken cancellation = CancellationToken());
    // One 0x9209 read of every property, parsed off the main thread and
    // stored only while `generation` is current. The caller holds the wire.
    QCoro::Task<void> refreshProperties(std::shared_ptr<SonyPTPTransport> transport, QUuid generation,
                                        CancellationToken cancellation = CancellationToken());
    void updateCanRecord();
    // Replaces the state poll: one property read per poll interval while the
    // wire is free, for as long as `generation` stays current and connected.
    void startPolling(std::shared_ptr<SonyPTPTransport> transport, QUuid generation);
    // The bodies behind the transport's handlers.
    void handleEvent(const SonyPTPEvent& event, const QUuid& generation);
    void handleTransportFailure(const QUuid& generation);
    // The transaction number of the REC command in flight, stored before the
    // command is written so that an event answering it at once is matched.
    QCoro::Task<void> setActiveMovieTransaction(quint32 transaction, QUuid generation);
    // True when property 0xD2C8 is absent, or present with `isEnabled` 1.
    bool isMovieRecordControlEnabled() const;
    // Publishes a failure as `lastError` and `statusText`: a camera error's
    // own sentence, one fixed sentence for any other error.
    void report(const std::exception_ptr& error);
    void report(const SonyCameraError& error);
    // Ends the connection. CloseSession is sent only when nothing uses the
    // wire; nothing is sent to stop a recording, which goes on on the camera.
    QCoro::Task<void> disconnect();

    // ---- Movie list (SonyCameraSessionMovies.cpp) ----

    static constexpr quint16 operationContentKeys = 0x923B;
    static constexpr quint16 operationContentInfo = 0x923C;
    static constexpr quint16 operationContentRead = 0x923D;
    // The most content entries asked for in one listing.
    static constexpr quint32 contentListLimit = 100;
    // The pause between the two listings of a movie confirmation.
    static constexpr double confirmationPause = 0.35;
    // The most bytes read from the end of a movie to prove it complete.
    static constexpr qint64 confirmationTailBytes = 64;
    // The error domain of a failed listing handed to the camera service.
    static inline const QString originalsErrorDomain = QStringLiteral("VrelV2.SonyOriginals");

    // Lists the latest captured-date batch of card slot `slot` (1 or 2) into
    // `movies`. Never throws: refusals and failures are published in
    // `originalTransferError`, an empty batch as the noMovies sentence.
    QCoro::Task<void> loadMovies(int slot);
    // The same listing between two checks that the camera is stopped, for the
    // camera service: an empty list is an answer; any other failure is thrown
    // as an Error of `originalsErrorDomain` carrying the published text.
    QCoro::Task<QList<SonyCameraMovie>> refreshMovies(int slot);
    // The current movie of a stored object key in the batch of `queryTime`;
    // it replaces any entry of that key in `movies`. sourceChanged unless
    // exactly one movie has the key; closed without a transport or for a slot
    // other than 1 or 2.
    QCoro::Task<SonyCameraMovie> resolveMovie(QString objectKey, int slot, quint64 queryTime);
    // Proves that `movie` is listed unchanged three times (350 ms apart) and
    // that its last bytes can be read at its listed size, with the camera
    // stopped; sourceChanged for any mismatch.
    QCoro::Task<void> confirmMovie(SonyCameraMovie movie, CancellationToken cancellation = CancellationToken());
    // One wire operation that re-reads the movie's batch and proves the movie
    // unchanged in it (sourceChanged otherwise).
    QCoro::Task<void> verifyListedMovie(SonyCameraMovie movie, std::shared_ptr<SonyPTPTransport> transport,
                                        QUuid generation, CancellationToken cancellation = CancellationToken());
    // wirelessImportUnavailable unless the camera is in transfer mode and the
    // slot is 1 or 2 and ready, as the properties held now say.
    void requireSlotReady(quint32 slot) const;
    // requireSlotReady for the list's slot, then sourceChanged unless the
    // slot's listing time still equals the list's.
    void requireUnchangedListing(const SonyContentList& list) const;

    // ---- Original import (SonyCameraSessionImport.cpp) ----

    // Piece sizes of the import: large ones are tried once per camera and
    // remembered; the smallest is the floor after short answers.
    static constexpr qint64 largeOriginalPieceBytes = 16'777'216;
    static constexpr qint64 smallOriginalPieceBytes = 1'048'576;
    static constexpr qint64 smallestOriginalPieceBytes = 65'536;
    // The longest an import may take.
    static constexpr double originalImportTimeLimit = 86'400.0;
    // Where the outcome of trying large pieces is remembered: absent or "ok"
    // (large), "trying" (an outcome never recorded) or "failed" (small).
    static inline const QString largeOriginalPiecesKey = QStringLiteral("VrelV2.sonyLargeOriginalPieces");
    static inline const QString checkingOriginalText = QStringLiteral("Checking camera original…");
    static inline const QString verifyingOriginalText = QStringLiteral("Verifying saved bytes…");
    static inline const QString recheckingOriginalText = QStringLiteral("Rechecking camera source…");

    // Copies `movie` (listed in this connection and still in `movies`) from
    // the card into the new file `destination` in pieces, verifies the file
    // and the card's listing again, and keeps the file. Publishes
    // `originalTransferProgress` while it runs and `originalTransferError`
    // when it fails; a failure leaves no file. `cancellation` (and a
    // disconnect) ends it at its next check.
    QCoro::Task<SonyOriginalTransferResult> importOriginal(SonyCameraMovie movie, QString destination,
                                                           CancellationToken cancellation = CancellationToken());

    // ---- Recording and settings (SonyCameraSessionRecording.cpp) ----

    // Starts (true) or stops REC and waits until the camera itself reports
    // the new state, reading it back every 150 ms for at most the
    // configuration's confirmation time. Never throws: the outcome is
    // `recordingState`, `phase`, `statusText` and `lastError`. A failure that
    // leaves the camera's state unknown ends the connection.
    QCoro::Task<void> setRecording(bool start);
    // Writes one property value, which must be byte for byte one of the
    // camera's offered values, then reads the properties back. Never throws;
    // no failure of it ends the connection.
    QCoro::Task<void> applySetting(quint16 code, QByteArray value);

    // ---- Live view (SonyCameraSessionLiveView.cpp) ----

    // Reads one live-view picture into `previewJPEG` / `previewStatus`. Does
    // nothing while anything else uses the camera; never throws, and its
    // failures show only in `previewStatus`.
    QCoro::Task<void> fetchLiveViewFrame();

    // A transport for this session's configuration, deleted on the event loop
    // once the last owner lets it go.
    std::shared_ptr<SonyPTPTransport> makeTransport() const;
    // The handlers a connect path installs on its transport: they hold the
    // session weakly and carry the generation they were made for.
    SonyPTPTransport::EventHandler eventHandler(const QUuid& generation);
    SonyPTPTransport::FailureHandler failureHandler(const QUuid& generation);
    // The observer a REC command passes to its transaction.
    SonyPTPTransport::TransactionObserver movieTransactionObserver(const QUuid& generation);

    // ---- Finding and connecting cameras (SonyCameraSessionConnect.cpp) ----

    // The friendly name the camera shows on its approval screen.
    static inline const QString initiatorName = QStringLiteral("Vrel 2");
    // At most this many description addresses of one search are read, each
    // fetch bounded by the smaller of this and the command time-out.
    static constexpr int searchedAddressLimit = 8;
    static constexpr double searchFetchTimeout = 3.0;
    static constexpr int extendedDeviceInfoRequests = 10;
    static constexpr double extendedDeviceInfoRetryInterval = 0.1;

    // Reads one camera from its description address: address check, fetch,
    // device description, fetch of its service document, camera record.
    using CameraReader = std::function<QCoro::Task<SonyDiscoveredCamera>(QUrl descriptorURL, double timeout,
                                                                         CancellationToken cancellation)>;
    // One network search: the description addresses that answered, sorted.
    // Throws discoveryUnavailable, or closed once `cancellation` is cancelled.
    using CameraScanner = std::function<QCoro::Task<QList<QUrl>>(CancellationToken cancellation)>;
    static QCoro::Task<SonyDiscoveredCamera> readCamera(QUrl descriptorURL, double timeout,
                                                        CancellationToken cancellation);
    static QCoro::Task<QList<QUrl>> scanNearbyCameras(CancellationToken cancellation);
    // Tests read cameras served on loopback (which the address check refuses)
    // and script searches; the application keeps the defaults above.
    void setCameraReader(CameraReader reader) { m_cameraReader = std::move(reader); }
    void setCameraScanner(CameraScanner scanner) { m_cameraScanner = std::move(scanner); }

    // User-level commands: they never throw; the outcome is published.
    // Searches the local network and replaces `cameras`.
    QCoro::Task<void> discoverCameras(CancellationToken cancellation = CancellationToken());
    // Reads the camera behind a typed description address into `cameras`;
    // the camera listed, or nothing when refused, failed or overtaken.
    QCoro::Task<std::optional<SonyDiscoveredCamera>> connect(QUrl descriptorURL,
                                                             CancellationToken cancellation = CancellationToken());
    using QObject::connect;
    // The paired PTP/IP connection to a listed camera.
    QCoro::Task<void> connectSelectedCamera(SonyDiscoveredCamera camera,
                                            CancellationToken cancellation = CancellationToken());
    // The PTP connection to a camera on USB.
    QCoro::Task<void> connectUSB(std::shared_ptr<UsbPtpDevice> device,
                                 CancellationToken cancellation = CancellationToken());

signals:
    void changed();

private:
    friend class SonyCameraSessionTestAccess;

    // What a connect path has learnt once its handshake finished.
    struct ConnectedCamera {
        QSet<quint16> operations;
        QSet<quint16> events;
        QSet<quint16> controls;
        bool supportsWirelessImport = false;
        bool isUSBConnection = false;
        std::optional<QString> sourceDeviceID;
    };

    // Starts a new connection attempt (connect paths, discovery): a new
    // generation; the returned one is what the attempt checks against.
    QUuid beginAttempt();
    // Ends a connect path: stores the transport and what the handshake
    // learnt, moves to `connected`. Reading the properties and starting the
    // poll stay with the caller.
    void adoptConnection(std::shared_ptr<SonyPTPTransport> transport, const QUuid& generation,
                         const ConnectedCamera& camera);
    // Takes the wire when it and the user-level state are free (poll, live
    // view); false when the attempt is skipped.
    bool tryAcquireWire();
    // Clears the wire if `generation` is still current.
    void releaseWire(const QUuid& generation);
    // After a failed listing or import step: clears the wire as releaseWire,
    // and when the failure closed the session's own transport (every
    // transaction error does), fails the session at once, so that nothing is
    // offered on a dead link until the next poll would notice.
    void releaseWireAfterFailure(const QUuid& generation, const std::shared_ptr<SonyPTPTransport>& transport);
    // The wire as a user-level command takes it: `isBusy` is already set, so
    // only `wireBusy` is waited for (25 ms steps, bounded as above).
    QCoro::Task<void> acquireWireForCommand(QUuid generation, CancellationToken cancellation);
    // Waits in 25 ms steps while the wire (and with `orBusy` a user-level
    // operation) is busy; fails the session with wireUnavailable once
    // wireWaitLimit() has passed.
    QCoro::Task<void> waitForWire(QUuid generation, CancellationToken cancellation, bool orBusy);
    // The longest wait for the wire: twice the longest legitimate hold, a REC
    // command (a property read, the command, its confirmation time and a
    // last read), since a waiter may wait out one command before the REC it
    // waits behind takes the wire.
    double wireWaitLimit() const
    {
        return 2.0 * (m_configuration.stateConfirmationTimeout + 3.0 * m_configuration.commandTimeout);
    }
    void applyProperties(QHash<quint16, SonyPTPProperty> properties, const QUuid& generation,
                         const CancellationToken& cancellation);
    void stopPolling();
    // Ends the connection after a failure that leaves the camera's state
    // unknown: the transport is closed and, while `generation` is current,
    // the session moves to `failed` and reports the error.
    void failConnection(const std::shared_ptr<SonyPTPTransport>& transport, const QUuid& generation,
                        const std::exception_ptr& error);
    void cancelOriginalTask();
    void loadInitiatorGUID(SettingsStore& settings);
    void publish() { emit changed(); }
    // Connection attempts (SonyCameraSessionConnect.cpp).
    // Clears `isBusy` and recomputes `canRecord` while `generation` is current.
    void finishAttempt(const QUuid& generation);
    // Ends a failed connection attempt of `generation`: closes `transport`,
    // publishes `failed` and the error (named by `step` for a dataset error).
    void failAttempt(const QUuid& generation, const std::shared_ptr<SonyPTPTransport>& transport,
                     const std::exception_ptr& error, const std::optional<QString>& step);
    // The end of the Wi-Fi and the USB handshake once the session is open:
    // connect steps 1 and 2, the supported controls (0x9202, retried), the
    // final step and the first read of the properties. `step` (the caller's,
    // alive while this is awaited) names what runs, for a dataset error.
    // Returns quietly when the session is gone.
    QCoro::Task<void> completeHandshake(std::shared_ptr<SonyPTPTransport> transport, QUuid generation,
                                        CancellationToken cancellation, QString& step);

    // The body of importOriginal, between its start checks and its
    // bookkeeping.
    QCoro::Task<SonyOriginalTransferResult> runOriginalImport(SonyCameraMovie movie, QString destination,
                                                              std::shared_ptr<SonyPTPTransport> transport,
                                                              QUuid generation, CancellationToken task,
                                                              CancellationToken caller);
    // The first piece size of an import, from the configuration or the
    // remembered outcome; true with it when the first large piece is a trial.
    std::pair<qint64, bool> firstOriginalPieceBytes();

    static QCoro::Task<void> runPoll(QPointer<SonyCameraSession> session, std::shared_ptr<SonyPTPTransport> transport,
                                     QUuid generation, CancellationToken cancellation);
    // Sleeps through the session's sleeper; staleSession when the session is
    // gone by the end of the pause.
    static QCoro::Task<void> pause(QPointer<SonyCameraSession> session, double seconds,
                                   CancellationToken cancellation);

    // Owned only by the convenience constructor.
    std::unique_ptr<Clock> m_ownedClock;
    std::unique_ptr<SonySleeper> m_ownedSleeper;
    const Clock& m_clock;
    SonySleeper& m_sleeper;
    SettingsStore& m_settings;

    // Published.
    QList<SonyDiscoveredCamera> m_cameras;
    std::optional<SonyDiscoveredCamera> m_selectedCamera;
    SonyConnectionPhase m_phase = SonyConnectionPhase::disconnected;
    SonyMovieRecordingState m_recordingState = SonyMovieRecordingState::unknown;
    bool m_isBusy = false;
    std::optional<QString> m_lastError;
    QString m_statusText = initialStatusText;
    bool m_canRecord = false;
    bool m_needsRecordingConfirmation = false;
    QList<SonyCameraMovie> m_movies;
    bool m_isLoadingMovies = false;
    std::optional<SonyOriginalTransferProgress> m_originalTransferProgress;
    std::optional<QString> m_originalTransferError;
    bool m_supportsWirelessImport = false;
    std::optional<QByteArray> m_previewJPEG;
    QString m_previewStatus = initialPreviewStatus;
    QList<SonyCameraSetting> m_cameraSettings;
    bool m_isUSBConnection = false;
    std::optional<QString> m_sourceDeviceID;

    // Not published.
    bool m_previewEnabled = false;
    SonySessionConfiguration m_configuration;
    QUuid m_initiatorGUID;
    QUuid m_generation;
    std::shared_ptr<SonyPTPTransport> m_transport;
    // The running poll: cancelling the token ends it.
    std::optional<CancellationToken> m_pollingTask;
    bool m_wireBusy = false;
    std::optional<SonyOriginalTransferFigures> m_lastOriginalTransfer;
    QSet<quint16> m_controls;
    QSet<quint16> m_supportedOperations;
    QSet<quint16> m_supportedEvents;
    QHash<quint16, SonyPTPProperty> m_properties;
    std::optional<quint32> m_activeMovieTransaction;
    bool m_movieOperationFailed = false;
    bool m_startAwaitingConfirmation = false;
    // The running import: cancelling the token ends it.
    std::optional<CancellationToken> m_originalTask;
    std::optional<QUuid> m_originalTaskID;
    // How cameras are found and read (replaced by tests).
    CameraReader m_cameraReader = &SonyCameraSession::readCamera;
    CameraScanner m_cameraScanner = &SonyCameraSession::scanNearbyCameras;
};

} // namespace kavro
