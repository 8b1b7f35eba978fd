#pragma once

// The recording service of the cameras this computer drives itself: its own
// camera (through MacCaptureController) and a Sony camera (through
// SonyCameraSession, helped by SonyUSBDiscovery for cameras on USB). One
// instance lives for the whole run; the camera router, the recording screens
// and the shell observe it through changed().
//
// The service never touches a camera itself. It keeps, per signed-in
// account, the take in hand ("pending.json" in the account's camera folder),
// the receipts of verified originals, the takes set aside and the identities
// that never reached a camera, so that no take is lost and no capture
// identity records twice, across restarts.
//
// The operations are spread over several files, one per concern
// (KavroCameraService<Concern>.cpp); they share the state below. A concern
// added later declares its members in a section of its own here and puts
// its bodies in a file of its own.

#include "base/Date.h"
#include "base/Json.h"
#include "camera/KavroCameraPreferences.h"
#include "camera/KavroCameraServiceSentences.h"
#include "capture/MacCaptureController.h"
#include "capture/MacCaptureDriver.h"
#include "media/JpegDecoder.h"
#include "model/KavroCollectedOriginal.h"
#include "model/KavroOriginalCollectionProgress.h"
#include "model/KavroRecordingOrientation.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "preview/KavroFullHDPreviewEncoder.h"
#include "preview/KavroH264PreviewDiagnostics.h"
#include "preview/KavroPreviewPolicy.h"
#include "protocol/KavroSonySettingSnapshot.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2H264PreviewFrame.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "sony/SonyCameraMovie.h"
#include "sony/SonyCameraSession.h"
#include "sony/SonyOriginalTransferProgress.h"
#include "sony/SonySessionConfiguration.h"
#include "sony/SonyUSBDiscovery.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro {

class CameraBackend;
class CapturePermissions;
class Clock;
class SettingsStore;
class SonySleeper;
class SonyTimerSleeper;
class UsbPtpDeviceBrowser;
class VrelV2Account;

class KavroCameraService final : public QObject, public KavroCameraServiceSentences {
    Q_OBJECT

public:
    // The state of the take in hand.
    enum class Phase {
        ready,              // no capture is pending; a new take may start
        starting,           // a REC is being checked and dispatched
        recording,          // the camera confirmed that it records
        finishing,          // Stop / Recover or finishing the original runs
        awaitingCollection, // the take is stopped and waits for Next or Start Over
        uncertain,          // a camera command's outcome is unknown; only Stop / Recover clears it
    };

    // The camera the service records with; its identity is its raw value.
    enum class Source { local, sony };
    static constexpr std::array<Source, 2> allSources{Source::local, Source::sony};

    // The capture record of the one take being recorded, stopped or awaiting
    // Stop / Recover, kept in "pending.json" of the account's camera folder.
    struct Pending {
        using SourceValue = Source;

        QString accountID;
        QUuid captureID;
        SourceValue source = SourceValue::local;
        std::optional<QUuid> projectID;
        // The object keys of the Sony movies listed before REC; empty for
        // this computer's camera.
        QList<QString> baseline;
        Date createdAt;
        // Present exactly when the take is confirmed stopped.
        std::optional<Date> stoppedAt;
        std::optional<QString> selectedSonyObjectID;
        std::optional<VrelV2OriginalReceipt::Evidence> selectedSonyEvidence;
        std::optional<qint64> selectedSonySlot;
        std::optional<quint64> selectedSonyQueryTime;

