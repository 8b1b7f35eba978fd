#pragma once

#include "platform/CameraBackend.h"
#include "platform/CameraIdentifiers.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtMultimedia/QCameraDevice>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

class QAudioSource;
class QCamera;
class QIODevice;
class QMediaCaptureSession;
class QVideoSink;

namespace kavro {

// The cameras and the default microphone through Qt Multimedia on the pinned
// backend (call pinMediaBackend() before the first Qt Multimedia object):
// QMediaDevices lists them, one QCamera in one QMediaCaptureSession with one
// QVideoSink delivers the pictures, QAudioSource the sound.
//
// Qt names a camera by its node ("/dev/video0"), which moves when cameras are
// re-plugged, so every listing maps the nodes to stable identifiers through
// CameraIdentifiers and cameras without one are left out.
//
// Lives on one thread that runs an event loop; every call is made there.
// Pictures and sound reach the sink on the threads Qt delivers them on.
class QtCameraBackend final : public QObject, public CameraBackend {
    Q_OBJECT
public:
    // How long opening a camera may take before it counts as unavailable.
    static constexpr std::chrono::milliseconds kOpenTimeout{5000};

    explicit QtCameraBackend(CameraIdentifiers identifiers = CameraIdentifiers(), QObject* parent = nullptr);
    ~QtCameraBackend() override;

    QList<CameraDevice> cameras() override;
    QList<CameraFormat> formats(const QString& cameraId) override;

    void openCamera(const QString& cameraId) override;
    std::optional<QString> openCameraId() const override;
    void setCameraRunning(bool running) override;
    bool isCameraRunning() const override;
    void closeCamera() override;

    CameraActiveFormat activeFormat() const override;
    void setActiveFormat(QSize resolution, double frameRate) override;

    QList<CameraControlMode> supportedModes(CameraControl control) const override;
    CameraControlMode mode(CameraControl control) const override;
    CameraControlMode setMode(CameraControl control, CameraControlMode mode) override;

    bool supportsRotation(int degrees) const override;

    std::optional<MicrophoneDevice> defaultMicrophone() override;
    void startMicrophone() override;
    void stopMicrophone() override;
    bool isMicrophoneRunning() const override;

    void setFrameSink(CameraFrameSink* sink) override;

private:
    struct Listed {
        CameraDevice device;
        QCameraDevice qt;
    };
    QList<Listed> listing();
    QCameraDevice findDevice(const QString& cameraId);
    void startCameraAndWait();
    void deliverFrame(const QVideoFrame& frame);
    void deliverAudio();

    CameraIdentifiers m_identifiers;
    std::unique_ptr<QMediaCaptureSession> m_session;
    std::unique_ptr<QVideoSink> m_videoSink;
    std::unique_ptr<QCamera> m_camera;
    std::optional<QString> m_openId;
    CameraActiveFormat m_active;

    std::unique_ptr<QAudioSource> m_audio;
    QPointer<QIODevice> m_audioDevice;
    CaptureAudioFormat m_audioFormat;
    QByteArray m_audioRemainder;
    qint64 m_audioStartUs = -1;
    qint64 m_audioFramesDelivered = 0;

    // Pictures arrive on Qt's delivery thread; the sink and the clock anchor
    // are shared with it.
    mutable std::mutex m_sinkMutex;
    CameraFrameSink* m_sink = nullptr;
    qint64 m_videoAnchorUs = 0;   // monotonic time minus the frame's own start time
    bool m_videoAnchored = false;
};

} // namespace kavro
