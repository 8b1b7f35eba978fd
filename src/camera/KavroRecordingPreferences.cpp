// Loading and saving the recording screen's per-account memory.

#include "camera/KavroRecordingPreferences.h"

#include "camera/KavroAccountSettingsKey.h"
#include "platform/SettingsStore.h"

#include <exception>

namespace kavro {

// The key is made per account by accountSettingsKey. A signed-out caller passes nullopt and still
// gets its own key.
QString KavroRecordingPreferences::defaultsKey(const std::optional<QString>& accountID)
{
    return camera_detail::accountSettingsKey(QStringLiteral("KavroVrel.recordingPreferences."), accountID);
}

KavroRecordingPreferences KavroRecordingPreferences::load(const std::optional<QString>& accountID,
                                                          const SettingsStore& settings)
{
    // A missing value and a value that does not decode both give the empty record. The stored
    // bytes are left untouched either way.
    const std::optional<QByteArray> stored = settings.data(defaultsKey(accountID));
    if (!stored)
        return {};
    try {
        return JsonReader::decode<KavroRecordingPreferences>(*stored);
    } catch (const std::exception&) {
        return {};
    }
}

void KavroRecordingPreferences::save(const std::optional<QString>& accountID, SettingsStore& settings) const
{
    QByteArray bytes;
    // An encoding failure returns before setData, so the account's previous value stays in place.
    try {
        bytes = JsonWriter::encode(*this);
    } catch (const std::exception&) {
        return;
    }
    settings.setData(defaultsKey(accountID), bytes);
}

KavroRecordingPreferences KavroRecordingPreferences::fromJson(const JsonReader& reader)
{
    KavroRecordingPreferences record;
    // Both keys are read as optional, so a record lacking either one still loads, with that field
    // left empty.
    record.cameraSelection = reader.readOptional<QString>("cameraSelection");
    record.orientation = reader.readOptional<KavroRecordingOrientation>("orientation");
    return record;
}

void KavroRecordingPreferences::toJson(JsonWriter& writer) const
{
    writer.write("cameraSelection", cameraSelection);
    writer.write("orientation", orientation);
}

} // namespace kavro