        static Pending fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const Pending&) const = default;
    };

    // The proof that a REC of this identity never reached a camera
    // ("<capture>.not-dispatched.json").
    struct RetiredCapture {
        QString accountID;
        QUuid projectID;
        QUuid captureID;

        static RetiredCapture fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const RetiredCapture&) const = default;
    };

    // What the service runs its cameras with besides its collaborators.
    struct Options {
        SonySessionConfiguration sonyConfiguration = defaultSonyConfiguration();
        // The Sony session's pauses; timers on the main thread when empty.
        // Must outlive the service.
        SonySleeper* sonySleeper = nullptr;
        MacCaptureDriverOptions captureDriver;
        MacCaptureTimeouts captureTimeouts;
    };

    // Texts the service publishes: KavroCameraServiceSentences.h.

    // The Sony session's parameters in this application.
    static SonySessionConfiguration defaultSonyConfiguration();

    // Names in the account's camera folder.
    static QString pendingFileName() { return QStringLiteral("pending.json"); }
    static QString retainedTakesFolderName() { return QStringLiteral("Retained Takes"); }
    static QString sonyOriginalsFolderName() { return QStringLiteral("Sony Originals"); }
    // The settings key of an account's recording orientation.
    static QString orientationKey(const QString& accountID);

    // Builds the Sony session, the USB discovery and the local capture
    // controller, in that order, and wires their announcements and
    // previews to the service. Reads nothing but the Sony session's
    // identity and starts no camera work; the per-account state comes with
    // the first reloadState() or refresh(). `account`, `settings` and
    // `clock` must outlive the service; `usbDevices` is the source of
    // attached still-image devices (not started here).
    KavroCameraService(VrelV2Account& account, SettingsStore& settings, const Clock& clock,
                       std::shared_ptr<CameraBackend> cameraBackend, std::shared_ptr<CapturePermissions> permissions,
                       std::unique_ptr<UsbPtpDeviceBrowser> usbDevices, Options options, QObject* parent = nullptr);
    KavroCameraService(VrelV2Account& account, SettingsStore& settings, const Clock& clock,
                       std::shared_ptr<CameraBackend> cameraBackend, std::shared_ptr<CapturePermissions> permissions,
                       std::unique_ptr<UsbPtpDeviceBrowser> usbDevices, QObject* parent = nullptr);
    // Releases the cameras' controllers; stops no capture and writes nothing.
    ~KavroCameraService() override;

    // ---- Published state (each change emits changed()) ----
    Source source() const { return m_source; }
    KavroRecordingOrientation orientation() const { return m_orientation; }
    Phase phase() const { return m_phase; }
    const std::optional<KavroOriginalCollectionProgress>& originalCollectionProgress() const
    {
        return m_originalCollectionProgress;
    }
    const QString& status() const { return m_status; }
    const std::optional<QString>& error() const { return m_error; }
    // A screen shows the failure of an action it ran on the service in the
    // service's own failure line. Main thread; publishes the change.
    void setError(std::optional<QString> error);
    const QList<SonyCameraMovie>& sonyCandidates() const { return m_sonyCandidates; }
    bool orientationChanging() const { return m_orientationChanging; }
    bool controlsApplying() const { return m_controlsApplying; }
    bool preferencesRestoring() const { return m_preferencesRestoring; }
    bool formatChanging() const { return m_formatChanging; }
    const std::optional<KavroCameraPreviewInfo>& previewInfo() const { return m_previewInfo; }
    const std::optional<KavroH264PreviewDiagnostics>& h264PreviewDiagnostics() const
    {
        return m_h264PreviewDiagnostics;
    }

    // ---- The cameras, owned for the service's life ----
    SonyCameraSession& sony() const { return *m_sony; }
    SonyUSBDiscovery& sonyUSB() const { return *m_sonyUSB; }
    MacCaptureController& local() const { return *m_local; }
    KavroFullHDPreviewEncoder& sonyPreviewEncoder() const { return m_sonyPreview->encoder; }

    // ---- Further state ----
    const std::optional<Pending>& pending() const { return m_pending; }
    const std::optional<QString>& lastAccount() const { return m_lastAccount; }
    const std::optional<QString>& driverAccount() const { return m_driverAccount; }
    const std::optional<QUuid>& preparingProjectID() const { return m_preparingProjectID; }
    const std::optional<QUuid>& preparingCaptureID() const { return m_preparingCaptureID; }
    const QHash<QUuid, VrelV2OriginalReceipt>& retained() const { return m_retained; }

    // The pending record's capture, else the one being prepared.
    std::optional<QUuid> pendingCaptureID() const;
    // A pending record with a stop time exists.
    bool isCaptureStopped() const;
    // REC, source changes and settings work are refused while true.
    bool isBusy() const;

    static QString rawValue(Source source);

    // ---- Receivers installed by the owner (the camera router) ----
    // JPEG preview frames of this computer's camera (and the Sony live view).
    void setOnPreview(std::function<void(const QByteArray&)> hook) { m_onPreview = std::move(hook); }
    // This computer's camera's H.264 preview frames, while it is the source;
    // the receiver reports each frame's transport completion to the encoder.
    void setOnH264Preview(std::function<void(const VrelV2H264PreviewFrame&)> hook) { m_onH264Preview = std::move(hook); }
    void setOnPreviewInfo(std::function<void(const KavroCameraPreviewInfo&)> hook) { m_onPreviewInfo = std::move(hook); }

    // ---- Collection progress (KavroCameraService.cpp) ----
    // Publishes a new collection operation of `record`'s capture for
    // `projectID`, at `phase`, in place of any earlier progress.
    void beginCollection(const Pending& record, const QUuid& projectID, KavroOriginalCollectionProgress::Phase phase);
    // Moves the published progress to `phase` with `detail`, keeping its
    // operation and figures, when it is the progress of `pending`'s capture
    // of the signed-in account. Never creates a progress; never fails.
    void publishCollectionProgress(KavroOriginalCollectionProgress::Phase phase, const Pending& pending,
                                   const std::optional<QString>& detail);
    // Folds a progress value of the Sony import into the published progress
    // of the pending Sony capture; byte counts and phases never go back.
    void mapSonyTransferProgress(const std::optional<SonyOriginalTransferProgress>& progress);

    // ---- State, reload and release (KavroCameraServiceState.cpp) ----
    // Reloads the per-account state when the signed-in account is not the
    // one loaded (signing out counts): progress, receipts, orientation and
    // the pending record.
    void reloadState();
    // The reload, then the local camera brought in line with the account:
    // reset on an account change, orientation re-applied and devices listed.
    // Never fails.
    QCoro::Task<void> refresh();
    // Turns the local camera's remote preview on (only while it is the
    // source and its preview is available) or off, with `codec`.
    void setRemotePreview(bool enabled, const QString& codec);
    // The local camera's next H.264 preview frame is a key frame.
    void requestPreviewKeyframe();
    // Lets go of the pending capture once its project saved the original:
    // removes "pending.json". Throws VrelV2PeerFailure::identity() for a
    // capture of another account or project, or one without a receipt, and
    // the file error when removal fails (a file already gone counts as
    // removed).
    void releaseSavedCapture(const QUuid& projectID);
    // The stored receipt of a capture of the signed-in account, its file
    // location moved from a former home folder onto the current one when
    // needed. Absent unless it names this capture and, when it names a file,
    // that file lies inside the account's own camera or captures folder.
    std::optional<VrelV2OriginalReceipt> storedReceipt(const QUuid& captureID);
    // True when `path` (symbolic links resolved) is the original of
    // `captureID` in `accountID`'s folders: its movie "<CAPTURE>.mov" in the
    // captures folder, or an imported "Sony Originals/<CAPTURE>-<UUID>.mp4"
    // in the camera folder. The rule stored receipts are held to; whoever
    // reads the file a receipt names checks it again before opening it.
    static bool isOwnOriginal(const QString& path, const QUuid& captureID, const QString& accountID);

    // ---- Records on disk (KavroCameraServiceRecords.cpp) ----
    // The signed-in account's camera folder (not created here).
    QString accountFolder() const;
    // The account's folder below the application data: "KavroVrel/Camera/<digest>".
    static QString accountFolderPath(const std::optional<QString>& accountID);
    QString pendingURL() const;
    QString retainedTakeURL(const QUuid& captureID) const;
    QString notDispatchedURL(const QUuid& captureID) const;
    QString receiptURL(const QUuid& captureID) const;
    // Writes `record` as pending.json (whose folder must exist) and then
    // holds it. VrelV2PeerFailure::identity() unless it belongs to the
    // signed-in account.
    void writePending(const Pending& record);
    // Retires an identity that never reached a camera.
    // VrelV2PeerFailure::unverifiedPeer() unless `accountID` is signed in.
    void writeNotDispatched(const QString& accountID, const QUuid& projectID, const QUuid& captureID);
    // Sets the stopped take aside in "Retained Takes" and makes the service
    // ready. VrelV2PeerFailure::identity() unless it is this project's
    // stopped take of the signed-in account, awaiting collection or uncertain.
    void startOver(const QUuid& projectID, const QUuid& captureID);
    // The identity was set aside or never dispatched on this computer, for
    // this project and the signed-in account. Never fails.
    bool hasRetainedCapture(const QUuid& projectID, const QUuid& captureID) const;
    std::optional<QString> storedOrientation(const QString& accountID) const;
    // The identity may never record again in the signed-in account: it was
    // retired before dispatch, set aside, or it recorded (a receipt, the
    // local camera's record or movie, an imported Sony original).
    bool isSpentIdentity(const QUuid& captureID) const;

    // ---- Verification and Next (KavroCameraServiceVerification.cpp) ----
    // Checks the original (playable with picture and sound, not empty),
    // measures it and stores its receipt beside pending.json.
    QCoro::Task<VrelV2OriginalReceipt> verifyOriginal(QString path, Pending pending, QString sourceObjectID,
                                                      VrelV2OriginalReceipt::Evidence evidence);
    // Next: the stopped take's verified original for its project.
    QCoro::Task<KavroCollectedOriginal> useTake(QUuid projectID, QUuid captureID);

    // ---- REC (KavroCameraServiceRecording.cpp) ----
    // Starts a take of `projectID` with `captureID` (already stored in the
    // project) on the source selected now, once its record is on disk.
    // Returns once the camera confirmed recording. KavroCameraError::
    // notDispatched when the camera certainly never received REC (the
    // identity is then retired); any other failure leaves the take
    // uncertain with its record kept.
    QCoro::Task<void> startRecording(QUuid projectID, QUuid captureID);

    // ---- Finishing (KavroCameraServiceFinishing.cpp) ----
    // The pending capture's verified receipt for its project: the stored one
    // checked again, the chosen (or sole new) Sony movie imported, or the
    // movie of this computer's camera stopped, finalized or recovered, and
    // verified. A stopped Sony take without a choice is first run through
    // Stop / Recover. Every failure after the checks leaves the take
    // uncertain with a failed collection; the pending record is not changed.
    // Refused with finishingStatus() as its sentence, nothing changed, while
    // an earlier call runs.
    QCoro::Task<VrelV2OriginalReceipt> finishOriginal(QUuid projectID);

    // ---- Sony original choice and import (KavroCameraServiceSonyOriginal.cpp) ----
    // Records the user's pick among `sonyCandidates` as the stopped Sony
    // take's original, once the camera confirms the movie unchanged; nothing
    // is copied. VrelV2PeerFailure::identity() unless the pick is a candidate
    // new since REC of this project's stopped Sony take of the signed-in
    // account (checked again after the camera answered); the session's
    // failure when the camera no longer holds the movie unchanged.
    QCoro::Task<void> chooseSonyOriginal(SonyCameraMovie movie, QUuid projectID);
    // Copies `movie` (listed by the current connection) into a new file
    // "Sony Originals/<CAPTURE>-<UUID>.mp4" and verifies it as `pending`'s
    // original with `evidence`. Continues this capture's collection progress
    // unless it failed or belongs to another capture, then starts a new one
    // (at preparingTransfer). A failure marks that progress failed only
    // while it is still this import's.
    QCoro::Task<VrelV2OriginalReceipt> importSonyOriginal(SonyCameraMovie movie, Pending pending,
                                                          VrelV2OriginalReceipt::Evidence evidence);
    // A new name for an imported original of `captureID`: "<CAPTURE>-<UUID>.mp4"
    // with a random UUID; isSonyOriginalName tells such a name of `captureID`.
    static QString newSonyOriginalFileName(const QUuid& captureID);
    static bool isSonyOriginalName(const QString& name, const QUuid& captureID);
    // The folder the Sony originals of `accountID` are copied into, below the
    // application-data folder with its links resolved (created when missing).
    static QString sonyOriginalsFolder(const QString& accountID);
    // Removes the staging files that imports of dead processes left in the
    // account's Sony originals folder (KavroCameraServiceStagingSweep.cpp).
    static void removeAbandonedSonyStaging(const QString& accountID);

    // ---- Stop / Recover (KavroCameraServiceStopping.cpp) ----
    // The card of a stopped Sony camera is listed at most this many times,
    // with this pause (seconds) after each listing that found nothing new.
    static constexpr int sonyListingAttempts = 8;
    static constexpr double sonyListingPause = 0.75;
    // Ends the pending take of `projectID` (of `captureID` when given) and
    // records its stop time: this computer's camera through finishing; a
    // Sony camera stopped with its confirmation, its sole new movie chosen
    // or the new movies offered in sonyCandidates(). VrelV2PeerFailure::
    // identity() with nothing changed when the take is not this account's
    // and project's; any later failure leaves the take uncertain with its
    // record as it was, except a local take that recorded no movie, whose
    // stop time is recorded so that Start Over can set it aside.
    QCoro::Task<void> stopOrRecover(QUuid projectID, std::optional<QUuid> captureID);

    // ---- Camera settings (KavroCameraServiceSettings.cpp) ----
    // The local camera's controls; absent while the Sony camera is the source.
    std::optional<VrelV2CaptureControls> captureControls() const;
    // One control of the local camera, while idle or recording (no device
    // choice while recording); the controls read back, remembered. A device
    // choice is followed by the restore of that device's saved settings.
    QCoro::Task<VrelV2CaptureControls> applyControl(VrelV2CaptureControlCommand command);
    // One Sony property, to one of its offered values; while recording only
    // the properties that do not change the camera's mode.
    QCoro::Task<void> applySonySetting(quint16 code, QByteArray value);
    // The local camera's recording format, remembered with its controls.
    QCoro::Task<void> selectFormat(QString formatID);
    // The account's recording orientation: the local camera turns; stored.
    QCoro::Task<void> selectOrientation(KavroRecordingOrientation orientation);

    // ---- Saved camera settings (KavroCameraServicePreferences.cpp) ----
    // The signed-in account's remembered camera set-up, as last loaded or saved.
    const std::optional<KavroCameraPreferences>& preferences() const { return m_preferences; }
    // Brings the local camera back to the saved device (or `preferredDeviceID`
    // when offered), its saved format, bias and zoom over automatic modes.
    // Does nothing unless idle on the local camera with a session and
    // controls; failures are published in error(). Never throws.
    QCoro::Task<void> restoreSavedSettings(std::optional<QString> preferredDeviceID);
    // Stores `controls` with the local camera's format as their device's lens
    // and selects that device; saved before `preferences` changes. Does
    // nothing while signed out, for invalid controls or during a restore.
    void rememberControls(const VrelV2CaptureControls& controls);
    // VrelV2PeerFailure::identity() unless idle (ready, nothing pending) on
    // the local camera with this account and device signed in and the
    // account not being deleted.
    void requireLocalCameraContext(const QString& accountID, const QString& deviceID) const;

    // ---- Status for the camera router (KavroCameraServiceStatus.cpp) ----
    // Read on the main thread and computed afresh on every read from the
    // cameras' published state; they change nothing and never fail.
    // What the local camera can record; none while the Sony camera is the
    // source or when the local camera's record does not pass its check (it
    // is never repaired or trimmed to pass).
    std::optional<VrelV2CameraCapabilities> capabilities() const;
    // The capabilities record of a local camera in this state: its formats
    // in their order, the active one, the lens position of its controls
    // ("unspecified" without controls), never a lens switch; none unless
    // the record is valid.
    static std::optional<VrelV2CameraCapabilities>
    localCapabilities(const QList<VrelV2CameraCapabilities::Format>& formats, const QString& selectedFormatID,
                      const std::optional<VrelV2CaptureControls>& controls, bool previewAvailable);
    // The Sony session's named settings (white balance, aperture, focus
    // mode, metering, exposure mode, exposure compensation, shutter speed,
    // colour temperature, ISO) in the session's ascending order, whatever
    // the source; choices only for a setting that can be set now.
    QList<KavroSonySettingSnapshot> sonySettings() const;
    // The recording device's name: the selected Sony camera's, else "Sony
    // USB camera" or "Sony camera"; the local camera's, else "This device".
    QString deviceLabel() const;

    // ---- Source switching and Sony live view (KavroCameraServiceSource.cpp) ----
    // Switches the recording camera unless busy (then silently nothing): the
    // preview description and diagnostics are cleared; for the Sony camera
    // the local preview is paused, for the local one the service refreshed.
    // Returns once that pause or refresh has finished. Never fails.
    QCoro::Task<void> selectSource(Source source);
    // While the Sony camera is the source and connected: reads one live-view
    // picture and hands the session's current picture on re-encoded (never
    // the camera's own bytes, converted on a worker thread) to onPreview,
    // its description to previewInfo and onPreviewInfo only when it changed.
    // A picture that does not decode or that the encoder refuses, or one
    // converted while the source changed, publishes nothing. Never fails.
    QCoro::Task<void> refreshSonyPreview();

