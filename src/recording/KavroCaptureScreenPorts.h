#pragma once

// The capture screen's view of the objects it drives: the recording camera
// service, the camera router and the teleprompter side (link coordinator,
// control pad, USB link, account). Each reports its part of the screen's
// snapshot and emits `changed()` with every published change; the adapters in
// KavroCaptureScreenAdapters.h implement them over the real objects.

#include "model/KavroCollectedOriginal.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControls.h"
#include "model/KavroRecordingOrientation.h"
#include "recording/KavroCaptureScreenState.h"
#include "sony/SonyCameraMovie.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

class KavroCaptureCameraPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Fills the service's fields of the snapshot.
    virtual void fill(KavroCaptureSnapshot& snapshot) const = 0;
    virtual bool isBusy() const = 0;
    // This computer's camera runs with controls, no error and no change under way.
    virtual bool localReady() const = 0;
    // The system listed its cameras and has none.
    virtual bool noSystemCamera() const = 0;
    virtual bool sonyConnected() const = 0;
    // Connected and not recording.
    virtual bool sonyReady() const = 0;
    virtual QList<SonyCameraMovie> sonyCandidates() const = 0;
    virtual QString status() const = 0;
    virtual std::optional<QString> error() const = 0;
    virtual KavroRecordingOrientation orientation() const = 0;

    virtual QCoro::Task<void> selectSource(bool sony) = 0;
    virtual QCoro::Task<void> pausePreview() = 0;
    virtual QCoro::Task<void> selectOrientation(KavroRecordingOrientation orientation) = 0;
    virtual QCoro::Task<void> startRecording(QUuid projectID, QUuid captureID) = 0;
    virtual QCoro::Task<void> stopOrRecover(QUuid projectID, std::optional<QUuid> captureID) = 0;
    // Completes at once; throws on refusal.
    virtual void startOver(const QUuid& projectID, const QUuid& captureID) = 0;
    virtual QCoro::Task<KavroCollectedOriginal> useTake(QUuid projectID, QUuid captureID) = 0;
    virtual QCoro::Task<void> chooseSonyOriginal(SonyCameraMovie movie, QUuid projectID) = 0;
    virtual QCoro::Task<void> refreshSonyPreview() = 0;
    virtual bool hasRetainedCapture(const QUuid& projectID, const QUuid& captureID) const = 0;

    // What the camera overlay shows and changes; nothing by default.
    virtual std::optional<VrelV2CaptureControls> controls() const { return std::nullopt; }
    virtual std::optional<VrelV2CameraCapabilities> capabilities() const { return std::nullopt; }
    virtual QCoro::Task<VrelV2CaptureControls> applyControl(VrelV2CaptureControlCommand command);
    virtual QCoro::Task<void> selectFormat(QString formatID);
signals:
    void changed();
};

class KavroCaptureRouterPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void fill(KavroCaptureSnapshot& snapshot) const = 0;
    virtual std::optional<QString> remoteCaptureCameraID() const = 0;
    virtual QString status() const = 0;
    virtual std::optional<QString> error() const = 0;
    virtual bool retainedReleaseProof(const QUuid& projectID, const QUuid& captureID) const = 0;

    virtual QCoro::Task<void> activate() = 0;
    virtual QCoro::Task<void> leaveRemoteCamera() = 0;
    virtual QCoro::Task<void> selectCamera(QString peer, QUuid projectID, bool wired) = 0;
    virtual QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation orientation) = 0;
    virtual QCoro::Task<void> startRemoteRecording(QUuid captureID) = 0;
    virtual QCoro::Task<void> stopRemoteRecording(QUuid projectID) = 0;
    virtual QCoro::Task<void> startOverRemote(QUuid projectID) = 0;
    virtual QCoro::Task<KavroCollectedOriginal> collectRemoteOriginal(QUuid projectID, QUuid captureID) = 0;

    // What the screen shows of the remote camera; nothing by default.
    struct RemoteView {
        QString name;
        std::optional<KavroRecordingOrientation> orientation;
        QList<KavroRecordingOrientation> supportedOrientations;
        std::optional<QByteArray> preview;
        std::optional<int> previewWidth;
        std::optional<int> previewHeight;
        std::optional<double> previewFPS;
        std::optional<QString> previewDetail;
        std::optional<VrelV2CaptureControls> controls;
        std::optional<VrelV2CameraCapabilities> capabilities;
    };
    virtual RemoteView remoteView() const { return {}; }
    virtual QCoro::Task<VrelV2CaptureControls> applyRemoteSetting(VrelV2CaptureControlCommand command);
    virtual QCoro::Task<void> setRemoteFormat(QString formatID);
signals:
    // The router's state changed (not for a preview frame alone).
    void changed();
    // The remote view's preview (picture, size, rate, description) changed;
    // at the preview's frame rate.
    void previewChanged();
};

// A device on the nearby link or on USB, as the camera picker lists it.
struct KavroCapturePeer {
    QString id;
    QString name;
    bool camera = false;
};

class KavroCapturePrompterPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual std::optional<QString> accountID() const = 0;
    virtual std::optional<QString> selectedPrompterID() const = 0;
    virtual bool remotePromptReady() const = 0;
    virtual QList<KavroCapturePeer> sessionPeers() const = 0;
    virtual std::optional<KavroCapturePeer> wiredPeer() const = 0;

    virtual void setRecording(bool recording) = 0;
    // Starts or stops the teleprompter's scrolling and pushes its state at once.
    virtual void setPlaying(bool playing) = 0;
    virtual void restartPrompter() = 0;
    virtual void preparePrompter(const QUuid& projectID, const QString& script) = 0;
    virtual void showPad(const QUuid& projectID) = 0;
    virtual void hidePad(const QUuid& projectID) = 0;
public slots:
    // Connected to the account's change notice by the owner.
    void accountChanged() { emit changed(); }
signals:
    void changed();
};

} // namespace kavro
