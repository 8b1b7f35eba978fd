#pragma once

#include "base/Json.h"
#include "model/KavroPausePacing.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace kavro {

class SettingsStore;

// An account's pause settings: the silence threshold in dB relative to full
// scale, the shortest pause cut, the shortest section kept and the padding
// kept around a section (seconds), and the pacing they follow.
struct KavroEditPreferences {
    int thresholdDB = -34;
    double minimumSilence = 0.4;
    double minimumClip = 0.2;
    double clipPadding = 0.06;
    KavroPausePacing pausePacing = KavroPausePacing::natural;

    // The settings key of `owner`'s preferences: "KavroVrel.editPreferences."
    // followed by the lowercase hexadecimal SHA-256 of the owner's UTF-8 bytes.
    static QString settingsKey(const QString& owner);

    // The preferences saved for `owner`, sanitized; nothing when none are
    // saved or they do not decode. Never fails.
    static std::optional<KavroEditPreferences> load(const QString& owner, const SettingsStore& settings);

    // Stores the sanitized preferences for `owner`; nothing for the owner "".
    void save(const QString& owner, SettingsStore& settings) const;

    // The settings read back from a project's stored fields, not sanitized. A
    // missing `minimumClip` is 0.4 and a missing `clipPadding` 0, each on its
    // own (older projects kept neither); a missing pacing is "tight", or
    // "custom" when automatic silence was switched off.
    static KavroEditPreferences fromProjectFields(int thresholdDB, double minimumSilence,
                                                  std::optional<double> minimumClip,
                                                  std::optional<double> clipPadding,
                                                  std::optional<bool> automaticSilence,
                                                  std::optional<KavroPausePacing> pausePacing);

    // Values clamped into their ranges; non-finite durations take their defaults.
    KavroEditPreferences sanitized() const;

    // Every key is optional: a missing or null key takes its default, and a
    // missing pacing is "custom" when "automaticSilence" is false, else
    // "tight". A wrong type or an unknown pacing fails; nothing is clamped.
    // Writing gives all six keys, "automaticSilence" true unless custom.
    static KavroEditPreferences fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const KavroEditPreferences&, const KavroEditPreferences&) = default;
};

} // namespace kavro
