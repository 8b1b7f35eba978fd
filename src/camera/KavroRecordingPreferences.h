#pragma once

// The recording screen's memory per account: the camera chosen last and the
// orientation chosen last. One JSON data value in the settings store; a value
// that cannot be read counts as nothing remembered and is left in place
// until the next save replaces it.

#include "base/Json.h"
#include "model/KavroRecordingOrientation.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

class SettingsStore;

struct KavroRecordingPreferences {
    // The recording screen's identifier of the camera chosen last.
    std::optional<QString> cameraSelection;
    std::optional<KavroRecordingOrientation> orientation;

    // "KavroVrel.recordingPreferences." followed by the account digest
    // (signed out: the digest of "SignedOut").
    static QString defaultsKey(const std::optional<QString>& accountID);

    // The stored record of the account; the empty record when nothing is
    // stored or the value is not a readable record. Never fails, never writes.
    static KavroRecordingPreferences load(const std::optional<QString>& accountID, const SettingsStore& settings);
    // Replaces the account's stored value with this record. Never fails to
    // the caller: a record that cannot be encoded writes nothing.
    void save(const std::optional<QString>& accountID, SettingsStore& settings) const;

    static KavroRecordingPreferences fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    bool operator==(const KavroRecordingPreferences&) const = default;
};

} // namespace kavro