signals:
    void changed();

private:
    friend class KavroCameraServiceTestAccess;

    void installHandlers();
    void publish() { emit changed(); }
    std::optional<QString> signedInAccount() const;
    bool isOwnOriginal(const QString& path, const QUuid& captureID) const;
    void handleLocalH264Frame(const VrelV2H264PreviewFrame& frame);

    VrelV2Account& m_account;
    SettingsStore& m_settings;
    const Clock& m_clock;

    // Published.
    Source m_source = Source::local;
    KavroRecordingOrientation m_orientation = KavroRecordingOrientation::portrait;
    Phase m_phase = Phase::ready;
    std::optional<KavroOriginalCollectionProgress> m_originalCollectionProgress;
    QString m_status = initialStatus();
    std::optional<QString> m_error;
    QList<SonyCameraMovie> m_sonyCandidates;

    // The cameras (the sleeper first: the session uses it to the end).
    std::unique_ptr<SonyTimerSleeper> m_ownedSonySleeper;
    std::unique_ptr<SonyCameraSession> m_sony;
    std::unique_ptr<SonyUSBDiscovery> m_sonyUSB;
    std::unique_ptr<MacCaptureController> m_local;

    std::optional<Pending> m_pending;
    std::optional<QString> m_lastAccount;
    std::optional<QString> m_driverAccount;
    std::optional<QUuid> m_preparingProjectID;
    std::optional<QUuid> m_preparingCaptureID;
    bool m_orientationChanging = false;
    bool m_controlsApplying = false;
    bool m_preferencesRestoring = false;
    bool m_formatChanging = false;
    std::optional<KavroCameraPreferences> m_preferences;
    std::optional<KavroCameraPreviewInfo> m_previewInfo;
    std::optional<KavroH264PreviewDiagnostics> m_h264PreviewDiagnostics;
    std::function<void(const KavroCameraPreviewInfo&)> m_onPreviewInfo;
    std::function<void(const VrelV2H264PreviewFrame&)> m_onH264Preview;
    QHash<QUuid, VrelV2OriginalReceipt> m_retained;
    std::function<void(const QByteArray&)> m_onPreview;
    // The Sony import progress last folded in (the session has one signal
    // for all its state).
    std::optional<SonyOriginalTransferProgress> m_lastSonyTransferProgress;
    // ---- Sony live view (KavroCameraServiceSource.cpp) ----
    // Decodes the Sony camera's live-view JPEGs and re-encodes them, on a
    // worker thread, one picture at a time. Shared with the work in flight,
    // so that it outlives a service destroyed meanwhile.
    struct SonyPreviewConverter {
        std::mutex lock;
        // Pictures the encoder would refuse are not decoded.
        JpegDecoder decoder{KavroPreviewPolicy::maximumSourceSide};
        KavroFullHDPreviewEncoder encoder;
    };
    std::shared_ptr<SonyPreviewConverter> m_sonyPreview = std::make_shared<SonyPreviewConverter>();

    // ---- Stop / Recover (KavroCameraServiceStopping.cpp) ----
    // Turns the Sony camera's recording off when it reports recording, then
    // proves it stopped.
    QCoro::Task<void> stopSonyCamera();
    // The movies of card slot 1 not in `baseline`, newest first, listed
    // until some appear; `exhausted` after sonyListingAttempts listings.
    QCoro::Task<QList<SonyCameraMovie>> listNewSonyMovies(QList<QString> baseline, QString exhausted);
    // Writes `copy` with a stop time (an earlier one kept) as the pending
    // record, once it is still the pending capture of the signed-in account.
    void commitStop(Pending copy);
    // The failure of finishing or Stop / Recover of `record`'s take: its
    // collection (when still published) failed with `text`, the take
    // uncertain (while it is still the one held) and `text` shown.
    void failTake(const Pending& record, const QString& text);
    // The pauses between listings (the Sony session's sleeper).
    SonySleeper* m_sleeper = nullptr;

    // ---- Finishing (KavroCameraServiceFinishing.cpp) ----
    // finishOriginal without its guard; Stop / Recover finishes through it.
    QCoro::Task<VrelV2OriginalReceipt> finishTake(QUuid projectID);
    // A finishOriginal runs.
    bool m_finishingOriginal = false;
};

constexpr auto rawValueTable(KavroCameraService::Phase)
{
    using Phase = KavroCameraService::Phase;
    return std::to_array<RawValue<Phase>>({
        {Phase::ready, "ready"},
        {Phase::starting, "starting"},
        {Phase::recording, "recording"},
        {Phase::finishing, "finishing"},
        {Phase::awaitingCollection, "awaitingCollection"},
        {Phase::uncertain, "uncertain"},
    });
}

constexpr auto rawValueTable(KavroCameraService::Source)
{
    using Source = KavroCameraService::Source;
    return std::to_array<RawValue<Source>>({
        {Source::local, "local"},
        {Source::sony, "sony"},
    });
}

} // namespace kavro
