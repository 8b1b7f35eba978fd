/*
 * Implements the scripted camera backend. Each operation a test can make fail first goes through
 * step(), which counts the call and throws a CameraBackendError while a failure is armed for that
 * step. The open camera's id, running flag, active format and control modes live here, and
 * closeCamera resets all of them. Queries that need an open camera go through open(), which throws
 * noCameraOpen when none is open. deliver forwards synthetic pictures and sound to the sink given
 * by setFrameSink.
 */
#include "testing/FakeCameraBackend.h"

#include "testing/SyntheticLiveSource.h"

#include <algorithm>
#include <cmath>

namespace kavro::testing {

void FakeCameraBackend::fail(Step step, CameraBackendError::Kind kind, int times, int after)
{
    // insert replaces any earlier script for this step, so a step has at most one armed failure.
    m_failures.insert(step, Failure{kind, times, after});
}

void FakeCameraBackend::step(Step step)
{
    // The call is counted before any failure is checked, so calls that throw are counted too.
    ++m_calls[step];
    auto found = m_failures.find(step);
    if (found == m_failures.end() || found->remaining == 0)
        return;
    // With fail(openCamera, k, 2, 1), the first call passes (passing 1→0). The second and third
    // throw (remaining 2→1→0, and the entry is erased at 0). The fourth succeeds.
    if (found->passing > 0) {
        --found->passing;
        return;
    }
    // The kind is copied first because erase invalidates `found`.
    const CameraBackendError::Kind kind = found->kind;
    // A negative count is never decremented, so that step fails on every call.
    if (found->remaining > 0 && --found->remaining == 0)
        m_failures.erase(found);
    throw CameraBackendError(kind, QStringLiteral("scripted failure"));
}

const FakeCamera* FakeCameraBackend::find(const QString& cameraId) const
{
    for (const FakeCamera& camera : attached) {
        if (camera.device.id == cameraId)
            return &camera;
    }
    return nullptr;
}

const FakeCamera& FakeCameraBackend::open() const
{
    // If the open camera has been removed from `attached`, it counts as not open, even though
    // m_openId is still set.
    const FakeCamera* camera = m_openId ? find(*m_openId) : nullptr;
    if (!camera)
        throw CameraBackendError(CameraBackendError::Kind::noCameraOpen);
    return *camera;
}

QList<CameraDevice> FakeCameraBackend::cameras()
{
    QList<CameraDevice> result;
    for (const FakeCamera& camera : std::as_const(attached))
        result.append(camera.device);
    return result;
}

QList<CameraFormat> FakeCameraBackend::formats(const QString& cameraId)
{
    step(Step::formats);
    const FakeCamera* camera = find(cameraId);
    if (!camera)
        throw CameraBackendError(CameraBackendError::Kind::unknownCamera);
    return camera->formats;
}

void FakeCameraBackend::openCamera(const QString& cameraId)
{
    step(Step::openCamera);
    const FakeCamera* camera = find(cameraId);
    if (!camera)
        throw CameraBackendError(CameraBackendError::Kind::unknownCamera);
    // Reopening the same camera keeps its format and modes; only a different camera resets them
    // through closeCamera.
    if (m_openId != cameraId) {
        closeCamera();
        m_active = camera->initialFormat;
        // An empty initial format falls back to the first format at its top rate: a first format
        // of 1920x1080 with a maximum of 30 gives {1920x1080, 30}.
        if (m_active.resolution.isEmpty() && !camera->formats.isEmpty())
            m_active = CameraActiveFormat{camera->formats.first().resolution, camera->formats.first().maxFrameRate};
        for (const CameraControl control : {CameraControl::exposure, CameraControl::focus, CameraControl::whiteBalance})
            m_modes.insert(control, camera->initialMode);
        m_openId = cameraId;
    }
    if (!m_running) {
        try {
            // A failed start closes the camera completely, so openCameraId is empty afterwards
            // rather than naming a stopped camera.
            step(Step::startCamera);
        } catch (...) {
            closeCamera();
            throw;
        }
        m_running = true;
    }
}

void FakeCameraBackend::setCameraRunning(bool running)
{
    // Stopping with no camera open does nothing, but starting throws.
    if (!m_openId) {
        if (running)
            throw CameraBackendError(CameraBackendError::Kind::noCameraOpen);
        return;
    }
    // The startCamera step is taken only on a change from stopped to running. If it throws,
    // m_running keeps its old value.
    if (running && !m_running)
        step(Step::startCamera);
    m_running = running;
}

void FakeCameraBackend::closeCamera()
{
    m_openId.reset();
    m_running = false;
    m_active = {};
    m_modes.clear();
}

CameraActiveFormat FakeCameraBackend::activeFormat() const
{
    open();
    return m_active;
}

void FakeCameraBackend::setActiveFormat(QSize resolution, double frameRate)
{
    const FakeCamera& camera = open();
    step(Step::setActiveFormat);
    // The resolution must match exactly and the rate must lie within [min, max] inclusive. For a
    // 1280x720 format offering 15–30, a rate of 24 is accepted and 60 is refused.
    const bool offered = std::any_of(camera.formats.cbegin(), camera.formats.cend(), [&](const CameraFormat& format) {
        return format.resolution == resolution && frameRate >= format.minFrameRate && frameRate <= format.maxFrameRate;
    });
    if (!offered || !std::isfinite(frameRate))
        throw CameraBackendError(CameraBackendError::Kind::unsupportedFormat);
    m_active = CameraActiveFormat{resolution, frameRate};
}

QList<CameraControlMode> FakeCameraBackend::supportedModes(CameraControl control) const
{
    const FakeCamera& camera = open();
    switch (control) {
    case CameraControl::exposure:
        return camera.exposureModes;
    case CameraControl::focus:
        return camera.focusModes;
    case CameraControl::whiteBalance:
        return camera.whiteBalanceModes;
    }
    // Reached only for a value outside the enum; it gets an empty list.
    return {};
}

CameraControlMode FakeCameraBackend::mode(CameraControl control) const
{
    open();
    // A control with no recorded mode reads as `other`.
    return m_modes.value(control, CameraControlMode::other);
}

CameraControlMode FakeCameraBackend::setMode(CameraControl control, CameraControlMode mode)
{
    open();
    step(Step::setMode);
    // `other` can never be set, and the mode is checked against the open camera's list for that
    // control.
    if (mode == CameraControlMode::other || !supportedModes(control).contains(mode))
        throw CameraBackendError(CameraBackendError::Kind::unsupportedMode);
    // A read-back entry replaces the stored mode without being checked against the supported list.
    // After readBack(focus, locked), setMode(focus, continuous) returns locked.
    m_modes.insert(control, m_readBack.value(control, mode));
    return m_modes.value(control);
}

bool FakeCameraBackend::supportsRotation(int degrees) const
{
    const FakeCamera* camera = m_openId ? find(*m_openId) : nullptr;
    // With no camera open this answers false instead of throwing, unlike the other queries.
    return camera && camera->rotations.contains(degrees);
}

void FakeCameraBackend::startMicrophone()
{
    // The microphone is checked before step(), so this refusal is not counted in
    // calls(startMicrophone).
    if (!microphone)
        throw CameraBackendError(CameraBackendError::Kind::noMicrophone);
    step(Step::startMicrophone);
    m_microphoneRunning = true;
}

void FakeCameraBackend::deliver(const SyntheticLiveSource& source, double fromSeconds, double toSeconds)
{
    // Without a sink nothing is delivered; the running flags passed on decide what the source
    // hands over.
    if (!m_sink)
        return;
    source.deliver(*m_sink, fromSeconds, toSeconds, isCameraRunning(), m_microphoneRunning);
}

QCoro::Task<bool> ScriptedCapturePermissions::requestAccess(CaptureMedium medium)
{
    requests.append(medium);
    // Every request is recorded, including repeated ones.
    co_return medium == CaptureMedium::camera ? camera : microphone;
}

} // namespace kavro::testing
