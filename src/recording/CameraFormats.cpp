/*
 * Helpers for the quality panel turn a camera's flat list of formats into resolution choices and
 * frame-rate choices. Every function keys a format by its "WxH" string from `cameraResolutionKey`,
 * so the grouping, the rate list and the choice of a format all agree on what one resolution is.
 * The functions keep no state.
 */
#include "recording/CameraFormats.h"

#include <algorithm>
#include <cstdlib>

namespace kavro {

using Format = VrelV2CameraCapabilities::Format;

QString cameraResolutionKey(const Format& format)
{
    return QStringLiteral("%1x%2").arg(format.width).arg(format.height);
}

QMap<QString, QList<Format>> cameraFormatsByResolution(const QList<Format>& formats)
{
    // A QMap keeps its keys in string order, so "1280x720" sorts before "640x480"; that order is
    // not by pixel count.
    QMap<QString, QList<Format>> result;
    for (const Format& format : formats)
        result[cameraResolutionKey(format)].append(format);
    return result;
}

QList<qint32> cameraFrameRates(const QList<Format>& formats, const QString& resolutionKey)
{
    QList<qint32> rates;
    for (const Format& format : formats) {
        if (cameraResolutionKey(format) == resolutionKey && !rates.contains(format.fps))
            rates.append(format.fps);
    }
    std::sort(rates.begin(), rates.end());
    return rates;
}

// Example: wanted 30 and rates 24, 25 and 60 give distances 6, 5 and 30, so the 25 fps format is
// chosen; with 29 and 31 both at distance 1, the strict `<` keeps 29, the one met first.
std::optional<Format> cameraFormatChoice(const QList<Format>& formats, const QString& resolutionKey, qint32 fps)
{
    std::optional<Format> nearest;
    qint64 nearestDistance = 0;
    for (const Format& format : formats) {
        if (cameraResolutionKey(format) != resolutionKey)
            continue;
        // 64 bits: rates from another device may be anywhere in 32 bits.
        const qint64 distance = std::llabs(qint64(format.fps) - qint64(fps));
        // An exact match ends the search at once, so a duplicate of the same rate later in the
        // list is never chosen.
        if (distance == 0)
            return format;
        if (!nearest || distance < nearestDistance) {
            nearest = format;
            nearestDistance = distance;
        }
    }
    return nearest;
}

QString cameraResolutionLabel(qint32 width, qint32 height)
{
    // Sorting the two sides makes 720 × 1280 a "720p" as well, while the fallback label keeps the
    // sides in the order given.
    const qint32 longer = std::max(width, height);
    const qint32 shorter = std::min(width, height);
    if (longer == 1280 && shorter == 720)
        return QStringLiteral("720p");
    if (longer == 1920 && shorter == 1080)
        return QStringLiteral("1080p");
    if (longer == 3840 && shorter == 2160)
        return QStringLiteral("4K");
    return QStringLiteral("%1 × %2").arg(width).arg(height);
}

} // namespace kavro
