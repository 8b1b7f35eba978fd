/*
 * Encodes a capture control command as JSON and checks it on its own. A Setting is a tagged union:
 * on the wire it is an object with exactly one key, the case name, whose value is an object
 * holding the payload, with a single value under "_0" and two-value cases under named keys.
 * caseNames, Setting::Case and the Value variant share one order, so a name index, a Case value
 * and a variant index are interchangeable and must change together. isValid checks only what needs
 * no camera state, and VrelV2CaptureControls::accepts adds the checks against a snapshot.
 */
#include "protocol/VrelV2CaptureControlCommand.h"

#include "protocol/ProtocolChecks.h"
#include "protocol/VrelV2CaptureControls.h"

#include <array>
#include <string_view>

namespace kavro {

namespace {

using Setting = VrelV2CaptureControlCommand::Setting;

// Case names in the order of Setting::Case; each is the setting's only key.
constexpr std::array<std::string_view, 9> caseNames { "selectDevice", "exposureMode", "exposure", "exposureBias",
    "focusMode", "lensPosition", "whiteBalanceMode", "whiteBalance", "zoom" };

// Key of a lone payload value, for example zoom 2 is written as {"zoom":{"_0":2}}.
constexpr char singleValueKey[] = "_0";

} // namespace

Setting Setting::fromJson(const JsonReader& reader)
{
    // Every key that names a case counts, null values included; other keys are ignored.
    std::optional<std::size_t> found;
    // Counts every case key instead of stopping at the first, so an object holding both
    // "selectDevice" and "zoom" is rejected rather than read as one of them.
    int count = 0;
    for (auto it = reader.json().begin(); it != reader.json().end(); ++it) {
        for (std::size_t i = 0; i < caseNames.size(); ++i) {
            if (it.key() == caseNames[i]) {
                found = i;
                ++count;
            }
        }
    }
    // Zero case keys or two or more fail here; past this point found holds the index of the single
    // case key.
    if (count != 1)
        reader.fail({}, QStringLiteral("Invalid number of keys found, expected one."));

    const std::string_view name = caseNames[*found];
    // The payload is the object stored under the case name.
    const JsonReader payload = reader.object(name);
    // The cast is sound because found indexes caseNames, which follows Case order.
    switch (static_cast<Case>(*found)) {
    case Case::selectDevice:
        return selectDevice(payload.read<QString>(singleValueKey));
    case Case::exposureMode:
        return exposureMode(payload.read<QString>(singleValueKey));
    case Case::exposure:
        // The two-value cases read named keys, so {"exposure":{"iso":100,"duration":0.01}} decodes
        // to iso 100.
        return exposure(payload.read<double>("iso"), payload.read<double>("duration"));
    case Case::exposureBias:
        return exposureBias(payload.read<double>(singleValueKey));
    case Case::focusMode:
        return focusMode(payload.read<QString>(singleValueKey));
    case Case::lensPosition:
        return lensPosition(payload.read<double>(singleValueKey));
    case Case::whiteBalanceMode:
        return whiteBalanceMode(payload.read<QString>(singleValueKey));
    case Case::whiteBalance:
        return whiteBalance(payload.read<double>("temperature"), payload.read<double>("tint"));
    case Case::zoom:
        return zoom(payload.read<double>(singleValueKey));
    }
    // Not reached for any index taken from caseNames, since every Case returns above.
    reader.fail(name, QStringLiteral("unknown setting"));
}

void Setting::toJson(JsonWriter& writer) const
{
    // The variant index picks the name, relying on the variant and caseNames having the same
    // order.
    const std::string_view name = caseNames[value.index()];
    writer.writeObject(name, [this](JsonWriter& payload) {
        std::visit(
            [&payload](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                // Chooses the key layout per alternative at compile time; the final else covers
                // ExposureBias, LensPosition and Zoom, whose payload field is value.
                if constexpr (std::is_same_v<T, SelectDevice>)
                    payload.write(singleValueKey, s.id);
                else if constexpr (std::is_same_v<T, ExposureMode> || std::is_same_v<T, FocusMode>
                    || std::is_same_v<T, WhiteBalanceMode>)
                    payload.write(singleValueKey, s.mode);
                else if constexpr (std::is_same_v<T, Exposure>) {
                    payload.write("iso", s.iso);
                    payload.write("duration", s.duration);
                } else if constexpr (std::is_same_v<T, WhiteBalance>) {
                    payload.write("temperature", s.temperature);
                    payload.write("tint", s.tint);
                } else
                    payload.write(singleValueKey, s.value);
            },
            value);
    });
}

bool VrelV2CaptureControlCommand::isValid() const
{
    constexpr qsizetype maximum = VrelV2CaptureControls::maximumIdentifierBytes;
    // deviceID must be 1 to 512 UTF-8 bytes, so an empty id fails.
    if (!utf8BytesWithin(deviceID, 1, maximum))
        return false;
    const Setting::Value& value = setting.value;
    if (const auto* s = std::get_if<Setting::SelectDevice>(&value))
        return utf8BytesWithin(s->id, 1, maximum);
    // Modes are checked against the full catalogue; whether this camera offers the mode is left to
    // accepts.
    if (const auto* s = std::get_if<Setting::ExposureMode>(&value))
        return VrelV2CaptureControls::allExposureModes().contains(s->mode);
    // Both values must be finite and above zero, so iso 0 or a NaN duration fails.
    if (const auto* s = std::get_if<Setting::Exposure>(&value))
        return std::isfinite(s->iso) && s->iso > 0 && std::isfinite(s->duration) && s->duration > 0;
    // Any finite bias passes, negative included.
    if (const auto* s = std::get_if<Setting::ExposureBias>(&value))
        return std::isfinite(s->value);
    if (const auto* s = std::get_if<Setting::FocusMode>(&value))
        return VrelV2CaptureControls::allFocusModes().contains(s->mode);
    // Lens position must be a finite value from 0 to 1.
    if (const auto* s = std::get_if<Setting::LensPosition>(&value))
        return finiteWithin(s->value, 0, 1);
    if (const auto* s = std::get_if<Setting::WhiteBalanceMode>(&value))
        return VrelV2CaptureControls::allWhiteBalanceModes().contains(s->mode);
    // Temperature must be positive; tint only needs to be finite and may be negative or zero.
    if (const auto* s = std::get_if<Setting::WhiteBalance>(&value))
        return std::isfinite(s->temperature) && s->temperature > 0 && std::isfinite(s->tint);
    // Zoom must be at least 1, so 0.5 fails.
    if (const auto* s = std::get_if<Setting::Zoom>(&value))
        return std::isfinite(s->value) && s->value >= 1;
    // Not reached, since each of the nine alternatives returns above.
    return false;
}

VrelV2CaptureControlCommand VrelV2CaptureControlCommand::fromJson(const JsonReader& reader)
{
    // The setting is decoded through Setting::fromJson, so a malformed setting fails the whole
    // command.
    return { reader.read<QString>("deviceID"), reader.read<Setting>("setting") };
}

void VrelV2CaptureControlCommand::toJson(JsonWriter& writer) const
{
    writer.write("deviceID", deviceID);
    writer.write("setting", setting);
}

} // namespace kavro
