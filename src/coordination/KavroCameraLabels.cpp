/*
 * Three pure helpers that turn a camera-controls snapshot into what the screens offer. The first
 * builds the commands that return exposure, focus and white balance to an automatic mode. The
 * second gives the exposure-bias range the brightness slider may use. The third gives the title
 * and detail that name a lens.
 */
#include "coordination/KavroCameraLabels.h"

#include <algorithm>
#include <cmath>

namespace kavro {

QList<VrelV2CaptureControlCommand> automaticModeCommands(const VrelV2CaptureControls& controls)
{
    using Setting = VrelV2CaptureControlCommand::Setting;
    const QString continuous = QStringLiteral("continuous");
    const QString automatic = QStringLiteral("auto");
    // "continuous" wins over "auto": ["auto", "continuous", "locked"] gives "continuous", and
    // ["locked"] gives nothing.
    const auto preferred = [&](const QStringList& modes) -> std::optional<QString> {
        if (modes.contains(continuous))
            return continuous;
        if (modes.contains(automatic))
            return automatic;
        return std::nullopt;
    };

    QList<Setting> settings;
    if (const auto mode = preferred(controls.exposureModes))
        settings.append(Setting::exposureMode(*mode));
    if (const auto mode = preferred(controls.focusModes))
        settings.append(Setting::focusMode(*mode));
    if (const auto mode = preferred(controls.whiteBalanceModes))
        settings.append(Setting::whiteBalanceMode(*mode));

    QList<VrelV2CaptureControlCommand> commands;
    for (const Setting& setting : settings) {
        // Each command is addressed to the snapshot's current device.
        const VrelV2CaptureControlCommand command { controls.device.id, setting };
        // A mode the control lists but the snapshot refuses is dropped rather than sent.
        if (controls.accepts(command))
            commands.append(command);
    }
    return commands;
}

std::optional<std::pair<double, double>> exposureBiasRange(const VrelV2CaptureControls& controls)
{
    // Either automatic mode string is enough.
    if (!controls.exposureModes.contains(QStringLiteral("continuous"))
        && !controls.exposureModes.contains(QStringLiteral("auto")))
        return std::nullopt;
    if (!controls.biasRange)
        return std::nullopt;
    const double minimum = controls.biasRange->minimum;
    const double maximum = controls.biasRange->maximum;
    // -2...2 yields the pair; 0...0 yields nothing, and so does a NaN bound, which fails isfinite.
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || !(maximum > minimum))
        return std::nullopt;
    return std::make_pair(minimum, maximum);
}

std::pair<QString, QString> cameraLensLabel(const VrelV2CaptureControls::Device& device)
{
    // A missing lens kind becomes an empty string, which matches none of the kinds below.
    const QString lens = device.lensKind.value_or(QString());
    // Position is checked first, so a front camera is "Selfie" whatever its lens kind.
    if (device.position == QLatin1String("front"))
        return { QStringLiteral("Selfie"), QStringLiteral("Front camera") };
    if (lens == QLatin1String("wide"))
        return { QStringLiteral("Main"), QStringLiteral("Everyday view") };
    if (lens == QLatin1String("ultraWide"))
        return { QStringLiteral("Ultra Wide"), QStringLiteral("More in frame") };
    if (lens == QLatin1String("telephoto"))
        return { QStringLiteral("Telephoto"), QStringLiteral("Closer view") };
    // External cameras and all unmatched cases take the device's own name as the title.
    if (lens == QLatin1String("external"))
        return { device.name, QStringLiteral("Connected camera") };
    // A rear camera of an unknown lens kind.
    if (device.position == QLatin1String("back"))
        return { device.name, QStringLiteral("Rear camera") };
    return { device.name, QStringLiteral("Camera") };
}

} // namespace kavro
