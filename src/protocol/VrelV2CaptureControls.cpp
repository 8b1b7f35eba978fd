/*
 * Checks a camera controls snapshot for consistency, decides whether a command may be applied to
 * it, and maps the snapshot to JSON. isValid checks the current device and the device list, the
 * offered and current modes against fixed catalogues, and the numeric readings and ranges. accepts
 * first requires both the snapshot and the command to be valid and the command to target the
 * current device, then tests the setting against what this camera offers: its modes, ranges and
 * support flags. Each catalogue returns a reference to a function-local list built on first use.
 */
#include "protocol/VrelV2CaptureControls.h"

#include "protocol/ProtocolChecks.h"

#include <QtCore/QSet>

#include <cmath>

namespace kavro {

namespace {

// An absent range passes; a present one needs finite bounds with minimum not above maximum, so
// 1..1 passes and 5..2 fails.
bool validRange(const std::optional<VrelV2CaptureControls::Range>& range)
{
    return !range
        || (std::isfinite(range->minimum) && std::isfinite(range->maximum) && range->minimum <= range->maximum);
}

// Each offered mode must be in the catalogue and the list may hold at most maximum entries; the
// current mode is checked against the catalogue, not against the offered list.
bool modesWithin(const QStringList& offered, qsizetype maximum, const QString& current, const QStringList& names)
{
    if (offered.size() > maximum)
        return false;
    for (const QString& mode : offered) {
        if (!names.contains(mode))
            return false;
    }
    return names.contains(current);
}

} // namespace

const QStringList& VrelV2CaptureControls::allExposureModes()
{
    // "custom" exists only here; accepts requires it among the offered modes before taking an
    // Exposure setting.
    static const QStringList names { "locked", "auto", "continuous", "custom" };
    return names;
}

const QStringList& VrelV2CaptureControls::allFocusModes()
{
    static const QStringList names { "locked", "auto", "continuous" };
    return names;
}

const QStringList& VrelV2CaptureControls::allWhiteBalanceModes()
{
    static const QStringList names { "locked", "auto", "continuous" };
    return names;
}

const QStringList& VrelV2CaptureControls::allDevicePositions()
{
    // Same four strings as the lens check in VrelV2CameraCapabilities::isValid.
    static const QStringList names { "front", "back", "external", "unspecified" };
    return names;
}

const QStringList& VrelV2CaptureControls::allLensKinds()
{
    static const QStringList names { "wide", "ultraWide", "telephoto", "external" };
    return names;
}

// Bounds are inclusive, so with 1..10 the value 10 passes and 10.01 fails, and NaN fails for any
// range.
bool VrelV2CaptureControls::Range::contains(double value) const
{
    return std::isfinite(minimum) && std::isfinite(maximum) && minimum <= maximum && std::isfinite(value)
        && minimum <= value && value <= maximum;
}

bool VrelV2CaptureControls::Device::isValid() const
{
    // id and name must each be 1 to 512 UTF-8 bytes, position must be a catalogue entry, and
    // lensKind may be absent.
    return utf8BytesWithin(id, 1, maximumIdentifierBytes) && utf8BytesWithin(name, 1, maximumIdentifierBytes)
        && allDevicePositions().contains(position) && (!lensKind || allLensKinds().contains(*lensKind));
}

bool VrelV2CaptureControls::isValid() const
{
    if (!device.isValid())
        return false;
    // At most 32 listed devices.
    if (availableDevices.size() > maximumDevices)
        return false;
    for (const Device& listed : availableDevices) {
        if (!listed.isValid())
            return false;
    }
    // Duplicates are judged by id alone, so two entries with one id and different names still
    // fail.
    QSet<QString> ids;
    for (const Device& listed : availableDevices) {
        if (ids.contains(listed.id))
            return false;
        ids.insert(listed.id);
    }
    // The comparison uses full Device equality, so the current device must be listed with the same
    // name, position and lensKind, not merely the same id.
    if (!availableDevices.contains(device))
        return false;
    // The limits 4, 3 and 3 equal the sizes of the three catalogues.
    if (!modesWithin(exposureModes, 4, exposureMode, allExposureModes()))
        return false;
    if (!modesWithin(focusModes, 3, focusMode, allFocusModes()))
        return false;
    if (!modesWithin(whiteBalanceModes, 3, whiteBalanceMode, allWhiteBalanceModes()))
        return false;
    // Current readings must be finite but are not required to lie inside their ranges.
    for (const double value : { iso, duration, bias, lensPosition, temperature, tint, zoom }) {
        if (!std::isfinite(value))
            return false;
    }
    if (!measuredAt.isFinite())
        return false;
    if (!validRange(isoRange) || !validRange(durationRange) || !validRange(biasRange) || !validRange(zoomRange))
        return false;
    // Aperture may be absent; if present it must be finite, above 0 and at most 128.
    if (lensAperture && !(std::isfinite(*lensAperture) && *lensAperture > 0 && *lensAperture <= 128))
        return false;
    return true;
}

bool VrelV2CaptureControls::accepts(const VrelV2CaptureControlCommand& command) const
{
    using Setting = VrelV2CaptureControlCommand::Setting;
    // An invalid snapshot therefore refuses every command.
    if (!isValid() || !command.isValid())
        return false;
    // Even a selectDevice command must carry the current device's id in deviceID.
    if (command.deviceID != device.id)
        return false;
    // An absent range refuses the value, so a snapshot without zoomRange accepts no zoom at all.
    const auto admits = [](const std::optional<Range>& range, double value) { return range && range->contains(value); };
    const Setting::Value& value = command.setting.value;
    // Any listed device may be selected, the current one included.
    if (const auto* s = std::get_if<Setting::SelectDevice>(&value)) {
        for (const Device& listed : availableDevices) {
            if (listed.id == s->id)
                return true;
        }
        return false;
    }
    if (const auto* s = std::get_if<Setting::ExposureMode>(&value))
        return exposureModes.contains(s->mode);
    // Needs "custom" among the offered modes and both values inside their ranges, for example iso
    // 400 within 50..3200.
    if (const auto* s = std::get_if<Setting::Exposure>(&value))
        return exposureModes.contains(QStringLiteral("custom")) && admits(isoRange, s->iso) && admits(durationRange, s->duration);
    if (const auto* s = std::get_if<Setting::ExposureBias>(&value))
        return admits(biasRange, s->value);
    if (const auto* s = std::get_if<Setting::FocusMode>(&value))
        return focusModes.contains(s->mode);
    // The position value gets no range check here beyond the 0 to 1 of the command's own isValid.
    if (std::holds_alternative<Setting::LensPosition>(value))
        return lensPositionSupported && focusModes.contains(QStringLiteral("locked"));
    if (const auto* s = std::get_if<Setting::WhiteBalanceMode>(&value))
        return whiteBalanceModes.contains(s->mode);
    // Needs the support flag and "locked" offered; temperature and tint are not compared with any
    // range.
    if (std::holds_alternative<Setting::WhiteBalance>(value))
        return customWhiteBalanceSupported && whiteBalanceModes.contains(QStringLiteral("locked"));
    if (const auto* s = std::get_if<Setting::Zoom>(&value))
        return admits(zoomRange, s->value);
    // Not reached, since each alternative returns above.
    return false;
}

} // namespace kavro

