/*
 * Hosts a camera backend on a dedicated QThread. A context QObject moved to that thread is the
 * target of blocking queued invocations, so each forwarded method runs on the host thread's event
 * loop while the caller waits. call wraps a backend method and keeps its result in an optional
 * across the hop, and runOnHost carries any exception back to the caller. The backend is made and
 * destroyed on the host thread. The thread is started before the first call, since otherwise the
 * blocking invocation would never be served.
 */
#include "capture/ThreadHostedCameraBackend.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>

namespace kavro {

ThreadHostedCameraBackend::ThreadHostedCameraBackend(Factory factory, const QString& threadName)
    : m_context(std::make_unique<QObject>())
{
    m_thread.setObjectName(threadName);
    m_context->moveToThread(&m_thread);
    m_thread.start();
    // factory is captured by reference, which holds because runOnHost blocks until the lambda has
    // run; an exception the factory throws is rethrown here.
    runOnHost([this, &factory] { m_backend = factory(); });
}

ThreadHostedCameraBackend::~ThreadHostedCameraBackend()
{
    // Exceptions from destroying the backend are swallowed, since a destructor must not throw. The
    // backend is destroyed before the loop ends, and the context only after the thread has
    // finished.
    try {
        runOnHost([this] { m_backend.reset(); });
    } catch (...) {
    }
    m_thread.quit();
    m_thread.wait();
    m_context.reset();
}

void ThreadHostedCameraBackend::runOnHost(const std::function<void()>& f) const
{
    // On the host thread itself f runs directly, since a blocking queued call to the caller's own
    // thread would deadlock.
    if (QThread::currentThread() == &m_thread) {
        f();
        return;
    }
    std::exception_ptr error;
    QMetaObject::invokeMethod(
        m_context.get(),
        [&f, &error] {
            try {
                f();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (error)
        std::rethrow_exception(error);
}

QList<CameraDevice> ThreadHostedCameraBackend::cameras()
{
    return call([](CameraBackend& b) { return b.cameras(); });
}

QList<CameraFormat> ThreadHostedCameraBackend::formats(const QString& cameraId)
{
    // Capturing cameraId by reference holds because the call blocks until the backend returns.
    return call([&cameraId](CameraBackend& b) { return b.formats(cameraId); });
}

void ThreadHostedCameraBackend::openCamera(const QString& cameraId)
{
    call([&cameraId](CameraBackend& b) { b.openCamera(cameraId); });
}

// In const methods *m_backend is still a non-const CameraBackend&, because constness does not pass
// through unique_ptr, so call reaches const and non-const backend methods alike.
std::optional<QString> ThreadHostedCameraBackend::openCameraId() const
{
    return call([](CameraBackend& b) { return b.openCameraId(); });
}

void ThreadHostedCameraBackend::setCameraRunning(bool running)
{
    call([running](CameraBackend& b) { b.setCameraRunning(running); });
}

bool ThreadHostedCameraBackend::isCameraRunning() const
{
    return call([](CameraBackend& b) { return b.isCameraRunning(); });
}

void ThreadHostedCameraBackend::closeCamera()
{
    call([](CameraBackend& b) { b.closeCamera(); });
}

CameraActiveFormat ThreadHostedCameraBackend::activeFormat() const
{
    return call([](CameraBackend& b) { return b.activeFormat(); });
}

void ThreadHostedCameraBackend::setActiveFormat(QSize resolution, double frameRate)
{
    call([resolution, frameRate](CameraBackend& b) { b.setActiveFormat(resolution, frameRate); });
}

QList<CameraControlMode> ThreadHostedCameraBackend::supportedModes(CameraControl control) const
{
    return call([control](CameraBackend& b) { return b.supportedModes(control); });
}

CameraControlMode ThreadHostedCameraBackend::mode(CameraControl control) const
{
    return call([control](CameraBackend& b) { return b.mode(control); });
}

CameraControlMode ThreadHostedCameraBackend::setMode(CameraControl control, CameraControlMode mode)
{
    return call([control, mode](CameraBackend& b) { return b.setMode(control, mode); });
}

bool ThreadHostedCameraBackend::supportsRotation(int degrees) const
{
    return call([degrees](CameraBackend& b) { return b.supportsRotation(degrees); });
}

std::optional<MicrophoneDevice> ThreadHostedCameraBackend::defaultMicrophone()
{
    return call([](CameraBackend& b) { return b.defaultMicrophone(); });
}

void ThreadHostedCameraBackend::startMicrophone()
{
    call([](CameraBackend& b) { b.startMicrophone(); });
}

void ThreadHostedCameraBackend::stopMicrophone()
{
    call([](CameraBackend& b) { b.stopMicrophone(); });
}

bool ThreadHostedCameraBackend::isMicrophoneRunning() const
{
    return call([](CameraBackend& b) { return b.isMicrophoneRunning(); });
}

void ThreadHostedCameraBackend::setFrameSink(CameraFrameSink* sink)
{
    call([sink](CameraBackend& b) { b.setFrameSink(sink); });
}

} // namespace kavro
