#pragma once

// A CameraBackend made and used on a thread of its own that runs an event
// loop, as the Qt Multimedia backend needs: its Qt objects stay in the
// thread that made them and are served by that thread's loop (the
// microphone's reads, the camera's state changes), whichever thread the
// capture driver's queue calls from. Each call is carried to the host thread
// and waited for; what it throws is rethrown to the caller unchanged.

#include "platform/CameraBackend.h"

#include <QtCore/QThread>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace kavro {

class ThreadHostedCameraBackend final : public CameraBackend {
public:
    using Factory = std::function<std::unique_ptr<CameraBackend>()>;

    // Starts the thread and makes the backend there with `factory`.
    explicit ThreadHostedCameraBackend(Factory factory, const QString& threadName = QStringLiteral("VrelV2.MacCapture.camera"));
    // Destroys the backend on its thread and ends the thread.
    ~ThreadHostedCameraBackend() override;

    ThreadHostedCameraBackend(const ThreadHostedCameraBackend&) = delete;
    ThreadHostedCameraBackend& operator=(const ThreadHostedCameraBackend&) = delete;

    QThread* hostThread() { return &m_thread; }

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
    // Runs `f` on the host thread and waits for it.
    void runOnHost(const std::function<void()>& f) const;

    template <typename F>
    auto call(F f) const -> std::invoke_result_t<F, CameraBackend&>
    {
        using R = std::invoke_result_t<F, CameraBackend&>;
        if constexpr (std::is_void_v<R>) {
            runOnHost([&] { f(*m_backend); });
        } else {
            std::optional<R> result;
            runOnHost([&] { result.emplace(f(*m_backend)); });
            return std::move(*result);
        }
    }

    QThread m_thread;
    std::unique_ptr<QObject> m_context;   // lives on m_thread
    std::unique_ptr<CameraBackend> m_backend;
};

} // namespace kavro
