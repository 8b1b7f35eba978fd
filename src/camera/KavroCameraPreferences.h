#pragma once

// What this computer remembers, per signed-in account, about its own camera:
// the device chosen last and, for every device used (a "lens"), the controls
// read back after the last change and its recording format. Kept as one
// JSON data value in the settings store; a record that breaks a rule or
// belongs to another account is refused whole, never repaired.

#include "base/Json.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <optional>

namespace kavro {

class SettingsStore;

struct KavroCameraPreferences {
    struct Lens {
        VrelV2CaptureControls controls;
        QString formatID;

        static Lens fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        bool operator==(const Lens&) const = default;
    };

    qint64 schema = 1;
    QString accountKey;
    std::optional<QString> selectedDeviceID;
    QMap<QString, Lens> lenses;

    static constexpr qsizetype maximumLenses = 32;
    static constexpr qsizetype maximumFormatIDBytes = 60;
    static constexpr qsizetype maximumStoredBytes = 262144;

    // A fresh record of the account: schema 1, no selection, no lenses.
    static KavroCameraPreferences fresh(const QString& accountID);
    // The settings key of the account's record.
    static QString storageKey(const QString& accountID);

    bool isValid() const;

    // The stored record of the account, or a fresh one when nothing is
    // stored (the store is then left untouched). VrelV2PeerFailure::oversized()
    // for a value over the limit, the decoder's error for one that is not the
    // record, VrelV2PeerFailure::identity() for an invalid record or one of
    // another account.
    static KavroCameraPreferences load(const QString& accountID, const SettingsStore& settings);
    // Writes the record under the account's key. identity() for an invalid
    // record or one of another account, oversized() over the limit; nothing
    // is written then.
    void save(const QString& accountID, SettingsStore& settings) const;
    // Stores the controls and format as the lens of the controls' device and
    // selects that device. identity() for invalid controls or format
    // identifier, oversized() for a 33rd device; unchanged on failure.
    void remember(const VrelV2CaptureControls& controls, const QString& formatID);
    // The commands that bring `current`'s device back to this record:
    // automatic exposure, focus and white balance, then the remembered bias
    // and zoom of that device; only what `current` accepts. None at all for
    // an invalid record.
    QList<VrelV2CaptureControlCommand> restoreCommands(const VrelV2CaptureControls& current) const;

    static KavroCameraPreferences fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    bool operator==(const KavroCameraPreferences&) const = default;
};

} // namespace kavro
