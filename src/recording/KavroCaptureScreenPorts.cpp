/*
 * Gives the optional control and format calls of both ports a default body that fails with a
 * camera error saying the camera does not support that value.
 */
#include "recording/KavroCaptureScreenPorts.h"

#include "model/KavroCameraError.h"

namespace kavro {

namespace {
KavroCameraError unsupported()
{
    return KavroCameraError::message(QStringLiteral("This camera does not support that value."));
}
} // namespace

QCoro::Task<VrelV2CaptureControls> KavroCaptureCameraPort::applyControl(VrelV2CaptureControlCommand)
{
    throw unsupported();
    // The co_return makes this a coroutine, so the throw reaches the caller through the returned
    // task when it is awaited.
    co_return VrelV2CaptureControls{};
}

QCoro::Task<void> KavroCaptureCameraPort::selectFormat(QString)
{
    throw unsupported();
    co_return;
}

QCoro::Task<VrelV2CaptureControls> KavroCaptureRouterPort::applyRemoteSetting(VrelV2CaptureControlCommand)
{
    throw unsupported();
    co_return VrelV2CaptureControls{};
}

QCoro::Task<void> KavroCaptureRouterPort::setRemoteFormat(QString)
{
    throw unsupported();
    co_return;
}

} // namespace kavro
