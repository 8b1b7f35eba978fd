/*
 * Stores an account's pause settings as JSON under a per-account settings key, and rebuilds them
 * from JSON or from a project's stored fields. load and save both pass the values through
 * sanitized(), so what is stored and what is loaded stay in range. fromJson and fromProjectFields
 * clamp nothing. A stored pacing always wins; without one, the automatic-silence flag picks custom
 * when it is false and tight otherwise.
 */
#include "model/KavroEditPreferences.h"

#include "platform/AccountKey.h"
#include "base/Json.h"
#include "platform/SettingsStore.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// Non-finite input returns the fallback without clamping; finite input is clamped. For example,
// finiteOr(9, 0.4, 0.05, 5) gives 5, and finiteOr(NaN, 0.4, 0.05, 5) gives 0.4.
double finiteOr(double value, double fallback, double low, double high)
{
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, low, high);
}

} // namespace

QString KavroEditPreferences::settingsKey(const QString& owner)
{
    return QStringLiteral("KavroVrel.editPreferences.") + accountKey(owner);
}

std::optional<KavroEditPreferences> KavroEditPreferences::load(const QString& owner, const SettingsStore& settings)
{
    const std::optional<QByteArray> data = settings.data(settingsKey(owner));
    if (!data)
        return std::nullopt;
    // Any std::exception thrown while decoding, such as for a wrong type or an unknown pacing,
    // becomes nothing instead of reaching the caller.
    try {
        return JsonReader::decode<KavroEditPreferences>(*data).sanitized();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void KavroEditPreferences::save(const QString& owner, SettingsStore& settings) const
{
    if (owner.isEmpty())
        return;
    settings.setData(settingsKey(owner), JsonWriter::encode(sanitized()));
}

KavroEditPreferences KavroEditPreferences::fromProjectFields(int thresholdDB, double minimumSilence,
                                                             std::optional<double> minimumClip,
                                                             std::optional<double> clipPadding,
                                                             std::optional<bool> automaticSilence,
                                                             std::optional<KavroPausePacing> pausePacing)
{
    KavroEditPreferences preferences;
    preferences.thresholdDB = thresholdDB;
    preferences.minimumSilence = minimumSilence;
    // These fallbacks differ from the struct defaults of 0.2 and 0.06. A project lacking both
    // fields therefore reads as a 0.4 s minimum clip with no padding.
    preferences.minimumClip = minimumClip.value_or(0.4);
    preferences.clipPadding = clipPadding.value_or(0);
    if (pausePacing)
        preferences.pausePacing = *pausePacing;
    else
        preferences.pausePacing = automaticSilence == false ? KavroPausePacing::custom : KavroPausePacing::tight;
    return preferences;
}

KavroEditPreferences KavroEditPreferences::sanitized() const
{
    KavroEditPreferences result = *this;
    // thresholdDB is an int, so it needs no finiteness check, only the -60...0 range.
    result.thresholdDB = std::clamp(thresholdDB, -60, 0);
    result.minimumSilence = finiteOr(minimumSilence, 0.4, 0.05, 5);
    result.minimumClip = finiteOr(minimumClip, 0.2, 0, 2);
    result.clipPadding = finiteOr(clipPadding, 0.06, 0, 0.5);
    return result;
}

KavroEditPreferences KavroEditPreferences::fromJson(const JsonReader& json)
{
    KavroEditPreferences preferences;
    preferences.thresholdDB = json.readOptional<int>("thresholdDB").value_or(-34);
    preferences.minimumSilence = json.readOptional<double>("minimumSilence").value_or(0.4);
    preferences.minimumClip = json.readOptional<double>("minimumClip").value_or(0.2);
    preferences.clipPadding = json.readOptional<double>("clipPadding").value_or(0.06);
    const std::optional<bool> automaticSilence = json.readOptional<bool>("automaticSilence");
    preferences.pausePacing = json.readOptional<KavroPausePacing>("pausePacing")
                                  .value_or(automaticSilence == false ? KavroPausePacing::custom
                                                                      : KavroPausePacing::tight);
    return preferences;
}

void KavroEditPreferences::toJson(JsonWriter& json) const
{
    json.write("thresholdDB", thresholdDB);
    json.write("minimumSilence", minimumSilence);
    json.write("minimumClip", minimumClip);
    json.write("clipPadding", clipPadding);
    // Derived from the pacing, so reading it back in fromJson agrees with pausePacing: custom
    // writes false, and natural or tight write true.
    json.write("automaticSilence", pausePacing != KavroPausePacing::custom);
    json.write("pausePacing", pausePacing);
}

} // namespace kavro
