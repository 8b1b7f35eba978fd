// The remembered camera set-up of one account: validity, the stored JSON
// value and the commands that re-apply it.

#include "camera/KavroCameraPreferences.h"

#include "base/Crypto.h"
#include "camera/KavroAccountSettingsKey.h"
#include "coordination/KavroCameraLabels.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "protocol/VrelV2PeerFailure.h"

namespace kavro {

namespace {

// The limit counts UTF-8 bytes, not characters, so 1 to 60 bytes are allowed and 30 two-byte
// letters already reach the top.
bool isFormatIDAcceptable(const QString& formatID)
{
    const qsizetype bytes = formatID.toUtf8().size();
    return bytes >= 1 && bytes <= KavroCameraPreferences::maximumFormatIDBytes;
}

} // namespace

// Reads the controls and format identifier under the same keys toJson writes, so a saved lens
// reads back equal.
KavroCameraPreferences::Lens KavroCameraPreferences::Lens::fromJson(const JsonReader& reader)
{
    Lens lens;
    lens.controls = reader.read<VrelV2CaptureControls>("controls");
    lens.formatID = reader.read<QString>("formatID");
    return lens;
}

void KavroCameraPreferences::Lens::toJson(JsonWriter& writer) const
{
    writer.write("controls", controls);
    writer.write("formatID", formatID);
}

// Only the account key is set here. The schema, the absent selection and the empty lens map come
// from the member defaults.
KavroCameraPreferences KavroCameraPreferences::fresh(const QString& accountID)
{
    KavroCameraPreferences record;
    record.accountKey = kavro::accountKey(accountID);
    return record;
}

QString KavroCameraPreferences::storageKey(const QString& accountID)
{
    return camera_detail::accountSettingsKey(QStringLiteral("KavroVrel.cameraPreferences."), accountID);
}

// Each lens's controls must name the same device id the lens is stored under, so no map entry can
// describe another device. A selection must point at a stored lens, and having no selection is
// valid.
bool KavroCameraPreferences::isValid() const
{
    if (schema != 1 || !isLowercaseSHA256Hex(accountKey) || lenses.size() > maximumLenses)
        return false;
    for (auto it = lenses.cbegin(); it != lenses.cend(); ++it) {
        if (!it->controls.isValid() || it->controls.device.id != it.key() || !isFormatIDAcceptable(it->formatID))
            return false;
    }
    return !selectedDeviceID || lenses.contains(*selectedDeviceID);
}

KavroCameraPreferences KavroCameraPreferences::load(const QString& accountID, const SettingsStore& settings)
{
    // With nothing stored, a fresh record is returned and nothing is written.
    const std::optional<QByteArray> stored = settings.data(storageKey(accountID));
    if (!stored)
        return fresh(accountID);
    // Size is checked before decoding, so an oversized value is refused without being parsed.
    if (stored->size() > maximumStoredBytes)
        throw VrelV2PeerFailure::oversized();
    KavroCameraPreferences record = JsonReader::decode<KavroCameraPreferences>(*stored);
    // A record that decodes but breaks a rule or carries another account's key is refused whole,
    // not repaired.
    if (!record.isValid() || record.accountKey != kavro::accountKey(accountID))
        throw VrelV2PeerFailure::identity();
    return record;
}

void KavroCameraPreferences::save(const QString& accountID, SettingsStore& settings) const
{
    // All checks come before any write, so a failing save leaves the stored value as it was.
    if (!isValid() || accountKey != kavro::accountKey(accountID))
        throw VrelV2PeerFailure::identity();
    const QByteArray bytes = JsonWriter::encode(*this);
    // The same 262144-byte limit that load applies is used here, so a record that saves is not
    // later refused as oversized.
    if (bytes.size() > maximumStoredBytes)
        throw VrelV2PeerFailure::oversized();
    settings.setData(storageKey(accountID), bytes);
}

void KavroCameraPreferences::remember(const VrelV2CaptureControls& controls, const QString& formatID)
{
    if (!controls.isValid() || !isFormatIDAcceptable(formatID))
        throw VrelV2PeerFailure::identity();
    const QString device = controls.device.id;
    // Replacing the lens of a known device is allowed even at 32 lenses; only a new device beyond
    // that is refused. The checks run before the insert, so the record is unchanged on failure.
    if (!lenses.contains(device) && lenses.size() >= maximumLenses)
        throw VrelV2PeerFailure::oversized();
    lenses.insert(device, Lens{controls, formatID});
    selectedDeviceID = device;
}

QList<VrelV2CaptureControlCommand> KavroCameraPreferences::restoreCommands(const VrelV2CaptureControls& current) const
{
    if (!isValid())
        return {};
    // The automatic-mode commands come first whether or not a lens exists, and a device with no
    // remembered lens gets only those.
    QList<VrelV2CaptureControlCommand> commands = automaticModeCommands(current);
    const auto lens = lenses.constFind(current.device.id);
    if (lens == lenses.cend())
        return commands;
    using Setting = VrelV2CaptureControlCommand::Setting;
    // Bias comes before zoom, each addressed to the current device and kept only if current
    // accepts it.
    for (const Setting& setting : {Setting::exposureBias(lens->controls.bias), Setting::zoom(lens->controls.zoom)}) {
        VrelV2CaptureControlCommand command{current.device.id, setting};
        if (current.accepts(command))
            commands.append(std::move(command));
    }
    return commands;
}

KavroCameraPreferences KavroCameraPreferences::fromJson(const JsonReader& reader)
{
    KavroCameraPreferences record;
    // The schema is read as any integer, so isValid, not the decoder, is what refuses anything but
    // 1.
    record.schema = reader.read<qint64>("schema");
    record.accountKey = reader.read<QString>("accountKey");
    record.selectedDeviceID = reader.readOptional<QString>("selectedDeviceID");
    record.lenses = reader.read<QMap<QString, Lens>>("lenses");
    return record;
}

void KavroCameraPreferences::toJson(JsonWriter& writer) const
{
    writer.write("schema", schema);
    writer.write("accountKey", accountKey);
    writer.write("selectedDeviceID", selectedDeviceID);
    writer.write("lenses", lenses);
}

} // namespace kavro
