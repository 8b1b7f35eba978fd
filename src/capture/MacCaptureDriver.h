#pragma once

// The only code that configures the local capture session: the chosen camera
// and the default microphone (through a CameraBackend), the movie being
// recorded (a LiveMovieWriter per take), the remote-preview tap and the
// on-screen previews. Every operation runs on the driver's serial queue
// "VrelV2.MacCapture", one at a time in the order issued; awaited operations
// resume their caller exactly once with the result or the error, and the
// others return at once. Pictures and sound reach the movie, the tap and the
// previews on the threads the backend delivers them on, so encoding and disk
// writes never run on the caller's thread.
//
// Failures are MacCaptureController::CaptureError, or the backend's
// CameraBackendError passed on unchanged where the camera itself refused.

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "capture/CapturePreviewTarget.h"
#include "capture/MacCaptureController.h"
#include "capture/MacLowBandwidthPreview.h"
#include "media/LiveMovieWriter.h"
#include "model/KavroRecordingOrientation.h"
#include "platform/CameraBackend.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kavro {

struct MacCaptureDriverOptions {
    // Stamps the controls' measuredAt; the system clock when empty.
    std::shared_ptr<const Clock> clock;
    // The movie's settings; its size, rate and rotation are taken from the
    // camera and the orientation at each start.
    LiveMovieSettings movie;
    // The remote-preview tap's H.264 encoder.
    KavroH264PreviewEncoder::Options h264;
};

class MacCaptureDriver {
public:
    // What readState() reports of the configured camera.
    struct State {
        VrelV2CaptureControls controls;
        QList<VrelV2CameraCapabilities::Format> formats;
        QString selectedFormatID;
        bool previewAttached = false;
    };

    using Options = MacCaptureDriverOptions;

    using StartedCallback = std::function<void(const QString& path)>;
    using FinishedCallback = std::function<void(const QString& path, const std::optional<QString>& error)>;
    using RefusedCallback = std::function<void(const QString& path, const QString& error)>;

    static QString noMicrophoneSentence();
    static QString microphoneRefusedSentence();
    static QString orientationSentence();
    static QString notExposedSentence();

    // Takes the backend over for the driver's life; nothing else may call it
    // meanwhile. The session stays idle until the first configure.
    explicit MacCaptureDriver(std::shared_ptr<CameraBackend> backend, Options options = {});
    // Ends a recording in progress (waiting for its movie to be finished),
    // closes the camera and the microphone. No callback is called from here.
    ~MacCaptureDriver();

    MacCaptureDriver(const MacCaptureDriver&) = delete;
    MacCaptureDriver& operator=(const MacCaptureDriver&) = delete;

    // Called on the movie writer's thread when the movie holds bytes on disk,
    // and when it is finished (the text is the failure's sentence, absent on
    // success); also on the driver's queue for a start that could not begin.
    // Each must be callable from any thread. Set from any thread.
    void setOnStarted(StartedCallback callback);
    void setOnFinished(FinishedCallback callback);
    // Called on the driver's queue for a start refused because a movie is
    // being recorded already. It names the refused request's path and nothing
    // of the running movie, whose own started and finished still follow, even
    // when both name the same path.
    void setOnRefused(RefusedCallback callback);

    // The remote-preview tap.
    MacLowBandwidthPreview& preview() { return *m_preview; }

    // The cameras attached now, in the platform's order (never fails).
    QCoro::Task<QList<CameraDevice>> listCameras();

    // Puts the camera with this identifier and the default microphone into
    // the session (rebuilding it only for another camera), prefers the
    // automatic modes, applies the rotation and starts the session.
    QCoro::Task<void> configure(QString deviceID);
    // Stores the orientation and, with a camera configured, applies it; a
    // camera that cannot record in it keeps the previous one.
    QCoro::Task<void> setOrientation(KavroRecordingOrientation orientation);
    QCoro::Task<State> readState();
    // Applies a control command that the freshly read controls accept and
    // returns the controls read back afterwards.
    QCoro::Task<VrelV2CaptureControls> apply(VrelV2CaptureControlCommand command);
    QCoro::Task<void> activateFormat(QString id);
    // Starts a movie at `path` (created exclusively). The outcome arrives
    // through the started and finished callbacks.
    void startRecording(QString path);
    void stopRecording();
    QCoro::Task<bool> isRecording();
    // Stops the session unless a movie is being recorded, and turns the tap off.
    QCoro::Task<void> pausePreview();
    // Fails with transition while a movie is being recorded.
    QCoro::Task<void> confirmNotRecording();

    // On-screen previews; attaching a target again only changes its
    // orientation. Queued; return at once.
    void attachPreviewTarget(std::weak_ptr<CapturePreviewTarget> target, KavroRecordingOrientation orientation);
    void detachPreviewTarget(std::weak_ptr<CapturePreviewTarget> target);

private:
    class Sink;
    struct Target {
        std::weak_ptr<CapturePreviewTarget> target;
        const CapturePreviewTarget* identity = nullptr;
        KavroRecordingOrientation orientation = KavroRecordingOrientation::portrait;
    };

    // On the queue.
    void configureNow(const QString& deviceID);
    void rebuild(const QString& deviceID);
    void startSession();
    QString currentVideoDevice() const;
    void applyRotation();
    VrelV2CaptureControls readControls(const QString& deviceID) const;
    VrelV2CaptureControls applyNow(const VrelV2CaptureControlCommand& command);
    void activateFormatNow(const QString& id);
    void startRecordingNow(const QString& path);
    void reapFinishedWriter();

    // From a start until the movie's writer is idle again: the writer's own
    // state is the one record of it.
    bool recording() const;
    void reportFinished(const QString& path, const std::optional<QString>& error);

    // Called on the backend's delivery threads.
    void deliverVideo(const QVideoFrame& frame, qint64 timestampUs);
    void deliverAudio(const QByteArray& samples, const CaptureAudioFormat& format, qint64 timestampUs);

    std::shared_ptr<CameraBackend> m_backend;
    Options m_options;
    std::unique_ptr<Sink> m_sink;
    std::unique_ptr<MacLowBandwidthPreview> m_preview;

    std::mutex m_callbackMutex;
    StartedCallback m_onStarted;
    FinishedCallback m_onFinished;
    RefusedCallback m_onRefused;

    // Owned by the queue.
    std::optional<QString> m_configuredID;
    std::optional<CameraDevice> m_openDevice;
    KavroRecordingOrientation m_orientation = KavroRecordingOrientation::portrait;
    bool m_previewAttached = false;

    // The movie being recorded (or the last one, until the next start); the
    // delivery threads read it under the lock.
    mutable std::mutex m_writerMutex;
    std::unique_ptr<LiveMovieWriter> m_writer;

    std::mutex m_targetsMutex;
    std::vector<Target> m_targets;

    // Shut down first, so no queued work outlives what it uses.
    SerialQueue m_queue{QStringLiteral("VrelV2.MacCapture")};
};

} // namespace kavro
