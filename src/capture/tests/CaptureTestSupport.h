#pragma once

// What the capture controller's tests share: the controller with its real
// driver on the scripted camera backend, the account client over in-memory
// stores, permission answers the test holds back, a backend with hooks for
// failures the fake cannot script, and direct access to the controller's
// recording state for tests that start from a state REC, STOP and
// finalization would otherwise have to reach.
#include "capture/MacCaptureController.h"

#include "account/VrelV2Account.h"
#include "capture/MacCaptureDriver.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"
#include "testing/FakeCameraBackend.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <atomic>
#include <functional>

namespace kavro {

class MacCaptureControllerTestAccess {
public:
    static void setRecording(MacCaptureController& c, bool on) { c.m_isRecording = on; }
    static void setTransitioning(MacCaptureController& c, bool on) { c.m_isTransitioning = on; }
    static void setActive(MacCaptureController& c, bool on)
    {
        if (on)
            c.m_active = MacCaptureController::CaptureRecord{QStringLiteral("account"), QUuid::createUuid(),
                                                             c.m_selectedID.value_or(QString()), QStringLiteral("x.mov"), {}};
        else
            c.m_active.reset();
    }
    static void setActive(MacCaptureController& c, MacCaptureController::CaptureRecord record)
    {
        c.m_active = std::move(record);
    }
    static void setControlsBusy(MacCaptureController& c, bool on) { c.m_controlsBusy = on; }
    static void setPreviewPreparing(MacCaptureController& c, bool on) { c.m_previewPreparing = on; }
    static void setFinalizing(MacCaptureController& c, bool on) { c.m_finalizing = on; }
    static void clearControls(MacCaptureController& c) { c.m_controls.reset(); }
    static void clearSelection(MacCaptureController& c) { c.m_selectedID.reset(); }
    static bool startWaits(const MacCaptureController& c) { return c.m_startWait != nullptr; }
    static bool stopWaits(const MacCaptureController& c) { return c.m_stopWait != nullptr; }
};

} // namespace kavro

namespace kavro::testing {

using Access = MacCaptureControllerTestAccess;
using Kind = MacCaptureController::CaptureError::Kind;

// A camera with the small formats the tests record in, 320×240 active.
inline FakeCamera fakeCamera(const QString& id, const QString& name,
                             QList<CameraFormat> formats = {{QSize(320, 240), 1, 30}, {QSize(640, 480), 1, 30}})
{
    FakeCamera camera;
    camera.device = CameraDevice{id, name};
    camera.formats = std::move(formats);
    camera.initialFormat = CameraActiveFormat{QSize(320, 240), 30};
    return camera;
}

// The fake backend with a hook before some calls and filters on what two
// calls answer, for failures the fake cannot script by itself; while
// `broken` is set the active format cannot be read (the driver then gives up
// a start before any movie file exists). The hooks are set before the driver
// uses the backend; `broken` may change at any time.
class HookedBackend final : public CameraBackend {
public:
    explicit HookedBackend(std::shared_ptr<FakeCameraBackend> fake)
        : m_fake(std::move(fake))
    {
    }
    std::function<void(const char* call)> before;
    std::function<QList<CameraDevice>(QList<CameraDevice>)> camerasFilter;
    std::function<CameraActiveFormat(CameraActiveFormat)> activeFilter;
    std::atomic<bool> broken{false};

    QList<CameraDevice> cameras() override
    {
        hook("cameras");
        auto listed = m_fake->cameras();
        return camerasFilter ? camerasFilter(listed) : listed;
    }
    QList<CameraFormat> formats(const QString& id) override { return hook("formats"), m_fake->formats(id); }
    void openCamera(const QString& id) override { hook("openCamera"), m_fake->openCamera(id); }
    std::optional<QString> openCameraId() const override { return m_fake->openCameraId(); }
    void setCameraRunning(bool running) override { m_fake->setCameraRunning(running); }
    bool isCameraRunning() const override { return m_fake->isCameraRunning(); }
    void closeCamera() override { m_fake->closeCamera(); }
    CameraActiveFormat activeFormat() const override
    {
        if (broken.load())
            throw CameraBackendError(CameraBackendError::Kind::cameraUnavailable);
        const auto active = m_fake->activeFormat();
        return activeFilter ? activeFilter(active) : active;
    }
    void setActiveFormat(QSize size, double rate) override { hook("setActiveFormat"), m_fake->setActiveFormat(size, rate); }
    QList<CameraControlMode> supportedModes(CameraControl c) const override { return m_fake->supportedModes(c); }
    CameraControlMode mode(CameraControl c) const override { return m_fake->mode(c); }
    CameraControlMode setMode(CameraControl c, CameraControlMode m) override { return hook("setMode"), m_fake->setMode(c, m); }
    bool supportsRotation(int degrees) const override { return m_fake->supportsRotation(degrees); }
    std::optional<MicrophoneDevice> defaultMicrophone() override { return m_fake->defaultMicrophone(); }
    void startMicrophone() override { m_fake->startMicrophone(); }
    void stopMicrophone() override { m_fake->stopMicrophone(); }
    bool isMicrophoneRunning() const override { return m_fake->isMicrophoneRunning(); }
    void setFrameSink(CameraFrameSink* sink) override { m_fake->setFrameSink(sink); }

private:
    void hook(const char* call) const
    {
        if (before)
            before(call);
    }
    std::shared_ptr<FakeCameraBackend> m_fake;
};

// Permission answers that come later, as a platform's prompt does, and wait
// while the test keeps the gate shut.
class GatedPermissions final : public CapturePermissions {
public:
    bool open = true;
    bool camera = true;
    bool microphone = true;
    int requests = 0;

    QCoro::Task<bool> requestAccess(CaptureMedium medium) override
    {
        ++requests;
        do {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        } while (!open);
        co_return medium == CaptureMedium::camera ? camera : microphone;
    }
};

// The kind of the capture error the task fails with.
template <typename T>
Kind captureFailureKind(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const MacCaptureController::CaptureError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the operation succeeded";
    return Kind::message;
}

// The sentence of the error the task fails with, or nothing after success.
template <typename T>
std::optional<QString> failureSentence(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const Error& error) {
        return error.message();
    }
    return std::nullopt;
}

// The controller on the cameras in `fake->attached`, built by makeController.
class CaptureControllerTest : public ::testing::Test {
protected:
    void makeController(MacCaptureTimeouts timeouts = {})
    {
        controller.reset();
        MacCaptureDriverOptions options;
        options.movie.queueCapacity = 240;
        controller = std::make_unique<MacCaptureController>(backend, permissions, account, options, timeouts);
    }

    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    ManualClock clock;
    VrelV2Account account{secrets, settings, clock};
    std::shared_ptr<FakeCameraBackend> fake = std::make_shared<FakeCameraBackend>();
    std::shared_ptr<HookedBackend> backend = std::make_shared<HookedBackend>(fake);
    std::shared_ptr<GatedPermissions> permissions = std::make_shared<GatedPermissions>();
    std::unique_ptr<MacCaptureController> controller;
};

} // namespace kavro::testing
