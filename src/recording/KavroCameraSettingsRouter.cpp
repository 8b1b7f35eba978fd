/*
 * Presents the camera router to the settings panel through the `KavroCameraSettingsRouter`
 * interface. Every query and action forwards directly to the router with nothing cached, so the
 * panel always reads the router's current state. The router's `changed` signal is re-emitted as
 * the adapter's own, which tells the panel when to read again. The asynchronous actions return the
 * router's own tasks, so awaiting them waits for the router's work and receives its exceptions.
 */
#include "recording/KavroCameraSettingsRouter.h"

#include "router/KavroCameraRouter.h"

namespace kavro {

KavroCameraRouterSettingsAdapter::KavroCameraRouterSettingsAdapter(KavroCameraRouter& router, QObject* parent)
    : KavroCameraSettingsRouter(parent)
    , m_router(router)
{
    // This connection is the adapter's only way to report changes; none of its getters emit.
    connect(&router, &KavroCameraRouter::changed, this, &KavroCameraSettingsRouter::changed);
}

std::optional<KavroRecordingOrientation> KavroCameraRouterSettingsAdapter::remoteOrientation() const
{
    return m_router.remoteOrientation();
}

QString KavroCameraRouterSettingsAdapter::remoteSource() const
{
    return m_router.remoteSource();
}

QList<KavroRecordingOrientation> KavroCameraRouterSettingsAdapter::supportedRemoteOrientations() const
{
    return m_router.supportedRemoteOrientations();
}

std::optional<VrelV2CaptureControls> KavroCameraRouterSettingsAdapter::remoteControls() const
{
    return m_router.remoteControls();
}

std::optional<VrelV2CameraCapabilities> KavroCameraRouterSettingsAdapter::remoteCapabilities() const
{
    return m_router.remoteCapabilities();
}

QList<KavroSonySettingSnapshot> KavroCameraRouterSettingsAdapter::remoteSonySettings() const
{
    return m_router.remoteSonySettings();
}

std::optional<QUuid> KavroCameraRouterSettingsAdapter::remoteCaptureID() const
{
    return m_router.remoteCaptureID();
}

std::optional<QString> KavroCameraRouterSettingsAdapter::error() const
{
    return m_router.error();
}

// Writes to the router's single error line, the same line the device adapter sets and reads.
void KavroCameraRouterSettingsAdapter::setError(const QString& error)
{
    m_router.setError(error);
}

QCoro::Task<void> KavroCameraRouterSettingsAdapter::setRemoteOrientation(KavroRecordingOrientation orientation)
{
    return m_router.setRemoteOrientation(orientation);
}

QCoro::Task<void> KavroCameraRouterSettingsAdapter::setRemoteFormat(QString formatID)
{
    // Moved into the router's call rather than copied, since the adapter takes the argument by
    // value.
    return m_router.setRemoteFormat(std::move(formatID));
}

QCoro::Task<void> KavroCameraRouterSettingsAdapter::applyRemoteControls(VrelV2CaptureControlCommand command)
{
    return m_router.applyRemoteControls(std::move(command));
}

QCoro::Task<void> KavroCameraRouterSettingsAdapter::sendRemoteControl(quint16 code, QByteArray value)
{
    // The code and raw bytes are passed on unchanged; the adapter neither checks nor interprets
    // them.
    return m_router.sendRemoteControl(code, std::move(value));
}

} // namespace kavro