namespace kavro {

VrelV2CaptureControls::Range VrelV2CaptureControls::Range::fromJson(const JsonReader& reader)
{
    return { reader.read<double>("minimum"), reader.read<double>("maximum") };
}

void VrelV2CaptureControls::Range::toJson(JsonWriter& writer) const
{
    writer.write("minimum", minimum);
    writer.write("maximum", maximum);
}

VrelV2CaptureControls::Device VrelV2CaptureControls::Device::fromJson(const JsonReader& reader)
{
    Device device;
    device.id = reader.read<QString>("id");
    device.name = reader.read<QString>("name");
    device.position = reader.read<QString>("position");
    device.lensKind = reader.readOptional<QString>("lensKind");
    return device;
}

void VrelV2CaptureControls::Device::toJson(JsonWriter& writer) const
{
    writer.write("id", id);
    writer.write("name", name);
    writer.write("position", position);
    writer.write("lensKind", lensKind);
}

VrelV2CaptureControls VrelV2CaptureControls::fromJson(const JsonReader& reader)
{
    VrelV2CaptureControls c;
    // Reading performs no checks; a decoded snapshot must still pass isValid or accepts before
    // use.
    c.device = reader.read<Device>("device");
    c.availableDevices = reader.read<QList<Device>>("availableDevices");
    c.exposureModes = reader.read<QStringList>("exposureModes");
    c.exposureMode = reader.read<QString>("exposureMode");
    // An absent range decodes as empty, which isValid allows and accepts treats as refusing that
    // control.
    c.isoRange = reader.readOptional<Range>("isoRange");
    c.iso = reader.read<double>("iso");
    c.durationRange = reader.readOptional<Range>("durationRange");
    c.duration = reader.read<double>("duration");
    c.biasRange = reader.readOptional<Range>("biasRange");
    c.bias = reader.read<double>("bias");
    c.focusModes = reader.read<QStringList>("focusModes");
    c.focusMode = reader.read<QString>("focusMode");
    c.lensPositionSupported = reader.read<bool>("lensPositionSupported");
    c.lensPosition = reader.read<double>("lensPosition");
    c.whiteBalanceModes = reader.read<QStringList>("whiteBalanceModes");
    c.whiteBalanceMode = reader.read<QString>("whiteBalanceMode");
    c.customWhiteBalanceSupported = reader.read<bool>("customWhiteBalanceSupported");
    c.temperature = reader.read<double>("temperature");
    c.tint = reader.read<double>("tint");
    c.zoomRange = reader.readOptional<Range>("zoomRange");
    c.zoom = reader.read<double>("zoom");
    c.measuredAt = reader.read<Date>("measuredAt");
    c.lensAperture = reader.readOptional<double>("lensAperture");
    return c;
}

void VrelV2CaptureControls::toJson(JsonWriter& writer) const
{
    writer.write("device", device);
    writer.write("availableDevices", availableDevices);
    writer.write("exposureModes", exposureModes);
    writer.write("exposureMode", exposureMode);
    writer.write("isoRange", isoRange);
    writer.write("iso", iso);
    writer.write("durationRange", durationRange);
    writer.write("duration", duration);
    writer.write("biasRange", biasRange);
    writer.write("bias", bias);
    writer.write("focusModes", focusModes);
    writer.write("focusMode", focusMode);
    writer.write("lensPositionSupported", lensPositionSupported);
    writer.write("lensPosition", lensPosition);
    writer.write("whiteBalanceModes", whiteBalanceModes);
    writer.write("whiteBalanceMode", whiteBalanceMode);
    writer.write("customWhiteBalanceSupported", customWhiteBalanceSupported);
    writer.write("temperature", temperature);
    writer.write("tint", tint);
    writer.write("zoomRange", zoomRange);
    writer.write("zoom", zoom);
    writer.write("measuredAt", measuredAt);
    writer.write("lensAperture", lensAperture);
}

} // namespace kavro
