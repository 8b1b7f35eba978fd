#pragma once

// The local camera as a recording camera: the list of this computer's
// cameras, the selected one, its prepared preview, the recording
// orientation, its formats and controls, and the remote-preview frames of
// the driver's tap handed to whoever listens. Lives on the main thread; all
// work on the camera is done by its MacCaptureDriver, which it creates and
// owns. Published state changes are announced by changed().
//
// This header also holds the controller's error; the camera routines the
// driver runs on its queue are in MacCaptureRoutines.h.

#include "base/Error.h"
#include "base/Json.h"
#include "model/KavroRecordingOrientation.h"
#include "platform/CameraBackend.h"
#include "platform/CapturePermissions.h"
#include "preview/KavroCameraPreviewInfo.h"
#include "preview/KavroH264PreviewDiagnostics.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"
#include "protocol/VrelV2H264PreviewFrame.h"
#include "protocol/VrelV2OriginalReceipt.h"

#include <QtCore/QByteArray>
#include <QtCore/QHashFunctions>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class VrelV2Account;
class MacCaptureDriver;

// How long REC waits for the movie to start, and STOP for it to be
// finalized, before the capture is left uncertain.
inline constexpr std::chrono::milliseconds kRecAcknowledgementTimeout{15000};
inline constexpr std::chrono::milliseconds kStopFinalizationTimeout{45000};
struct MacCaptureTimeouts {
    std::chrono::milliseconds recAcknowledgement = kRecAcknowledgementTimeout;
    std::chrono::milliseconds stopFinalization = kStopFinalizationTimeout;
};
struct MacCaptureDriverOptions;

class MacCaptureController final : public QObject {
    Q_OBJECT
public:
    // The error of every controller and driver operation; the sentence is
    // shown unchanged.
    class CaptureError : public Error {
    public:
        enum class Kind { input, transition, message, noMovie };

        static CaptureError input();
        static CaptureError transition();
        static CaptureError message(QString text);
        // A take whose movie was never written: nothing can be recovered.
        static CaptureError noMovie();
        using Error::message;

        Kind kind() const noexcept { return m_kind; }

        static QString inputSentence();
        static QString transitionSentence();
        static QString noMovieSentence();

    private:
        CaptureError(Kind kind, QString text);
        Kind m_kind;
    };

    // One camera as listed.
    struct Device {
        QString id;     // the backend's stable identifier
        QString name;
        friend bool operator==(const Device&, const Device&) = default;
    };

    // The capture in progress, as its sidecar record "<UUID>.json" holds it.
    struct CaptureRecord {
        QString accountID;
        QUuid captureID;
        QString deviceID;
        QString fileName;
        std::optional<VrelV2OriginalReceipt> receipt;

