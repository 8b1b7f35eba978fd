#pragma once

// What the capture driver needs of this computer's cameras and microphone:
// listing cameras under stable identifiers, their formats and frame-rate
// ranges, opening one, choosing its format and automatic or locked modes,
// and receiving its pictures and the default microphone's sound through one
// seam (CameraFrameSink). The Qt implementation is QtCameraBackend; tests
// use the scripted fake of src/testing.

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSize>
#include <QtCore/QString>

#include <optional>

class QVideoFrame;

namespace kavro {

enum class CameraPosition { unspecified, front, back };

// One camera as listed.
struct CameraDevice {
    QString id;      // stable identifier (see CameraIdentifiers), never "/dev/videoN"
    QString name;    // the camera's description
    CameraPosition position = CameraPosition::unspecified;

    friend bool operator==(const CameraDevice&, const CameraDevice&) = default;
};

// One picture size of a camera with the frame rates it allows.
struct CameraFormat {
    QSize resolution;
    double minFrameRate = 0;
    double maxFrameRate = 0;

    friend bool operator==(const CameraFormat&, const CameraFormat&) = default;
};

// The format a camera records in: its size and the frame rate asked for.
struct CameraActiveFormat {
    QSize resolution;
    double frameRate = 0;

    friend bool operator==(const CameraActiveFormat&, const CameraActiveFormat&) = default;
};

// The three automatic controls a camera may offer.
enum class CameraControl { exposure, focus, whiteBalance };

// "continuous" is the camera's automatic mode, "locked" its manual one;
// `other` is any further mode the camera reports (a scene preset, a focus
// range), which is never set from here.
enum class CameraControlMode { locked, continuous, other };

struct MicrophoneDevice {
    QString id;
    QString name;

    friend bool operator==(const MicrophoneDevice&, const MicrophoneDevice&) = default;
};

// Interleaved PCM as the microphone delivers it.
struct CaptureAudioFormat {
    enum class SampleType { int16, float32 };

    int sampleRate = 48000;
    int channels = 1;
    SampleType sampleType = SampleType::int16;

    int bytesPerFrame() const { return channels * (sampleType == SampleType::int16 ? 2 : 4); }
    friend bool operator==(const CaptureAudioFormat&, const CaptureAudioFormat&) = default;
};

// Receives the open camera's pictures and the microphone's sound. Both are
// called on whatever thread the platform delivers on, so an implementation
// must be callable from any thread and return quickly; it must not call back
// into the backend (the backend holds its delivery lock meanwhile, so that
// replacing the sink waits for a delivery in progress). Timestamps are microseconds on one monotonic
// clock shared by pictures and sound, so that they can be put side by side.
class CameraFrameSink {
public:
    virtual ~CameraFrameSink() = default;
    virtual void videoFrame(const QVideoFrame& frame, qint64 timestampUs) = 0;
    // `samples` holds whole frames of `format`; `timestampUs` is the time of
    // the first of them.
    virtual void audioSamples(const QByteArray& samples, const CaptureAudioFormat& format, qint64 timestampUs) = 0;
};

// Microseconds on the monotonic clock that pictures and sound are stamped
// with (CLOCK_MONOTONIC).
qint64 captureClockMicroseconds();

class CameraBackendError : public Error {
public:
    enum class Kind {
        unknownCamera,        // no listed camera has the identifier
        cameraUnavailable,    // the camera could not be opened or started
        noCameraOpen,         // an operation needs an open camera
        unsupportedFormat,    // the camera offers no such size and rate
        unsupportedMode,      // the camera does not offer the mode
        noMicrophone,         // there is no default microphone
        microphoneUnavailable // the microphone could not be opened
    };

    explicit CameraBackendError(Kind kind, QString underlying = {});

    Kind kind() const noexcept { return m_kind; }
    static QString sentence(Kind kind);

private:
    Kind m_kind;
};

// The platform's cameras and microphone. One camera is open at a time.
// Calls are synchronous and not thread-safe: make every call from one
// thread (the thread the implementation lives on, which for the Qt one must
// run an event loop). Failures throw CameraBackendError.
class CameraBackend {
public:
    virtual ~CameraBackend() = default;

    // The cameras attached now, in the platform's order. Never throws: a
    // platform that cannot list cameras lists none.
    virtual QList<CameraDevice> cameras() = 0;
    // The formats of a listed camera, in the camera's order.
    virtual QList<CameraFormat> formats(const QString& cameraId) = 0;

    // Opens the camera with this identifier (closing one opened before) and
    // starts delivering its pictures to the sink. Opening the camera that is
    // open already only starts it again when it was stopped.
    virtual void openCamera(const QString& cameraId) = 0;
    // The identifier of the open camera, or nothing.
    virtual std::optional<QString> openCameraId() const = 0;
    // Pauses or resumes the open camera's pictures; it stays open.
    virtual void setCameraRunning(bool running) = 0;
    virtual bool isCameraRunning() const = 0;
    // Closes the open camera, if any.
    virtual void closeCamera() = 0;

    // The open camera's active format, and choosing one: `resolution` must be
    // one of formats() and `frameRate` within its range.
    virtual CameraActiveFormat activeFormat() const = 0;
    virtual void setActiveFormat(QSize resolution, double frameRate) = 0;

    // The modes of the open camera's control that it offers, in the order
    // locked, continuous; the mode it is in now; and setting one. setMode
    // returns the mode read back after the change, which may differ from
    // the one asked for.
    virtual QList<CameraControlMode> supportedModes(CameraControl control) const = 0;
    virtual CameraControlMode mode(CameraControl control) const = 0;
    virtual CameraControlMode setMode(CameraControl control, CameraControlMode mode) = 0;

    // Whether recordings of the open camera can be turned by this many
    // clockwise degrees (0, 90, 180 or 270).
    virtual bool supportsRotation(int degrees) const = 0;

    // The default microphone, or nothing when there is none.
    virtual std::optional<MicrophoneDevice> defaultMicrophone() = 0;
    // Starts delivering the default microphone's sound to the sink; throws
    // noMicrophone or microphoneUnavailable.
    virtual void startMicrophone() = 0;
    virtual void stopMicrophone() = 0;
    virtual bool isMicrophoneRunning() const = 0;

    // Where pictures and sound go; null stops delivery. The sink must outlive
    // the backend or be replaced first.
    virtual void setFrameSink(CameraFrameSink* sink) = 0;
};

} // namespace kavro
