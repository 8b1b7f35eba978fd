#pragma once

// A scripted CameraBackend for tests: cameras with formats and frame-rate
// ranges, the modes and rotations each offers, a default microphone or none,
// and a failure at any step. Pictures and sound come from a
// SyntheticLiveSource through the same sink the real backend feeds.

#include "platform/CameraBackend.h"
#include "platform/CapturePermissions.h"

#include <QtCore/QHash>
#include <QtCore/QList>

#include <optional>

namespace kavro::testing {

class SyntheticLiveSource;

struct FakeCamera {
    CameraDevice device;
    QList<CameraFormat> formats;
    CameraActiveFormat initialFormat;   // empty: the first format at its highest rate
    QList<CameraControlMode> exposureModes{CameraControlMode::locked, CameraControlMode::continuous};
    QList<CameraControlMode> focusModes{CameraControlMode::locked, CameraControlMode::continuous};
    QList<CameraControlMode> whiteBalanceModes{CameraControlMode::locked, CameraControlMode::continuous};
    CameraControlMode initialMode = CameraControlMode::continuous;   // of every control
    QList<int> rotations{0, 90};
};

class FakeCameraBackend final : public CameraBackend {
public:
    // The steps a test can make fail.
    enum class Step { formats, openCamera, startCamera, setActiveFormat, setMode, startMicrophone };

    FakeCameraBackend() = default;

    // The script; changing `attached` is plugging and unplugging.
    QList<FakeCamera> attached;
    std::optional<MicrophoneDevice> microphone = MicrophoneDevice{QStringLiteral("fake-mic"), QStringLiteral("Fake Microphone")};

    // Makes `step` fail with `kind` the next `times` times (negative: always),
    // once `after` further calls of it have succeeded.
    void fail(Step step, CameraBackendError::Kind kind, int times = 1, int after = 0);
    // Makes setMode of `control` read back `mode` whatever was asked.
    void readBack(CameraControl control, CameraControlMode mode) { m_readBack.insert(control, mode); }

    // How often each step was asked for (failed calls included).
    int calls(Step step) const { return m_calls.value(step); }

    // Hands the sink the source's pictures of [from, to) while the open camera
    // runs, and its sound while the microphone runs.
    void deliver(const SyntheticLiveSource& source, double fromSeconds, double toSeconds);

    QList<CameraDevice> cameras() override;
    QList<CameraFormat> formats(const QString& cameraId) override;
    void openCamera(const QString& cameraId) override;
    std::optional<QString> openCameraId() const override { return m_openId; }
    void setCameraRunning(bool running) override;
    bool isCameraRunning() const override { return m_openId && m_running; }
    void closeCamera() override;
    CameraActiveFormat activeFormat() const override;
    void setActiveFormat(QSize resolution, double frameRate) override;
    QList<CameraControlMode> supportedModes(CameraControl control) const override;
    CameraControlMode mode(CameraControl control) const override;
    CameraControlMode setMode(CameraControl control, CameraControlMode mode) override;
    bool supportsRotation(int degrees) const override;
    std::optional<MicrophoneDevice> defaultMicrophone() override { return microphone; }
    void startMicrophone() override;
    void stopMicrophone() override { m_microphoneRunning = false; }
    bool isMicrophoneRunning() const override { return m_microphoneRunning; }
    void setFrameSink(CameraFrameSink* sink) override { m_sink = sink; }

private:
    struct Failure {
        CameraBackendError::Kind kind;
        int remaining;
        int passing;
    };
    void step(Step step);
    const FakeCamera* find(const QString& cameraId) const;
    const FakeCamera& open() const;

    QHash<Step, Failure> m_failures;
    QHash<Step, int> m_calls;
    QHash<CameraControl, CameraControlMode> m_readBack;
    std::optional<QString> m_openId;
    bool m_running = false;
    bool m_microphoneRunning = false;
    CameraActiveFormat m_active;
    QHash<CameraControl, CameraControlMode> m_modes;
    CameraFrameSink* m_sink = nullptr;
};

// Answers every permission request with the scripted answer and records it.
class ScriptedCapturePermissions final : public CapturePermissions {
public:
    bool camera = false;
    bool microphone = false;
    QList<CaptureMedium> requests;

    QCoro::Task<bool> requestAccess(CaptureMedium medium) override;
};

} // namespace kavro::testing
