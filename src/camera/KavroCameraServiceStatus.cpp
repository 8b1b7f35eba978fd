// The camera's state as the camera router reports it to a controlling device
// and the recording screens show it: what the local camera can record, the
// Sony camera's settings and the recording device's name. Each view is
// computed from the cameras' published state on every read; nothing is kept.

#include "camera/KavroCameraService.h"

namespace kavro {

std::optional<VrelV2CameraCapabilities>
KavroCameraService::localCapabilities(const QList<VrelV2CameraCapabilities::Format>& formats,
                                      const QString& selectedFormatID,
                                      const std::optional<VrelV2CaptureControls>& controls, bool previewAvailable)
{
    VrelV2CameraCapabilities capabilities;
    capabilities.formats = formats;
    capabilities.selectedFormatID = selectedFormatID;
    capabilities.lens = controls ? controls->device.position : QStringLiteral("unspecified");
    // This computer never offers a controlling device a lens switch, however
    // many cameras it has: the camera is chosen here.
    capabilities.canSwitchLens = false;
    capabilities.previewAvailable = previewAvailable;
    if (!capabilities.isValid())
        return std::nullopt;
    return capabilities;
}

std::optional<VrelV2CameraCapabilities> KavroCameraService::capabilities() const
{
    if (m_source == Source::sony)
        return std::nullopt;
    return localCapabilities(m_local->formats(), m_local->selectedFormatID(), m_local->controls(),
                             m_local->previewAvailable());
}

QList<KavroSonySettingSnapshot> KavroCameraService::sonySettings() const
{
    QList<KavroSonySettingSnapshot> snapshots;
    for (const SonyCameraSetting& setting : m_sony->cameraSettings()) {
        // Only the settings with a name of their own are offered; the
        // recording state, the REC control and every other property stay
        // with the session.
        if (!setting.isNamed())
            continue;
        KavroSonySettingSnapshot snapshot;
        snapshot.code = setting.code;
        snapshot.label = setting.label();
        snapshot.current = setting.valueText(setting.currentValue);
        if (setting.canSet) {
            snapshot.choices.reserve(setting.choices.size());
            for (const QByteArray& value : setting.choices)
                snapshot.choices.append(KavroSonySettingSnapshot::Choice{setting.valueText(value), value});
        }
        snapshots.append(std::move(snapshot));
    }
    return snapshots;
}

QString KavroCameraService::deviceLabel() const
{
    if (m_source == Source::sony) {
        if (const std::optional<SonyDiscoveredCamera>& camera = m_sony->selectedCamera())
            return camera->name;
        return m_sony->isUSBConnection() ? QStringLiteral("Sony USB camera") : QStringLiteral("Sony camera");
    }
    if (const std::optional<VrelV2CaptureControls> controls = captureControls())
        return controls->device.name;
    return QStringLiteral("This device");
}

} // namespace kavro