        static CaptureRecord fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const CaptureRecord&) const = default;
    };

    // A suspended REC or STOP waiting for the movie's confirmation.
    class Wait;

    using Timeouts = MacCaptureTimeouts;

    // The account's folder of local captures (not created here).
    static QString capturesDirectory(const QString& accountID);
    // "<UUID>" with the identity in upper case, + ".mov" or ".json".
    static QString movieFileName(const QUuid& captureID);
    static QString sidecarFileName(const QUuid& captureID);

    static QString alreadyDispatchedSentence();
    static QString recTimeoutSentence();
    static QString stopTimeoutSentence();
    static QString acknowledgedStatus();
    static QString notPlayableSentence();
    static QString finalizedStatus();
    static QString finishedBeforeAcknowledgementSentence();
    static QString finalizationFailedStatus();
    static QString recoveredWithoutAcknowledgementSentence();
    static QString recoveredStatus();

    static QString initialStatus();
    static QString readyStatus();
    static QString retainedStatus();
    static QString permissionSentence();

    // Creates the driver on `backend` (which it takes over) and asks
    // `permissions` before every preview preparation and REC. Captures
    // belong to the account signed in to `account` (which must outlive the
    // controller). Nothing is listed or configured until the first
    // refreshDevices().
    MacCaptureController(std::shared_ptr<CameraBackend> backend, std::shared_ptr<CapturePermissions> permissions,
                         VrelV2Account& account, const MacCaptureDriverOptions& driverOptions,
                         Timeouts timeouts = {}, QObject* parent = nullptr);
    MacCaptureController(std::shared_ptr<CameraBackend> backend, std::shared_ptr<CapturePermissions> permissions,
                         VrelV2Account& account, QObject* parent = nullptr);
    ~MacCaptureController() override;

    MacCaptureDriver& driver() { return *m_driver; }

    // Published state.
    bool previewAvailable() const { return m_previewAvailable; }
    KavroRecordingOrientation orientation() const { return m_orientation; }
    const std::optional<VrelV2CaptureControls>& controls() const { return m_controls; }
    const QList<VrelV2CameraCapabilities::Format>& formats() const { return m_formats; }
    const QString& selectedFormatID() const { return m_selectedFormatID; }
    bool controlsBusy() const { return m_controlsBusy; }
    const QList<Device>& devices() const { return m_devices; }
    // The cameras were listed at least once (an empty list then means the
    // system has none, not that nobody asked yet).
    bool devicesListed() const { return m_devicesListed; }
    const std::optional<QString>& selectedID() const { return m_selectedID; }
    bool isRecording() const { return m_isRecording; }
    bool isTransitioning() const { return m_isTransitioning; }
    const QString& status() const { return m_status; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QUuid>& rejectedCaptureID() const { return m_rejectedCaptureID; }

    // Unpublished state.
    const std::optional<CaptureRecord>& active() const { return m_active; }
    bool previewPreparing() const { return m_previewPreparing; }
    bool finalizing() const { return m_finalizing; }
    const std::optional<QUuid>& dispatchedCaptureID() const { return m_dispatchedCaptureID; }

    // Receivers of the remote preview, called on the main thread. An H.264
    // frame that finds no receiver has its transport completed at once as
    // not delivered, so the encoder goes on.
    void setOnRemotePreview(std::function<void(const QByteArray&)> hook) { m_onRemotePreview = std::move(hook); }
    void setOnPreviewInfo(std::function<void(const KavroCameraPreviewInfo&)> hook) { m_onPreviewInfo = std::move(hook); }
    void setOnRemoteH264Preview(std::function<void(const VrelV2H264PreviewFrame&)> hook)
    {
        m_onRemoteH264Preview = std::move(hook);
    }
    void setOnH264Diagnostics(std::function<void(const KavroH264PreviewDiagnostics&)> hook)
    {
        m_onH264Diagnostics = std::move(hook);
    }

    // Turns the remote preview off; with a capture still active, says that
    // it remains retained.
    void resetForAccount();
    // Lists the cameras afresh, keeps the selection when it is still listed
    // (else selects the first) and prepares the preview. Never fails.
    QCoro::Task<void> refreshDevices();
    // The camera picker's assignment. A change while a capture is active or
    // the camera records or is in transition is undone at once (observers
    // see the new value, then the old one); otherwise the preview is
    // prepared for the new camera in a task of its own.
    void setSelectedID(std::optional<QString> id);
    // Asks for camera and microphone access and configures the selected
    // camera. Never fails: a failure is published in error().
    QCoro::Task<void> preparePreview();
    QCoro::Task<VrelV2CaptureControls> readControls();
    QCoro::Task<void> selectOrientation(KavroRecordingOrientation orientation);
    QCoro::Task<void> selectFormat(QString formatID);
    QCoro::Task<VrelV2CaptureControls> applyControl(VrelV2CaptureControlCommand command);
    // Stops the session's preview; a preparation that was queued or under
    // way before the pause does not start it again (a later
    // preparePreview() or refreshDevices() does).
    QCoro::Task<void> pausePreview();

    // REC: writes the sidecar record, has the driver record the movie
    // "<UUID>.mov" and returns once the movie holds bytes on disk. After a
    // failure, rejectedCaptureID() names the identity when it certainly
    // never reached the movie writer.
    QCoro::Task<void> startSectionRecording(QUuid captureID);
    // STOP: returns once the movie is finalized with its receipt.
    QCoro::Task<void> stopSectionRecording(QUuid captureID);
    // The driver's started event (on the main thread).
    void acknowledgeStart(const QString& path);
    // The driver's refusal of a start (on the main thread): a REC still
    // waiting for that movie fails with the sentence; a movie already being
    // recorded is not concerned, whatever its path.
    void refuseStart(const QString& path, const QString& errorText);
    // The driver's finished event (on the main thread): checks, measures and
    // hashes the movie and stores its receipt. Never fails: the outcome is
    // published and handed to the waiting REC and STOP.
    QCoro::Task<void> finalize(QString path, std::optional<QString> errorText);
    // The receipt stored for the capture in the signed-in account's folder,
    // when it names this capture and its movie; never reads the movie.
    std::optional<VrelV2OriginalReceipt> finalizedReceipt(const QUuid& captureID) const;
    // Verifies a retained capture's movie and gives its receipt (the stored
    // one when it still matches, else a new one). A failure changes nothing,
    // except for a take that wrote no movie at all, which it ends (noMovie).
    QCoro::Task<VrelV2OriginalReceipt> recoverOriginal(QUuid captureID);
    // Fails with transition while the movie writer writes.
    QCoro::Task<void> confirmStopped();

signals:
    void changed();
    // The movie holds bytes on disk; it was finished (with the failure's
    // sentence, or none). Both on the main thread.
    void movieStarted(const QString& path);
    void movieFinished(const QString& path, const std::optional<QString>& error);

private:
    friend class MacCaptureControllerTestAccess;
    struct Anchor;

    void installCallbacks();
    template <typename F>
    static void hop(const std::weak_ptr<Anchor>& anchor, F handler);

    QCoro::Task<void> prepare(QString deviceID);
    // The preparation on behalf of a request made while the pause count was
    // `requestedAt`: a pause since then wins, and it ends without a word.
    QCoro::Task<void> preparePreviewRequestedAt(quint64 requestedAt);
    // The selection rule, its preparation requested at `requestedAt`.
    void assignSelection(std::optional<QString> id, quint64 requestedAt);
    QCoro::Task<void> refreshControls();
    // Runs one change of the camera's set-up, started by `change`, with the
    // controls marked busy; the mark is cleared on every way out while the
    // controller lives.
    QCoro::Task<void> whileControlsBusy(std::function<QCoro::Task<void>()> change);
    QCoro::Task<void> turnTo(KavroRecordingOrientation orientation);
    QCoro::Task<void> activateFormat(QString formatID);
    bool changeBlocked() const;
    void setControlsBusy(bool busy);
    void publishError(std::optional<QString> error);
    void recTimedOut(const QUuid& captureID);
    void stopTimedOut(const QUuid& captureID);
    std::optional<QString> signedInAccount() const;

    bool m_previewAvailable = false;
    KavroRecordingOrientation m_orientation = KavroRecordingOrientation::portrait;
    std::function<void(const QByteArray&)> m_onRemotePreview;
    std::function<void(const KavroCameraPreviewInfo&)> m_onPreviewInfo;
    std::function<void(const VrelV2H264PreviewFrame&)> m_onRemoteH264Preview;
    std::function<void(const KavroH264PreviewDiagnostics&)> m_onH264Diagnostics;
    std::optional<VrelV2CaptureControls> m_controls;
    QList<VrelV2CameraCapabilities::Format> m_formats;
    QString m_selectedFormatID;
    bool m_controlsBusy = false;
    QList<Device> m_devices;
    bool m_devicesListed = false;
    std::optional<QString> m_selectedID;
    bool m_isRecording = false;
    bool m_isTransitioning = false;
    QString m_status;
    std::optional<QString> m_error;
    std::unique_ptr<MacCaptureDriver> m_driver;
    std::optional<CaptureRecord> m_active;
    bool m_previewPreparing = false;
    // Counts the pauses that stopped (or may have stopped) the session.
    quint64 m_previewPauses = 0;
    // The pause count when the current selection was made.
    quint64 m_selectionRequestedAt = 0;
    std::shared_ptr<Wait> m_startWait;
    std::shared_ptr<Wait> m_stopWait;
    bool m_finalizing = false;
    std::optional<QUuid> m_rejectedCaptureID;
    std::optional<QUuid> m_dispatchedCaptureID;

    std::shared_ptr<CapturePermissions> m_permissions;
    VrelV2Account& m_account;
    Timeouts m_timeouts;
    std::shared_ptr<Anchor> m_anchor;
};

// A suspended REC or STOP. Resumed at most once: the first resume() wins and
// later ones do nothing. The awaiting coroutine continues from the event
// loop, never inside the resumer, so whoever resumes finishes its own steps
// first.
class MacCaptureController::Wait {
public:
    void resume(std::exception_ptr failure = nullptr);
    bool resumed() const { return m_resumed; }

    // What the waiting coroutine awaits. It refers to the wait, which the
    // coroutine keeps alive, so a copy made by the promise does no harm.
    struct Awaiter {
        Wait* wait;
        bool await_ready() const noexcept { return wait->m_resumed; }
        void await_suspend(std::coroutine_handle<> handle) { wait->m_handle = handle; }
        void await_resume() const
        {
            if (wait->m_failure)
                std::rethrow_exception(wait->m_failure);
        }
    };
    Awaiter suspended() { return Awaiter{this}; }

private:
    bool m_resumed = false;
    std::exception_ptr m_failure;
    std::coroutine_handle<> m_handle;
};

inline size_t qHash(const MacCaptureController::Device& device, size_t seed = 0)
{
    return qHashMulti(seed, device.id, device.name);
}

} // namespace kavro
