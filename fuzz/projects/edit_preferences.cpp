// Feeds arbitrary bytes to the reading of an account's saved edit preferences
// (a data value in the user's settings file, which the user can edit). Loading
// never fails: it gives nothing or preferences already inside their ranges,
// with finite durations, that survive a round trip through their JSON form.
#include "base/Json.h"
#include "model/KavroEditPreferences.h"
#include "platform/SettingsStore.h"

#include <QtCore/QByteArray>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QString owner = QStringLiteral("account");
    InMemorySettingsStore settings;
    settings.setData(KavroEditPreferences::settingsKey(owner), bytes);
    const std::optional<KavroEditPreferences> loaded = KavroEditPreferences::load(owner, settings);
    if (!loaded)
        return 0;
    const KavroEditPreferences& p = *loaded;
    if (p.thresholdDB < -60 || p.thresholdDB > 0)
        std::abort();
    for (const double value : {p.minimumSilence, p.minimumClip, p.clipPadding}) {
        if (!std::isfinite(value))
            std::abort();
    }
    if (p.minimumSilence < 0.05 || p.minimumSilence > 5 || p.minimumClip < 0 || p.minimumClip > 2
        || p.clipPadding < 0 || p.clipPadding > 0.5)
        std::abort();
    if (!(p.sanitized() == p))
        std::abort();
    if (JsonReader::decode<KavroEditPreferences>(JsonWriter::encode(p)) != p)
        std::abort();
    return 0;
}
