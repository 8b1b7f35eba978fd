#include "model/DurationLabels.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

constexpr double kLargestSeconds = 999'999'999;

double limitedSeconds(double seconds)
{
    return std::isfinite(seconds) ? std::clamp(seconds, 0.0, kLargestSeconds) : 0.0;
}

} // namespace

QString formatMinutesSeconds(double seconds)
{
    const qint64 whole = static_cast<qint64>(limitedSeconds(seconds)); // toward zero; in range by the limit
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QString formatMinutesSecondsMillis(double seconds)
{
    // llround rounds halves away from zero; nearbyint would round them to even.
    const qint64 ms = static_cast<qint64>(std::llround(limitedSeconds(seconds) * 1000));
    const qint64 minutes = ms / 60'000;
    return QStringLiteral("%1:%2.%3")
        .arg(minutes)
        .arg(ms / 1000 - minutes * 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

} // namespace kavro
